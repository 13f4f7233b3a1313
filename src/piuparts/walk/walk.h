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

// Walks the tree rooted at root, depth first, never following a symbolic link.
// The root is examined first and its path passed on unchanged; a root that is
// not a directory is the only entry. A directory's names are read all at
// once, without "." and "..", and sorted in byte order; then the directory is
// visited, with the error of that reading if it failed; then, unless either
// failed, each entry in turn, its path the directory's joined with the name
// and cleaned. Returns the first error a visit returns. Entries are examined
// ahead of their visits on examinerThreads helper threads.
sys::Error walkTree(const std::string& root, const VisitFunc& visit, int examinerThreads = 4);

}  // namespace piuparts
