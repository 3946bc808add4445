// The record an output directory keeps of the files vorn wrote into it, so
// that a later build can tell vorn's files from the user's by what was
// written rather than by a guess at names: the deployable build copies no
// dev-server output out of the template's directory, and removes the files
// of its own previous build that this one no longer writes.
#pragma once

#include <set>
#include <string>

#include "internal/platform/errors/errors.h"

namespace vorn {

// The record's file name in each directory. It is vorn's own: never copied,
// never served as an output.
inline constexpr const char* kRecordName = ".vorn-outputs";

// Paths relative to the record's directory, "/"-separated.
using RecordPaths = std::set<std::string>;

// The paths dir's record names (dir absolute). A missing or unreadable
// record names none; lines that are not a plain relative path below dir
// ("..", a leading "/", empty elements) are dropped, so a record written by
// hand or checked in cannot point outside its directory.
RecordPaths ReadRecord(const std::string& dir);

// The record's text for these paths.
std::string RecordText(const RecordPaths& paths);

// The path of `path` (absolute, cleaned) below dir, "" when it is not below.
std::string PathBelow(const std::string& dir, const std::string& path);

// Whether dir/rel is a regular file that really lies inside dir: not a link,
// and no element of the way there a link that leads out of dir.
bool RecordedFileInside(const std::string& dir, const std::string& rel);

// Removes dir/rel for each path that RecordedFileInside accepts, then each
// directory between them and dir that this left empty. Returns the number
// of files removed, or the first failure (the others are still tried).
Result<size_t> RemoveRecorded(const std::string& dir, const RecordPaths& paths);

}  // namespace vorn
