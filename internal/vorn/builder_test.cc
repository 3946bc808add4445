#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/vorn/vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace esb = platform::esbuild;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::shared_ptr<config::Config> defaultConfig() {
  auto c = std::make_shared<config::Config>();
  c->Common.Loader = std::make_shared<config::LoaderMap>();
  c->Serve = std::make_shared<config::ServeConfig>();
  c->Build = std::make_shared<config::BuildConfig>();
  c->Run = std::make_shared<config::RunConfig>();
  c->Watch = std::make_shared<config::WatchConfig>();
  for (config::Common* s : {&c->Serve->Common, &c->Build->Common, &c->Run->Common}) s->Loader = c->Common.Loader;
  return c;
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& p, const std::string& text) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-builder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_ = defaultConfig();
  }
  void TearDown() override { fs::remove_all(dir_); }

  esb::BuildOptions options(ModeType mode = ModeBuilder, const std::string& entry = "src/index.js") {
    auto o = ModeOptions(*cfg_, mode, entry, dir_ + "/vorn-1.mjs");
    o.AbsWorkingDir = dir_;  // the builds resolve here instead of the test's cwd
    return o;
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  std::shared_ptr<config::Config> cfg_;
};

TEST_F(BuilderTest, BuildsWritesAndRecordsScriptAndStyleSheet) {
  writeFile(path("src/index.js"), "import './style.css';\nimport env from 'env';\nconsole.log(typeof env);\n");
  writeFile(path("src/style.css"), "body { color: red }\n");
  auto b = NewBuilder(cfg_, "src/index.js");
  Error err = b->Build(options());
  ASSERT_FALSE(err) << err.Text();
  auto built = b->Built();
  EXPECT_THAT(built.BuiltJS, ElementsAre(path("public/index.js")));
  EXPECT_THAT(built.BuiltCSS, ElementsAre(path("public/index.css")));
  EXPECT_THAT(readFile(path("public/index.js")), HasSubstr("//# sourceMappingURL=index.js.map"));
  EXPECT_TRUE(fs::exists(path("public/index.js.map")));
  EXPECT_TRUE(fs::exists(path("public/index.css.map")));
  EXPECT_TRUE(b->IsOwnFile(path("public/index.js")));
  EXPECT_TRUE(b->IsOwnFile(path("public/index.js.map")));
  EXPECT_FALSE(b->IsOwnFile(path("src/index.js")));
}

}  // namespace
}  // namespace vorn
