#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "sys/error.h"

namespace piuparts {

// What the walk learnt of an entry without following a symbolic link.
struct FileInfo {
  mode_t mode;  // type and permission bits
};

// Called for every entry the walk reaches: its path, its file information
// (null when examining it failed) and the error met there, if any. Returning
// an error stops the walk.
// The path is the visit's to keep.
using VisitFunc =
    std::function<sys::Error(std::string path, const FileInfo* info, const sys::Error& err)>;

// Walks the tree rooted at root, depth first, never following a symbolic link
// but the root itself, once. The root's path is passed on unchanged. A root
// that is a regular file whose path ends in ".log" is the only entry; any
// other root that is not a directory fails the walk ("open ROOT: Not a
// directory"), as does a root link that cannot be followed ("stat ROOT: ...").
// A directory's names are read all at once, without "." and "..", and sorted
// in byte order; then the directory is visited, with the error of that
// reading if it failed; then, unless either failed, each entry in turn. An
// entry's path is the directory's joined with the name and cleaned, and the
// entry is examined by that path. Returns the first error a visit returns.
//
// Up to helperThreads threads examine entries ahead of the visits and read
// the next directories ahead, two at a time; with none, the walking thread
// does it all. No directory is held open beyond its reading.
sys::Error walkTree(const std::string& root, const VisitFunc& visit, int helperThreads = 4);

}  // namespace piuparts
