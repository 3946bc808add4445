// The inotify back end. One watch per directory; each watch keeps the names
// it reports, under every spelling (alias) by which the directory was
// reached. The reading thread blocks in poll(2) on the inotify descriptor
// and an eventfd that Close uses to wake it, so it costs no CPU when idle.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/notify/notify.h"

namespace vorn::platform::notify {
namespace {

using errors::ErrnoText;
using errors::SystemError;

constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string readLimit(const char* name) {
  std::ifstream f(std::string("/proc/sys/fs/inotify/") + name);
  std::string v;
  if (!(f >> v)) v = "unknown";
  return v;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// "a/b" -> ("a", "b"); "b" -> ("", "b"); "/b" -> ("/", "b").
std::pair<std::string, std::string> splitPath(const std::string& p) {
  size_t i = p.rfind('/');
  if (i == std::string::npos) return {"", p};
  return {i == 0 ? "/" : p.substr(0, i), p.substr(i + 1)};
}

// One spelling of a watched directory and what it reports.
struct alias {
  std::string dir;                           // as registered; "" is the working directory
  bool all = false;                          // every entry counts (a listed directory)
  std::map<std::string, std::string> names;  // entry name -> reported path
};

struct state {
  int fd = -1, wake = -1;
  mutable std::mutex mu;  // guards watches, modified, the handlers' installation and stop
  std::mutex readMu;      // one reader of the descriptor at a time: events stay in order
  std::unordered_map<int, std::vector<alias>> watches;
  std::unordered_map<std::string, int> byDir;               // spelling -> watch, to skip repeated inotify_add_watch
  std::unordered_map<int, std::pair<dev_t, ino_t>> inodes;  // watch -> the directory it is on
  std::unordered_set<std::string> modified;                 // "wd/name" written since its last close
  EventHandler onEvent;
  ErrorHandler onError;
  bool stop = false;
  std::thread reader;

  ~state() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

class inotifyNotifier : public Notifier {
 public:
  explicit inotifyNotifier(std::shared_ptr<state> s) : s_(std::move(s)) {}
  ~inotifyNotifier() override { (void)Close(); }  // Close cannot fail

  Error Add(const std::string& path) override {
    struct stat lst, st;
    if (lstat(path.c_str(), &lst) != 0) return SystemError("watch", path, errno);
    bool isDir = S_ISDIR(lst.st_mode) || (S_ISLNK(lst.st_mode) && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (isDir) return addDir(path, "", "");
    auto [dir, name] = splitPath(path);
    if (Error e = addDir(dir, name, path)) return e;
    if (S_ISLNK(lst.st_mode)) {
      // Writes through a link land in its target's directory: watch that too
      // and report them under the listed name. A dangling link has no target
      // to watch; its own replacement is still seen above.
      char real[PATH_MAX];
      if (realpath(path.c_str(), real)) {
        auto [rdir, rname] = splitPath(real);
        Error e = addDir(rdir, rname, path);
        if (e.Is(errors::Kind::WatchLimit)) return e;
      }
    }
    return {};
  }

  Error Start(EventHandler onEvent, ErrorHandler onError) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->reader.joinable() || s_->stop) return Error("notifier already started or closed");
    s_->onEvent = std::move(onEvent);
    s_->onError = std::move(onError);
    s_->reader = std::thread(run, s_);
    return {};
  }

  Error Close() override {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->stop) return {};
      s_->stop = true;
      t = std::move(s_->reader);
    }
    uint64_t one = 1;
    if (::write(s_->wake, &one, sizeof one) < 0) {
      // The counter cannot overflow from one write; the stop flag is set anyway.
    }
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();  // called from a handler
      else
        t.join();
    }
    return {};
  }

  void Sync() override {
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!s_->reader.joinable() || s_->stop) return;
    }
    alignas(struct inotify_event) char buf[16 * 1024];
    while (drainOnce(*s_, buf, sizeof buf) > 0) {
    }
  }

  size_t WatchCount() const override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->watches.size();
  }

 private:
  // Watches `dir` and records that `name` (every name when empty) is
  // reported as `report`.
  Error addDir(const std::string& dir, const std::string& name, const std::string& report) {
    std::string target = dir.empty() ? "." : dir;
    {
      // Files of one directory arrive together: the watch is known already.
      std::lock_guard<std::mutex> lock(s_->mu);
      if (auto it = s_->byDir.find(dir); it != s_->byDir.end()) return record(it->second, dir, name, report);
    }
    int wd = inotify_add_watch(s_->fd, target.c_str(), kMask);
    if (wd < 0) {
      int err = errno;
      if (err == ENOSPC)
        return Error(Sprintf("watch %s: the inotify watch limit is reached (fs.inotify.max_user_watches = %s); "
                             "raise it with: sysctl fs.inotify.max_user_watches=524288",
                             target.c_str(), readLimit("max_user_watches").c_str()),
                     errors::Kind::WatchLimit);
      return SystemError("watch", target, err);
    }
    struct stat st;
    bool known = ::stat(target.c_str(), &st) == 0;
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->byDir[dir] = wd;
    if (known) s_->inodes[wd] = {st.st_dev, st.st_ino};
    return record(wd, dir, name, report);
  }

  // Notes what `wd` reports under the spelling `dir`; the lock is held.
  Error record(int wd, const std::string& dir, const std::string& name, const std::string& report) {
    std::vector<alias>& as = s_->watches[wd];
    alias* a = nullptr;
    for (alias& x : as)
      if (x.dir == dir) a = &x;
    if (!a) {
      as.push_back(alias{dir, false, {}});
      a = &as.back();
    }
    if (name.empty())
      a->all = true;
    else
      a->names[name] = report;
    return {};
  }

  struct pending {
    std::vector<Event> events;
    std::vector<Error> errors;
  };

  static void run(std::shared_ptr<state> s) {
    alignas(struct inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);  // no timeout: idle costs nothing
      if (n < 0) {
        if (errno == EINTR) continue;
        deliver(*s, {{}, {SystemError("poll", "", errno)}});
        break;
      }
      {
        std::lock_guard<std::mutex> lock(s->mu);
        if (s->stop) break;
      }
      if (fds[1].revents) break;
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        deliver(*s, {{}, {Error("inotify descriptor failed")}});
        break;
      }
      ssize_t got;
      while ((got = drainOnce(*s, buf, sizeof buf)) > 0) {
      }
      if (got < 0) break;
    }
    // Drop the handlers here, on this thread, so a Close from inside a
    // handler never destroys the function that is running.
    EventHandler e;
    ErrorHandler er;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      e = std::move(s->onEvent);
      er = std::move(s->onError);
    }
  }

  // Reads one batch of events and delivers it: > 0 when there may be more,
  // 0 when none are queued, < 0 when the descriptor failed (reported).
  static ssize_t drainOnce(state& s, char* buf, size_t size) {
    std::lock_guard<std::mutex> read(s.readMu);
    for (;;) {
      ssize_t len = ::read(s.fd, buf, size);
      if (len < 0 && errno == EINTR) continue;
      if (len < 0 && errno == EAGAIN) return 0;
      if (len < 0) {
        deliver(s, {{}, {SystemError("read", "inotify", errno)}});
        return -1;
      }
      if (len > 0) deliver(s, parse(s, buf, static_cast<size_t>(len)));
      return len;
    }
  }

  // A watched directory was renamed: its watch follows the directory, so
  // the spellings that no longer name it (and those of the directories
  // below them) would report what happens elsewhere under their old names,
  // and would keep a directory made anew at the old path from being
  // watched. Each spelling that does not name its watch's directory any
  // more goes, with a Gone event; a watch left with none is removed. One
  // renamed back in the meantime still names it and stays. The lock is held.
  static void dropMoved(state& s, pending& out) {
    std::vector<int> emptied;
    for (auto& [wd, as] : s.watches) {
      auto ino = s.inodes.find(wd);
      std::erase_if(as, [&](const alias& a) {
        struct stat st;
        std::string target = a.dir.empty() ? "." : a.dir;
        bool same = ino != s.inodes.end() && ::stat(target.c_str(), &st) == 0 && st.st_dev == ino->second.first &&
                    st.st_ino == ino->second.second;
        if (same) return false;
        s.byDir.erase(a.dir);
        out.events.push_back({target, Gone});
        return true;
      });
      if (as.empty()) emptied.push_back(wd);
    }
    for (int wd : emptied) {
      inotify_rm_watch(s.fd, wd);
      s.watches.erase(wd);
      s.inodes.erase(wd);
      std::string prefix = std::to_string(wd) + "/";
      for (auto m = s.modified.begin(); m != s.modified.end();)
        m = m->compare(0, prefix.size(), prefix) == 0 ? s.modified.erase(m) : std::next(m);
    }
  }

  static pending parse(state& s, const char* buf, size_t len) {
    pending out;
    std::lock_guard<std::mutex> lock(s.mu);
    for (size_t off = 0; off + sizeof(inotify_event) <= len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        s.modified.clear();
        out.events.push_back({"", Overflow});
        continue;
      }
      auto it = s.watches.find(ev->wd);
      if (it == s.watches.end()) continue;
      if (ev->mask & IN_MOVE_SELF) {
        dropMoved(s, out);
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        // The directory is gone (or its file system was unmounted): what was
        // listed in it is no longer seen, which the user should know.
        std::string dir = it->second.front().dir.empty() ? "." : it->second.front().dir;
        out.events.push_back({std::move(dir), Gone});
        std::string prefix = std::to_string(ev->wd) + "/";
        for (auto m = s.modified.begin(); m != s.modified.end();)
          m = m->compare(0, prefix.size(), prefix) == 0 ? s.modified.erase(m) : std::next(m);
        for (const alias& a : it->second) s.byDir.erase(a.dir);
        s.inodes.erase(ev->wd);
        s.watches.erase(it);
        continue;
      }
      if (ev->len == 0) continue;  // the directory itself
      std::string name = ev->name;
      bool wanted = false;
      for (const alias& a : it->second)
        if (a.all || a.names.count(name)) wanted = true;
      if (!wanted) continue;
      std::string key = std::to_string(ev->wd) + "/" + name;
      uint32_t ops = 0;
      if (ev->mask & IN_MODIFY) {
        ops |= Write;
        s.modified.insert(key);
      }
      // A file made by open() is open for writing until its close, which is
      // then reported too; a rename brings a finished file.
      bool made = (ev->mask & IN_CREATE) && !(ev->mask & IN_ISDIR);
      if (made) s.modified.insert(key);
      // A close counts only after a write, so `touch` stays an attribute change.
      if ((ev->mask & IN_CLOSE_WRITE) && s.modified.erase(key)) ops |= Write;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) ops |= Create;
      if (ev->mask & IN_DELETE) ops |= Remove;
      if (ev->mask & IN_MOVED_FROM) ops |= Rename;
      if (ev->mask & IN_ATTRIB) ops |= Chmod;
      if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) s.modified.erase(key);
      if (!ops) continue;
      bool unfinished = ((ev->mask & IN_MODIFY) || made) && !(ev->mask & IN_CLOSE_WRITE);
      for (const alias& a : it->second) {
        if (a.all)
          out.events.push_back({join(a.dir, name), ops, unfinished});
        else if (auto n = a.names.find(name); n != a.names.end())
          out.events.push_back({n->second, ops, unfinished});
      }
    }
    return out;
  }

  // Calls the handlers without holding the lock, so they may add paths;
  // nothing is delivered once Close has begun.
  static void deliver(state& s, const pending& p) {
    EventHandler onEvent;
    ErrorHandler onError;
    auto stopped = [&] {
      std::lock_guard<std::mutex> lock(s.mu);
      return s.stop;
    };
    {
      std::lock_guard<std::mutex> lock(s.mu);
      onEvent = s.onEvent;
      onError = s.onError;
    }
    for (const Error& e : p.errors)
      if (onError && !stopped()) onError(e);
    for (const Event& e : p.events)
      if (onEvent && !stopped()) onEvent(e);
  }

  std::shared_ptr<state> s_;
};

}  // namespace

const char* BackendName() { return "inotify"; }

Result<std::unique_ptr<Notifier>> New() {
  auto s = std::make_shared<state>();
  s->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->fd < 0) {
    int err = errno;
    Error e = SystemError("inotify_init1", "", err);
    if (err == EMFILE)
      e = Error(e.Text() + Sprintf(" (fs.inotify.max_user_instances = %s)", readLimit("max_user_instances").c_str()));
    return Fail(e);
  }
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return Fail(SystemError("eventfd", "", errno));
  return std::unique_ptr<Notifier>(new inotifyNotifier(std::move(s)));
}

}  // namespace vorn::platform::notify
