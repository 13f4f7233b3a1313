#include "piuparts/walk.h"

#include <sys/stat.h>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "piuparts/examiners.h"
#include "piuparts/listing.h"

namespace piuparts {

namespace {

// Subdirectories read ahead of the walk, per directory being walked: enough
// to hide the reading of a large one behind the visits of smaller ones
// before it, few enough that memory stays bounded.
constexpr size_t kReadAhead = 4;

struct Frame {
  std::shared_ptr<Listing> listing;
  size_t next = 0;  // the entry to visit next
  // Subdirectories after `next`, in order, being read while the entries
  // before them are visited.
  std::deque<std::pair<size_t, std::shared_ptr<ReadAhead>>> ahead;
  size_t scanned = 0;  // entries before this were looked at for reading ahead

  // Starts reading the next subdirectories ahead, among the entries examined so far.
  void readAhead(Examiners& examiners) {
    for (scanned = std::max(scanned, next); ahead.size() < kReadAhead && scanned < listing->size();
         ++scanned) {
      const Entry* entry = listing->peek(scanned);
      if (entry == nullptr) return;
      if (entry->errnum == 0 && S_ISDIR(entry->mode)) {
        auto directory = std::make_shared<ReadAhead>(listing->entryPath(scanned));
        examiners.readAhead(directory);
        ahead.emplace_back(scanned, std::move(directory));
      }
    }
  }

  // The read-ahead for entry i, if there is one.
  std::shared_ptr<ReadAhead> takeAhead(size_t i) {
    if (ahead.empty() || ahead.front().first != i) return nullptr;
    std::shared_ptr<ReadAhead> directory = std::move(ahead.front().second);
    ahead.pop_front();
    return directory;
  }
};

// Visits a directory whose names were read, and pushes it for its entries
// unless the reading or the visit failed.
sys::Error enterDirectory(const std::string& path, const FileInfo& info,
                          std::shared_ptr<Listing> listing, const sys::Error& readError,
                          std::vector<Frame>& stack, const VisitFunc& visit) {
  sys::Error visitError = visit(path, &info, readError);
  if (readError || visitError) return visitError;
  stack.emplace_back().listing = std::move(listing);
  return {};
}

std::shared_ptr<Listing> readDirectory(const std::string& path, Examiners& examiners,
                                       sys::Error& error) {
  auto listing = std::make_shared<Listing>();
  error = listing->read(path);
  if (!error) examiners.examine(listing);
  return listing;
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
    sys::Error readError;
    auto listing = readDirectory(root, examiners, readError);
    if (sys::Error error = enterDirectory(root, info, std::move(listing), readError, stack, visit))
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
    top.readAhead(examiners);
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
    sys::Error readError;
    std::shared_ptr<Listing> listing;
    if (std::shared_ptr<ReadAhead> directory = top.takeAhead(index)) {
      listing = directory->take(examiners, readError);
      top.readAhead(examiners);
    } else {
      listing = readDirectory(path, examiners, readError);
    }
    // `top` moves when the stack grows.
    if (sys::Error error =
            enterDirectory(path, entryInfo, std::move(listing), readError, stack, visit))
      return error;
  }
  return {};
}

}  // namespace piuparts
