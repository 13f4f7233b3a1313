#include "piuparts/walk.h"

#include <limits.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "piuparts/examiners.h"
#include "piuparts/listing.h"
#include "sys/path.h"

namespace piuparts {

namespace {

struct Frame {
  std::string path;
  std::shared_ptr<Listing> listing;
  size_t next = 0;
  bool clean = false;  // path is already clean, so joining needs no cleaning

  std::string entryPath(std::string_view name) const {
    if (!clean) return sys::joinPath(path, name);
    std::string joined;
    joined.reserve(path.size() + 1 + name.size());
    joined.append(path);
    if (path != "/") joined += '/';
    return joined.append(name);
  }
};

// Reads a directory, visits it, and when both succeed pushes it for its entries.
sys::Error enterDirectory(const std::string& path, const FileInfo& info, Examiners& examiners,
                          std::vector<Frame>& stack, const VisitFunc& visit) {
  auto listing = std::make_shared<Listing>();
  const sys::Error readError = listing->read(path);
  if (!readError) examiners.submit(listing);
  sys::Error visitError = visit(path, &info, readError);
  if (readError || visitError) return visitError;
  const bool clean = sys::cleanPath(path) == path;
  stack.push_back({path, std::move(listing), 0, clean});
  return {};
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
  // Without its helpers the walk still works, one examination after another.
  static_cast<void>(examiners.start(examinerThreads));

  // An explicit stack rather than recursion: trees may be thousands of levels deep.
  std::vector<Frame> stack;
  if (sys::Error error = enterDirectory(root, info, examiners, stack, visit)) return error;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.listing->size()) {
      stack.pop_back();
      continue;
    }
    const size_t index = top.next++;
    const Entry entry = top.listing->await(index);
    // From here on `top` may move: entering a directory grows the stack.
    std::string path = top.entryPath(top.listing->name(index));
    // Examined relative to its directory, the entry may have a path too long
    // to examine by name; report it as examining it by name would.
    const int errnum = path.size() >= PATH_MAX ? ENAMETOOLONG : entry.errnum;
    if (errnum != 0) {
      if (sys::Error error = visit(path, nullptr, sys::Error::fromErrno("lstat", path, errnum)))
        return error;
      continue;
    }
    const FileInfo entryInfo{entry.mode};
    sys::Error error = S_ISDIR(entry.mode)
                           ? enterDirectory(path, entryInfo, examiners, stack, visit)
                           : visit(std::move(path), &entryInfo, {});
    if (error) return error;
  }
  return {};
}

}  // namespace piuparts
