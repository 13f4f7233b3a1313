#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace testutil {

// One regular file of a FuseTree.
struct FuseFile {
  std::string content;
  std::optional<off_t> reportedSize;  // the size stat gives; the content's when absent
  size_t readPiece = 0;               // at most this many bytes a read; 0: all that is asked
  int errorAfterData = 0;             // errno of a read at or past the content's end; 0: none
  // When set, the file is a regular one until it is first looked up, and
  // from then on a symbolic link to this: a log swapped for a link between
  // the walk's examination and its open.
  std::optional<std::string> becomesLinkTo;
};

// A read-only file system served by this process through /dev/fuse, for what
// disks never show: sizes that lie, short and failing reads, entries that
// change type, deleted directory entries. The kernel caches no entry, no
// attribute and no data (every file is opened for direct I/O), so each
// lookup and read reaches the server.
//
// Describe the tree, then mount it; it is unmounted when the object goes.
class FuseTree {
 public:
  FuseTree();
  ~FuseTree();
  FuseTree(const FuseTree&) = delete;
  FuseTree& operator=(const FuseTree&) = delete;

  // Why no FuseTree can be mounted here (no /dev/fuse, no libfuse3 at build
  // time, not root), or empty.
  static std::string unavailable();

  // Paths are relative to the root, "/"-separated; missing parent
  // directories are made.
  void addDirectory(const std::string& path);
  void addFile(const std::string& path, FuseFile file);
  // An entry that its directory lists with inode number 0, as readdir gives
  // a deleted one; it cannot be looked up.
  void addDeletedEntry(const std::string& path);

  // Mounts the tree on a fresh directory. Returns why it could not, or empty.
  std::string mount();
  // The mount point; valid once mount() succeeded.
  const std::string& root() const { return root_; }

  struct Server;  // the file system's state, shared with its thread

 private:
  std::unique_ptr<Server> server_;
  std::string root_;
};

}  // namespace testutil
