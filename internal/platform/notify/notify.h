// File-change notification. Directories are watched, not files: a listed
// file costs a watch on its parent directory, shared by every listed file in
// it, and events are filtered by name. So thousands of files cost few kernel
// watches, and a file that an editor replaces by renaming over it stays
// watched. The back end is Linux inotify; kqueue or FSEvents could stand
// behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/platform/errors/errors.h"

namespace vorn::platform::notify {

// Operations of an event; an event may carry several.
enum Op : uint32_t {
  Create = 1,  // a new entry at the path, also one renamed into place
  Write = 2,   // contents changed, or a writer closed the file after writing
  Remove = 4,
  Rename = 8,     // renamed away from the path
  Chmod = 16,     // attributes only
  Overflow = 32,  // the kernel dropped events: anything may have changed
  // A watched directory is gone (removed, or its file system unmounted):
  // nothing in it is seen any more, though it may be added again once it
  // is back. The event's Path is the directory as it was added ("." for the
  // working directory); it comes alone.
  Gone = 64,
};

struct Event {
  // The listed path the event concerns, spelt as it was added; for an entry
  // of a listed directory, that directory joined with the entry's name.
  // Empty for Overflow; the directory for Gone.
  std::string Path;
  uint32_t Ops = 0;
  // A write (or a truncation, or a file's creation by open) whose writer has
  // not closed the file yet: more of the same save is likely to follow, and
  // the close is reported as a write.
  bool Unfinished = false;
};

using EventHandler = std::function<void(const Event&)>;
using ErrorHandler = std::function<void(const Error&)>;

// Threads: Add from any thread; the handlers run on the reading thread, one
// at a time; Sync delivers on its caller's thread, in order with the reader.
class Notifier {
 public:
  virtual ~Notifier() = default;

  // Registers a path. A directory reports its entries (writes to them and
  // new ones); a file reports itself, also after it was replaced. Fails when
  // the path does not exist (kind NotFound) or cannot be watched; hitting
  // the system's watch limit gives the kind WatchLimit and a text that
  // names the limit and how to raise it.
  virtual Error Add(const std::string& path) = 0;

  // Starts the reading thread, which calls the handlers one at a time. Paths
  // may still be added afterwards.
  virtual Error Start(EventHandler onEvent, ErrorHandler onError) = 0;

  // Stops the reading thread (joining it unless called from a handler) and
  // releases the kernel resources. Safe to call more than once.
  virtual Error Close() = 0;

  // Reads and delivers, on the calling thread, every event the system has
  // queued so far (in order with the reading thread), so that what the
  // handlers know is true as of the call. Does nothing before Start or
  // after Close. Must not be called from a handler.
  virtual void Sync() = 0;

  // Kernel watches in use.
  virtual size_t WatchCount() const = 0;
};

// The word naming the back end in messages: "inotify".
const char* BackendName();

// A new notifier; starts nothing.
Result<std::unique_ptr<Notifier>> New();

}  // namespace vorn::platform::notify
