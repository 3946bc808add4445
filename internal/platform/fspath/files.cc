// The file system calls behind fspath.h (POSIX).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "internal/platform/fspath/fspath.h"

namespace vorn::platform::fspath {
namespace {

using errors::SystemError;

// Temporary files of WriteFileAtomic carry this in their names.
constexpr std::string_view kTempMark = ".vorn-tmp-";

// Symlink can come only from an lstat mode, since stat reports the target. Sockets, pipes and
// devices are all Other.
FileType typeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo i;
  i.Type = typeOf(st.st_mode);
  i.Size = static_cast<uint64_t>(st.st_size);
  i.Device = st.st_dev;
  i.Inode = st.st_ino;
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005. The cast
  // comes first so that the product is computed in 64 bits.
  i.ChangeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, which Type
  // already holds.
  i.Mode = st.st_mode & 07777;
  return i;
}

// write may take only part of the data, so the loop drops what was accepted and sends the rest. A
// signal before any byte was written just repeats the call. Empty contents make no call at all.
Error writeFd(int fd, const std::string& path, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Takes over fd and closes it on every path, so callers must not close it again. The first error
// is kept; a later failure of close does not replace it. A negative mtimeNs leaves the times
// alone.
Error writeOpened(int fd, const std::string& path, std::string_view contents, int64_t mtimeNs = -1) {
  Error err = writeFd(fd, path, contents);
  if (!err && mtimeNs >= 0) {
    // Set after the writing, which would itself move the modification time. The access time is
    // left out. 1500000000 becomes 1 s and 500000000 ns.
    timespec times[2] = {{0, UTIME_OMIT}, {mtimeNs / 1000000000, mtimeNs % 1000000000}};
    if (::futimens(fd, times) != 0) err = SystemError("futimens", path, errno);
  }
  // close can report a write error that the earlier calls did not, so its result counts as part of
  // the write.
  if (::close(fd) != 0 && !err) err = SystemError("close", path, errno);
  return err;
}

// The name lies in the target's own directory so that the rename stays within one file system. The
// process id separates processes and the counter separates calls, including those of other
// threads: /x/out.js may give /x/.out.js.vorn-tmp-12-3.
std::string tempPathFor(const std::string& path) {
  static std::atomic<uint64_t> seq{0};
  return Dir(path) + "/." + Base(path) + std::string(kTempMark) + std::to_string(::getpid()) + "-" +
         std::to_string(seq++);
}

}  // namespace

Result<std::string> WorkingDir() {
  std::string cwd(256, '\0');
  // ERANGE means the buffer is too small, so it doubles from 256 until the path fits; any other
  // error is final.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(SystemError("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  // getcwd ends the path with a zero byte inside the larger buffer; the string is cut there.
  cwd.resize(cwd.find('\0'));
  return cwd;
}

Result<std::string> Absolute(const std::string& path) {
  // An absolute path never asks for the working directory, so it still resolves when that
  // directory has been removed.
  if (path.starts_with('/')) return Clean(path);
  auto cwd = WorkingDir();
  if (!cwd) return Fail(cwd.error());
  return Clean(*cwd + "/" + path);
}

// Uses the same unit and epoch as ChangeNs. The coarse clock moves in steps of a kernel tick, so
// two calls close together may return the same value.
int64_t ChangeClockNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Follows symlinks, so a dangling link fails here while Lstat still describes it.
Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("stat", path, errno));
  return infoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(SystemError("lstat", path, errno));
  return infoOf(st);
}

namespace {

// StatMany over paths[from, to), with a directory cache of its own.
void statRange(const std::vector<std::string>& paths, size_t from, size_t to,
               std::vector<std::optional<FileInfo>>& out) {
  // The keys are views into the strings of paths, which must stay unchanged while this runs. A
  // failed open is kept as -1, so a missing directory is tried only once.
  std::unordered_map<std::string_view, int> dirs;  // -1: cannot be opened
  std::string_view lastDir;
  int lastFd = -1;
  for (size_t i = from; i < to; i++) {
    std::string_view p = paths[i];
    size_t slash = p.rfind('/');
    // These have no usable directory and name pair: "f" has no slash, "/etc" would give an empty
    // directory and "a/" an empty name. They take the plain Stat.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == p.size()) {
      if (auto st = Stat(paths[i])) out[i] = *st;
      continue;
    }
    std::string_view dir = p.substr(0, slash);
    // Files of one directory usually come together.
    if (dir != lastDir) {
      auto it = dirs.find(dir);
      // O_PATH gives a handle for lookups only and needs no read permission on the directory
      // itself.
      if (it == dirs.end())
        it = dirs.emplace(dir, ::open(std::string(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).first;
      lastDir = dir;
      lastFd = it->second;
    }
    // The entry stays empty, just as for a file whose own stat fails.
    if (lastFd < 0) continue;
    struct stat st;
    // The name is the tail of the full string and so is zero-terminated. Flag 0 follows symlinks,
    // in agreement with Stat.
    if (::fstatat(lastFd, paths[i].c_str() + slash + 1, &st, 0) == 0) out[i] = infoOf(st);
  }
  for (auto& [dir, fd] : dirs)
    if (fd >= 0) ::close(fd);
}

// Paths per helper thread: below this a thread costs more than it saves.
constexpr size_t kStatsPerThread = 2000;
// Counts the calling thread, so at most seven helpers are started.
constexpr size_t kMaxStatThreads = 8;

}  // namespace

std::vector<std::optional<FileInfo>> StatMany(const std::vector<std::string>& paths) {
  // Sized before any thread starts: each thread writes only the elements of its own range, which
  // needs no lock, and the results keep the order of paths.
  std::vector<std::optional<FileInfo>> out(paths.size());
  // Thousands of stats are thousands of system calls, each mostly a path
  // walk in the kernel: on idle cores they run side by side. A thread that
  // cannot start leaves its share to this one.
  size_t parts = std::min(kMaxStatThreads, std::max<size_t>(1, paths.size() / kStatsPerThread));
  // Rounded up so that no path is left over: 4001 paths make 2 parts of 2001, that is [0, 2001)
  // and [2001, 4001).
  size_t per = (paths.size() + parts - 1) / std::max<size_t>(parts, 1);
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < parts; k++) {
    size_t from = k * per, to = std::min(paths.size(), from + per);
    if (from >= to) break;
    try {
      helpers.emplace_back([&, from, to] { statRange(paths, from, to, out); });
    } catch (const std::system_error&) {
      statRange(paths, from, to, out);
    }
  }
  // The first share is done here after the helpers have started, so that this thread works
  // alongside them.
  statRange(paths, 0, std::min(per, paths.size()), out);
  // The helpers refer to paths and out, so all must end before the return.
  for (auto& t : helpers) t.join();
  return out;
}

bool IsDir(const std::string& path) {
  auto i = Stat(path);
  return i && i->IsDir();
}

namespace {
void ignoreLeaseBreak(int) {}
}  // namespace

// A read lease is refused while anyone holds the file open for writing. It
// is let go at once; a writer that opens the file meanwhile waits for that
// and breaks the lease with SIGIO, whose default would end the process: a
// handler that does nothing is installed for it (unless one is there), which,
// unlike an ignored signal, the children we start do not inherit.
std::optional<bool> OpenForWriting(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // With SA_SIGINFO set the handler is held in the other member of the structure, so comparing
    // sa_handler alone could not show that none is installed.
    if (sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
      struct sigaction sa {};
      sa.sa_handler = ignoreLeaseBreak;
      // Interrupted system calls that can be restarted go on by themselves, so this signal does
      // not bring EINTR to unrelated code.
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGIO, &sa, nullptr);
    }
  });
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer or on another holder's
  // lease; O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Stays empty when no answer can be had: not a regular file, or a lease refused for another
  // reason than EAGAIN, such as a file system without leases.
  std::optional<bool> open;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      (void)::fcntl(fd, F_SETLEASE, F_UNLCK);  // closing lets it go too
      open = false;
    } else if (errno == EAGAIN) {
      open = true;
    }
  }
  ::close(fd);
  return open;
}

bool IsRegularFile(const std::string& path) {
  auto i = Stat(path);
  return i && i->IsRegular();
}

Error CheckExecutable(const std::string& path) {
  // AT_EACCESS checks the effective user and group, which are those that count when a program is
  // started; the default would check the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return SystemError("access", path, errno);
  return {};
}

// Entries come in the order the system gives them, unsorted, and symlinks are reported as links.
Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(SystemError("open", path, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // start at zero.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    FileType t = FileType::Unknown;
    switch (e->d_type) {
      case DT_REG:
        t = FileType::Regular;
        break;
      case DT_DIR:
        t = FileType::Directory;
        break;
      case DT_LNK:
        t = FileType::Symlink;
        break;
      // Some file systems do not report a type here; such entries stay Unknown rather than being
      // counted as Other.
      case DT_UNKNOWN:
        break;
      default:
        t = FileType::Other;
    }
    out.push_back({std::move(name), t});
  }
  // Saved first because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SystemError("readdirent", path, err));
  return out;
}

Result<std::string> RealPath(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return Fail(SystemError("realpath", path, errno));
  return std::string(real);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string data;
  char buf[65536];
  // Reads until read returns 0 instead of relying on a size, so files that grow or report size 0,
  // as in /proc, are read too.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Truncates the file before writing, so readers may see it empty or partial and a failure loses
// the old contents. The mode applies only to a newly created file, less the umask.
Error WriteFile(const std::string& path, std::string_view contents, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SystemError("open", path, errno);
  return writeOpened(fd, path, contents);
}

Error WriteFileAtomic(const std::string& path, std::string_view contents, uint32_t mode) {
  return WriteFileAtomic(path, contents, mode, -1);
}

Error WriteFileAtomic(const std::string& path, std::string_view contents, uint32_t mode, int64_t mtimeNs) {
  // Where the file cannot be replaced by a rename (a link kept as a link, a
  // directory we may not create in), it is written in place.
  auto inPlace = [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return SystemError("open", path, errno);
    return writeOpened(fd, path, contents, mtimeNs);
  };
  struct stat old;
  // lstat, so that a link is seen as a link; a rename over it would replace the link and leave its
  // target unchanged.
  bool exists = ::lstat(path.c_str(), &old) == 0;
  if (exists && S_ISLNK(old.st_mode)) return inPlace();
  std::string tmp = tempPathFor(path);
  // O_EXCL refuses a name that already exists, so a file left by someone else is never
  // overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    // errno is kept in e because inPlace makes further calls. Only a refusal of permission falls
    // back to writing in place; a missing directory or a full disk is reported.
    if (e == EACCES || e == EPERM || e == EROFS) return inPlace();
    return SystemError("open", path, e);
  }
  // Carries over the old permissions within what mode allows, plus the special bits: an old 0755
  // with mode 0666 gives 0644. fchmod is not subject to the umask.
  if (exists && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & (07000 | mode));
  Error err = writeOpened(fd, path, contents, mtimeNs);
  // Runs only after the file was written and closed without error, so the path changes from the
  // old contents to the new in one step.
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SystemError("rename", path, errno);
  // On failure the temporary file goes away and the old file remains as it was.
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Judges by the name alone: a leading dot and the mark anywhere in the last component, without
// looking at the disk.
bool IsAtomicTemp(const std::string& path) {
  std::string base = Base(path);
  return base.size() > 1 && base[0] == '.' && base.find(kTempMark) != std::string::npos;
}

Error Mkdir(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return SystemError("mkdir", path, errno);
  return {};
}

Error MkdirAll(const std::string& dir, uint32_t mode) {
  size_t pos = 0;
  // Creates each prefix in turn: /a/b tries /a and then /a/b. The empty prefix before a leading
  // slash is skipped, and an empty dir succeeds without doing anything.
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), mode) == 0) continue;
    int e = errno;
    // An existing directory, a link to one, or one just made by another process is accepted; a
    // file in the way is an error. Directories made before a failure remain.
    if (e == EEXIST && IsDir(path)) continue;
    return SystemError("mkdir", path, e);
  }
  return {};
}

// unlink removes a symlink itself, not its target, and does not remove directories; those go
// through RemoveDir, which takes only empty ones.
Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
  return {};
}

Error RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return SystemError("rmdir", path, errno);
  return {};
}

}  // namespace vorn::platform::fspath
