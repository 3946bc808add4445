// The inotify back end against real files. Paths are absolute temp paths, so
// nothing here depends on the working directory.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/notify/notify.h"
#include "internal/platform/testing/testing.h"

namespace vorn::platform::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gathers what the reading thread delivers.
class Collector {
 public:
  void Event(const notify::Event& e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  void Err(const Error& e) {
    std::lock_guard<std::mutex> l(mu_);
    errors_.push_back(e.Text());
    cv_.notify_all();
  }
  // Waits (at most 5 s) until an event for `path` carries one of `ops`.
  bool WaitFor(const std::string& path, uint32_t ops) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 5s, [&] {
      for (auto& e : events_)
        if (e.Path == path && (e.Ops & ops)) return true;
      return false;
    });
  }
  bool WaitForError() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 5s, [&] { return !errors_.empty(); });
  }
  // The operations seen for `path` so far, OR-ed together.
  uint32_t Ops(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    uint32_t ops = 0;
    for (auto& e : events_)
      if (e.Path == path) ops |= e.Ops;
    return ops;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<notify::Event> events_;
  std::vector<std::string> errors_;
};

class NotifyTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"notify"};
  void SetUp() override {
    dir_ = tmp_.Path();
    auto n = New();
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    n_ = std::move(*n);
  }
  void TearDown() override {
    if (n_) (void)n_->Close();
  }
  std::string P(const std::string& rel) { return dir_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& text) {
    fs::path p = P(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Start() {
    ASSERT_FALSE(n_->Start([this](const Event& e) { c_.Event(e); }, [this](const Error& e) { c_.Err(e); }));
  }
  // Writes the sentinel file and waits for it: every earlier event has then
  // been delivered, because one inotify queue keeps its order.
  void Sync() {
    Put("sentinel", "s");
    ASSERT_TRUE(c_.WaitFor(P("sentinel"), Write));
  }
  void SyncAndClear() {
    Sync();
    c_.Clear();
  }

  std::string dir_;
  std::unique_ptr<Notifier> n_;
  Collector c_;
};

TEST_F(NotifyTest, WritesCreatesAndWhatCountsForNothing) {
  Put("a.ts", "1");
  Put("b.ts", "1");
  Put("other.ts", "1");
  Put("sentinel", "0");
  ASSERT_FALSE(n_->Add(P("a.ts")));
  ASSERT_FALSE(n_->Add(P("b.ts")));
  ASSERT_FALSE(n_->Add(P("sentinel")));
  Start();

  Put("a.ts", "2");  // truncate + write
  EXPECT_TRUE(c_.WaitFor(P("a.ts"), Write));
  SyncAndClear();
  {
    std::ofstream f(P("a.ts"), std::ios::app);  // in place, no truncation
    f << "more";
  }
  EXPECT_TRUE(c_.WaitFor(P("a.ts"), Write));

  // chmod, a touch that writes nothing, an unlisted sibling, a removal and a
  // rename away give no write or create.
  SyncAndClear();
  ASSERT_EQ(chmod(P("b.ts").c_str(), 0600), 0);
  int fd = open(P("b.ts").c_str(), O_WRONLY);  // what touch(1) does to an existing file
  ASSERT_GE(fd, 0);
  ASSERT_EQ(futimens(fd, nullptr), 0);
  close(fd);
  Put("other.ts", "2");
  ASSERT_EQ(rename(P("a.ts").c_str(), P("moved.ts").c_str()), 0);
  Sync();
  EXPECT_EQ(c_.Ops(P("b.ts")) & (Write | Create), 0u);
  EXPECT_NE(c_.Ops(P("b.ts")) & Chmod, 0u);
  EXPECT_EQ(c_.Ops(P("other.ts")), 0u);
  EXPECT_EQ(c_.Ops(P("a.ts")), static_cast<uint32_t>(Rename));
  EXPECT_EQ(c_.Ops(P("moved.ts")), 0u);

  // The renamed file's return is a create, and it stays watched.
  SyncAndClear();
  ASSERT_EQ(rename(P("moved.ts").c_str(), P("a.ts").c_str()), 0);
  EXPECT_TRUE(c_.WaitFor(P("a.ts"), Create));
  Put("a.ts", "3");
  EXPECT_TRUE(c_.WaitFor(P("a.ts"), Write));
  EXPECT_TRUE(c_.Errors().empty());
}

TEST_F(NotifyTest, RenameOverAndRemoveThenRecreate) {
  Put("src/a.ts", "1");
  ASSERT_FALSE(n_->Add(P("src/a.ts")));
  ASSERT_FALSE(n_->Add(dir_));  // the temp dir itself, for Sync
  Put("sentinel", "0");
  Start();
  // An editor's atomic save: write a temp file beside, rename it over.
  Put("src/.a.ts.swp", "2");
  ASSERT_EQ(rename(P("src/.a.ts.swp").c_str(), P("src/a.ts").c_str()), 0);
  EXPECT_TRUE(c_.WaitFor(P("src/a.ts"), Create));
  Sync();
  EXPECT_EQ(c_.Ops(P("src/.a.ts.swp")), 0u);
  // Removed and written anew at the same path.
  SyncAndClear();
  ASSERT_EQ(unlink(P("src/a.ts").c_str()), 0);
  Put("src/a.ts", "3");
  EXPECT_TRUE(c_.WaitFor(P("src/a.ts"), Create));
  EXPECT_TRUE(c_.WaitFor(P("src/a.ts"), Write));
}

TEST_F(NotifyTest, ListedDirectoryReportsItsEntries) {
  Put("d/old.ts", "1");
  ASSERT_FALSE(n_->Add(P("d")));
  Start();
  Put("d/new.ts", "1");
  EXPECT_TRUE(c_.WaitFor(P("d/new.ts"), Create));
  Put("d/old.ts", "2");
  EXPECT_TRUE(c_.WaitFor(P("d/old.ts"), Write));
  fs::create_directory(P("d/sub"));
  EXPECT_TRUE(c_.WaitFor(P("d/sub"), Create));
}

TEST_F(NotifyTest, LinkedFileReportsWritesToItsTarget) {
  Put("real/t.ts", "1");
  fs::create_directories(P("src"));
  ASSERT_EQ(symlink("../real/t.ts", P("src/l.ts").c_str()), 0);
  ASSERT_FALSE(n_->Add(P("src/l.ts")));
  Start();
  Put("real/t.ts", "2");
  EXPECT_TRUE(c_.WaitFor(P("src/l.ts"), Write));
}

TEST_F(NotifyTest, FilesShareTheirDirectoryWatch) {
  for (int d = 0; d < 3; d++)
    for (int f = 0; f < 50; f++) {
      std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".ts";
      Put(rel, "x");
      ASSERT_FALSE(n_->Add(P(rel)));
    }
  ASSERT_FALSE(n_->Add(P("d1")));
  EXPECT_EQ(n_->WatchCount(), 3u);
}

TEST_F(NotifyTest, AddFailsForAMissingPath) {
  Error e = n_->Add(P("nope.ts"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "watch " + P("nope.ts") + ": no such file or directory");
}

// The watch limit is lowered in a user namespace of a child process, so the
// machine's own limit is left alone.
TEST_F(NotifyTest, WatchLimitNamesTheSetting) {
  for (const char* d : {"d1/a", "d2/a", "d3/a"}) Put(d, "x");
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFd[0]);
    uid_t uid = getuid();
    if (unshare(CLONE_NEWUSER) != 0) _exit(77);
    std::ofstream(("/proc/self/uid_map")) << "0 " << uid << " 1\n";
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    if (!(limit << "2" << std::flush)) _exit(77);
    limit.close();
    auto n = New();
    if (!n) _exit(2);
    std::string text;
    for (const char* d : {"d1/a", "d2/a", "d3/a"})
      if (Error e = (*n)->Add(P(d))) {
        // The kind is what callers go by; the text is what users read.
        text = (e.Is(errors::Kind::WatchLimit) ? "" : "(not WatchLimit) ") + e.Text();
        break;
      }
    if (write(pipeFd[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(pipeFd[1]);
  std::string text;
  char buf[512];
  for (ssize_t k; (k = read(pipeFd[0], buf, sizeof buf)) > 0;) text.append(buf, k);
  close(pipeFd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(text, ::testing::StartsWith("watch " + P("d3") +
                                          ": the inotify watch limit is reached (fs.inotify.max_user_watches = "));
  EXPECT_THAT(text, ::testing::HasSubstr("sysctl fs.inotify.max_user_watches="));
}

TEST_F(NotifyTest, QueueOverflowCountsAsAChange) {
  Put("a", "0");
  Put("b", "0");
  ASSERT_FALSE(n_->Add(P("a")));
  ASSERT_FALSE(n_->Add(P("b")));
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  ASSERT_LT(limit, 1 << 20) << "queue too large to overflow in a test";
  // Alternate between two files: the kernel merges identical neighbours.
  int fa = open(P("a").c_str(), O_WRONLY), fb = open(P("b").c_str(), O_WRONLY);
  for (int i = 0; i < limit + 100; i++) ASSERT_EQ(write(i % 2 ? fa : fb, "x", 1), 1);
  close(fa);
  close(fb);
  Start();  // nothing has been read yet, so the queue has overflowed
  EXPECT_TRUE(c_.WaitFor("", Overflow));
}

// A removed directory is an event of its own, not an error, and comes once
// the entries' removals are in; adding it again once it is back works.
TEST_F(NotifyTest, RemovedDirectoryIsAnEvent) {
  Put("d/a.ts", "1");
  ASSERT_FALSE(n_->Add(P("d/a.ts")));
  Start();
  fs::remove_all(P("d"));
  ASSERT_TRUE(c_.WaitFor(P("d"), Gone));
  EXPECT_EQ(c_.Ops(P("d")), static_cast<uint32_t>(Gone));
  EXPECT_THAT(c_.Errors(), ::testing::IsEmpty());
  Put("d/a.ts", "2");
  ASSERT_FALSE(n_->Add(P("d/a.ts")));
  Put("d/a.ts", "3");
  EXPECT_TRUE(c_.WaitFor(P("d/a.ts"), Write));
}

// A watched directory renamed away no longer reports under its old name
// (a Gone event says so, for it and for the directories below it), so a
// directory made anew at the old path is watched for itself.
TEST_F(NotifyTest, RenamedDirectoryLeavesItsName) {
  Put("sentinel", "s");
  ASSERT_FALSE(n_->Add(P("sentinel")));
  Put("d/a.ts", "1");
  Put("d/sub/b.ts", "1");
  for (const char* d : {"d", "d/sub"}) ASSERT_FALSE(n_->Add(P(d)));
  Start();
  fs::rename(P("d"), P("old"));
  ASSERT_TRUE(c_.WaitFor(P("d"), Gone));
  ASSERT_TRUE(c_.WaitFor(P("d/sub"), Gone));
  SyncAndClear();
  Put("old/a.ts", "2");
  Put("old/sub/b.ts", "2");
  Put("d/a.ts", "new");
  ASSERT_FALSE(n_->Add(P("d")));
  Put("d/a.ts", "newer");
  ASSERT_TRUE(c_.WaitFor(P("d/a.ts"), Write));
  Sync();
  EXPECT_EQ(c_.Ops(P("d/sub/b.ts")), 0u) << "the old directory's files are not reported under the new one's name";
}

TEST_F(NotifyTest, ErrorKinds) {
  EXPECT_TRUE(n_->Add(P("missing")).Is(errors::Kind::NotFound));
  EXPECT_TRUE(n_->Add(P("missing/a.ts")).Is(errors::Kind::NotFound));
}

TEST_F(NotifyTest, CloseFromAHandlerAndTwice) {
  Put("a", "0");
  ASSERT_FALSE(n_->Add(P("a")));
  bool closed = false;
  std::mutex mu;
  std::condition_variable cv;
  ASSERT_FALSE(n_->Start(
      [&](const Event&) {
        (void)n_->Close();
        std::lock_guard<std::mutex> l(mu);
        closed = true;
        cv.notify_all();
      },
      {}));
  Put("a", "1");
  std::unique_lock<std::mutex> l(mu);
  EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return closed; }));
  l.unlock();
  EXPECT_FALSE(n_->Close());
  EXPECT_TRUE(n_->Start({}, {}));  // a closed notifier does not start again
}

// Sync hands over, before it returns, what the system had queued when it
// was called: a truncation that has not been read yet is not missed.
TEST_F(NotifyTest, SyncDeliversWhatIsQueuedBeforeItReturns) {
  Put("a.ts", "1");
  ASSERT_FALSE(n_->Add(P("a.ts")));
  n_->Sync();  // before Start: nothing to deliver to, nothing happens
  Start();
  for (int i = 0; i < 50; i++) {
    c_.Clear();
    int fd = ::open(P("a.ts").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    n_->Sync();
    EXPECT_TRUE(c_.Ops(P("a.ts")) & Write) << "round " << i;
    ::close(fd);
  }
  (void)n_->Close();
  n_->Sync();  // after Close: nothing happens
}

}  // namespace
}  // namespace vorn::platform::notify
