// Support shared by the unit tests: a scratch directory and a bounded wait.
// Linked only by tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::testutil {

// A fresh directory under /tmp ("/tmp/vorn-<tag>-XXXXXX", its real path),
// removed with its contents when the object goes. Enter() makes it the
// working directory until then.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test") {
    std::string tmpl = "/tmp/vorn-" + std::string(tag) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
      return;
    }
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    if (!oldCwd_.empty()) {
      std::error_code ec;
      std::filesystem::current_path(oldCwd_, ec);
    }
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  operator const std::string&() const { return path_; }
  // The path of `rel` inside the directory.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Makes the directory the working directory; the old one comes back when
  // the object goes.
  void Enter() {
    if (oldCwd_.empty()) oldCwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }

 private:
  std::string path_;
  std::string oldCwd_;
};

// Polls `pred` every `step` until it holds (true) or `limit` has passed
// (false, after one last look).
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace vorn::testutil
