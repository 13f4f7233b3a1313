#include "piuparts/walk/walk.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include "piuparts/walk/examiners.h"
#include "piuparts/walk/listing.h"
#include "piuparts/walk/read_ahead.h"

namespace piuparts {

namespace {

struct Frame {
  std::shared_ptr<Listing> listing;
  WalkPosition position;  // of the directory itself
  size_t next = 0;        // the entry to visit next
  Lookahead ahead;        // of the subdirectories after `next`
};

// Visits a directory whose names were read, and pushes it for its entries
// unless the reading or the visit failed.
sys::Error enterDirectory(const std::string& path, const FileInfo& info,
                          std::shared_ptr<Listing> listing, const sys::Error& readError,
                          WalkPosition position, Lookahead ahead, std::vector<Frame>& stack,
                          const VisitFunc& visit) {
  sys::Error visitError = visit(path, &info, readError);
  if (readError || visitError) return visitError;
  Frame& frame = stack.emplace_back();
  frame.listing = std::move(listing);
  frame.position = std::move(position);
  frame.ahead = std::move(ahead);
  return {};
}

struct ReadDirectory {
  std::shared_ptr<Listing> listing;
  sys::Error error;
};

ReadDirectory readDirectory(const std::string& path, Examiners& examiners) {
  auto listing = std::make_shared<Listing>();
  sys::Error error = listing->read(path);
  if (!error) examiners.examine(listing);
  return {std::move(listing), std::move(error)};
}

}  // namespace

sys::Error walkTree(const std::string& root, const VisitFunc& visit, int examinerThreads) {
  struct stat rootInfo;
  if (::lstat(root.c_str(), &rootInfo) != 0) {
    return visit(root, nullptr, sys::Error::fromErrno("lstat", root, errno));
  }
  const FileInfo info{rootInfo.st_mode};
  if (!S_ISDIR(info.mode)) return visit(root, &info, {});

  Examiners examiners;
  // Without its helpers the walk still works, one system call after another.
  static_cast<void>(examiners.start(examinerThreads));

  // An explicit stack rather than recursion: trees may be thousands of levels deep.
  std::vector<Frame> stack;
  {
    ReadDirectory directory = readDirectory(root, examiners);
    if (sys::Error error = enterDirectory(root, info, std::move(directory.listing), directory.error,
                                          {}, {}, stack, visit))
      return error;
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.listing->size()) {
      stack.pop_back();
      continue;
    }
    const size_t index = top.next++;
    const Entry entry = top.listing->await(index);
    top.ahead.extend(*top.listing, top.position, top.next, examiners, 1);
    std::string path = top.listing->entryPath(index);
    if (entry.errnum != 0) {
      if (sys::Error error =
              visit(path, nullptr, sys::Error::fromErrno("lstat", path, entry.errnum)))
        return error;
      continue;
    }
    const FileInfo entryInfo{entry.mode};
    if (!S_ISDIR(entry.mode)) {
      if (sys::Error error = visit(std::move(path), &entryInfo, {})) return error;
      continue;
    }
    ReadAhead::Taken directory;
    if (std::shared_ptr<ReadAhead> ahead = top.ahead.take(index)) {
      directory = ahead->take(examiners);
      top.ahead.extend(*top.listing, top.position, top.next, examiners, 1);
    } else {
      ReadDirectory read = readDirectory(path, examiners);
      directory.listing = std::move(read.listing);
      directory.error = std::move(read.error);
    }
    WalkPosition position = top.position;
    position.push_back(index);
    // `top` moves when the stack grows.
    if (sys::Error error =
            enterDirectory(path, entryInfo, std::move(directory.listing), directory.error,
                           std::move(position), std::move(directory.nested), stack, visit))
      return error;
  }
  return {};
}

}  // namespace piuparts
