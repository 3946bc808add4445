#include "internal/vorn/record.h"
#include "internal/platform/testing/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class RecordTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"record"};
  void SetUp() override {
    root_ = tmp_.Path();
    dir_ = root_ + "/dist";
    fs::create_directories(dir_);
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string root_, dir_;
};

// Any name survives the round trip; lines that would leave the directory
// are dropped when read.
TEST_F(RecordTest, NamesRoundTripAndNoneLeadsOut) {
  RecordPaths names{"a.js", "assets/b-X.png", "#hash.txt", "100%.txt", "two\nlines", "cr\r"};
  write(dir_ + "/" + kRecordName, RecordText(names) + "../up.txt\n/abs.txt\na//b\n./c\nd/..\n\n# note\n");
  EXPECT_EQ(ReadRecord(dir_), names);
  EXPECT_TRUE(ReadRecord(root_ + "/missing").empty());
}

// Only regular files inside the directory go, then the directories they
// leave empty; a link, or a way through a link out of it, is left alone.
TEST_F(RecordTest, RemovesOnlyFilesInsideAndTheirEmptyDirectories) {
  write(dir_ + "/old.js", "x");
  write(dir_ + "/deep/er/old.png", "x");
  write(dir_ + "/kept/old.css", "x");
  write(dir_ + "/kept/mine.txt", "mine");
  write(root_ + "/src/index.ts", "source");
  fs::create_directory_symlink(root_ + "/src", dir_ + "/link");
  fs::create_symlink(root_ + "/src/index.ts", dir_ + "/file-link");
  auto removed =
      RemoveRecorded(dir_, {"old.js", "deep/er/old.png", "kept/old.css", "link/index.ts", "file-link", "missing.js"});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(fs::exists(dir_ + "/old.js"));
  EXPECT_FALSE(fs::exists(dir_ + "/deep"));
  EXPECT_TRUE(fs::exists(dir_ + "/kept/mine.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/src/index.ts"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/file-link"));
}

}  // namespace
}  // namespace vorn
