// Paths and files: lexical operations on "/"-separated paths, and the file
// system calls the rest of vorn makes (the working directory, file status,
// directory listings, whole-file reads and writes). Everything above the
// platform layer reaches the file system through here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::fspath {

// ---- lexical (lexical.cc) ---------------------------------------------------

// The shortest lexically equal path: doubled slashes merged, "." elements
// dropped, ".." folded into the element before it (and dropped at the root
// of a rooted path); "." for an empty result.
std::string Clean(std::string_view path);

// The last element: what follows the last slash, trailing slashes ignored;
// "/" for a path of slashes only, "." for an empty one.
std::string Base(std::string_view path);

// Everything before the last slash: "." when there is none, "/" when the
// slash is the first character. Not cleaned.
std::string Dir(std::string_view path);

// `dir` and `name` joined with one slash ("/" + name at the root, name alone
// for an empty dir).
std::string Join(std::string_view dir, std::string_view name);

// ---- the file system (files.cc) ---------------------------------------------

// The process's working directory, as the system spells it. Fails with
// "getwd: <reason>" (when it was removed, say).
Result<std::string> WorkingDir();

// `path` cleaned and, when relative, joined to the working directory.
Result<std::string> Absolute(const std::string& path);

enum class FileType { Regular, Directory, Symlink, Other, Unknown };

struct FileInfo {
  FileType Type = FileType::Other;
  uint64_t Size = 0;
  uint64_t Device = 0, Inode = 0;  // together they name the file
  int64_t ChangeNs = 0;            // status change time, which no one can set back
  uint32_t Mode = 0;               // permission bits (07777)

  bool IsDir() const { return Type == FileType::Directory; }
  bool IsRegular() const { return Type == FileType::Regular; }
  bool IsSymlink() const { return Type == FileType::Symlink; }
  bool SameFile(const FileInfo& o) const { return Device == o.Device && Inode == o.Inode; }
};

// The status of the file `path` names, following links (Stat) or not
// (Lstat). A missing file fails with the kind NotFound.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);

// The time a change made now would be stamped with (FileInfo::ChangeNs): the
// file system's coarse clock, so a stamp later than it is a later change.
int64_t ChangeClockNs();

// Stat of each of `paths` (absolute), in order; nullopt where Stat would
// fail. Each directory is looked up once, not once per file in it, which
// for thousands of files in a deep tree is most of the cost; beyond a few
// thousand paths the work is shared among a few threads.
std::vector<std::optional<FileInfo>> StatMany(const std::vector<std::string>& paths);

// Whether `path` exists (following links) and is a directory / a regular file.
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);

// Whether some process has the regular file `path` open for writing, as
// far as the system will say: nullopt when it will not (a file we do not
// own, a file system without leases, a missing file). A save is under way
// then, even before its first change event is queued.
std::optional<bool> OpenForWriting(const std::string& path);

// Whether we may execute the file (the effective ids decide).
Error CheckExecutable(const std::string& path);

struct DirEntry {
  std::string Name;
  // What the listing says; Unknown on file systems that do not say (then
  // Lstat tells).
  FileType Type = FileType::Unknown;
};

// The entries of a directory, "." and ".." left out, in the system's order.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// The path with every link resolved.
Result<std::string> RealPath(const std::string& path);

// The whole contents of a file; the error names the operation and the path.
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates `path` with `mode` (under the umask) for a new file,
// and writes `contents` whole.
Error WriteFile(const std::string& path, std::string_view contents, uint32_t mode = 0666);

// Replaces `path` atomically: writes "<dir>/.<name>.vorn-tmp-<pid>-<n>" and
// renames it over, so a reader sees the old file or the new one, never half
// of one. A new file gets `mode` under the umask, an existing one keeps its
// permission bits, less the execute bits `mode` lacks. A symlink is written
// through (its target is what to replace), and where no temporary file may
// stand beside it (a read-only directory holding a writable file) the file
// is written in place.
Error WriteFileAtomic(const std::string& path, std::string_view contents, uint32_t mode = 0777);
// The same, with the file's modification time set to `mtimeNs` (nanoseconds
// since the epoch) before it takes the name: bytes served from memory under
// that time match the file once written.
Error WriteFileAtomic(const std::string& path, std::string_view contents, uint32_t mode, int64_t mtimeNs);

// Whether `path` is one of WriteFileAtomic's temporary files.
bool IsAtomicTemp(const std::string& path);

// Makes one directory. An existing entry fails with the kind Exists.
Error Mkdir(const std::string& path, uint32_t mode = 0777);

// mkdir -p: makes `path` and its missing parents with `mode` (under the
// umask); the error names the directory that could not be made.
Error MkdirAll(const std::string& path, uint32_t mode = 0777);

// Removes a file (not a directory). A missing one fails with NotFound.
Error Remove(const std::string& path);

// Removes an empty directory.
Error RemoveDir(const std::string& path);

}  // namespace vorn::platform::fspath
