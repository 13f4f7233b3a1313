#include "piuparts/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "sys/fd.h"
#include "sys/path.h"

namespace piuparts {

namespace {

struct Entry {
  size_t offset;  // of the name in Listing::names
  size_t length;
  mode_t mode = 0;
  int errnum = 0;  // why examining the entry failed, or 0
};

// One directory's entries, sorted and already examined.
struct Listing {
  std::string names;  // every name followed by a NUL
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
  const char* cName(const Entry& e) const { return names.c_str() + e.offset; }
};

struct Frame {
  std::string path;
  Listing listing;
  size_t next = 0;
};

// Reads the names of the directory at path and examines each entry relative
// to the open directory, so that no path has to be resolved again.
sys::Error listDirectory(const std::string& path, Listing& listing) {
  sys::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    return sys::Error::fromErrno("open", path, errno);

  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return sys::Error::fromErrno("readdirent", path, errno);
    }
    if (n == 0)
      break;
    for (ssize_t at = 0; at < n;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += record->d_reclen;
      const std::string_view name(record->d_name);
      if (name == "." || name == "..")
        continue;
      listing.entries.push_back({listing.names.size(), name.size()});
      listing.names.append(name).push_back('\0');
    }
  }

  std::sort(
      listing.entries.begin(), listing.entries.end(),
      [&listing](const Entry& a, const Entry& b) { return listing.name(a) < listing.name(b); });

  for (Entry& entry : listing.entries) {
    struct stat info;
    if (::fstatat(dir.get(), listing.cName(entry), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.mode = info.st_mode;
    } else {
      entry.errnum = errno;
    }
  }
  return {};
}

// Reads a directory, visits it, and when both succeed pushes it for its entries.
sys::Error enterDirectory(const std::string& path, const FileInfo& info, std::vector<Frame>& stack,
                          const VisitFunc& visit) {
  Frame frame{path, {}, 0};
  const sys::Error readError = listDirectory(path, frame.listing);
  sys::Error visitError = visit(path, &info, readError);
  if (readError || visitError)
    return visitError;
  stack.push_back(std::move(frame));
  return {};
}

}  // namespace

sys::Error walkTree(const std::string& root, const VisitFunc& visit) {
  struct stat rootInfo;
  if (::lstat(root.c_str(), &rootInfo) != 0) {
    return visit(root, nullptr, sys::Error::fromErrno("lstat", root, errno));
  }
  const FileInfo info{rootInfo.st_mode};
  if (!S_ISDIR(info.mode))
    return visit(root, &info, {});

  // An explicit stack rather than recursion: trees may be thousands of levels deep.
  std::vector<Frame> stack;
  if (sys::Error error = enterDirectory(root, info, stack, visit))
    return error;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.listing.entries.size()) {
      stack.pop_back();
      continue;
    }
    // Copies only: entering a directory grows the stack and moves `top`.
    const Entry entry = top.listing.entries[top.next++];
    const std::string path = sys::joinPath(top.path, top.listing.name(entry));
    // Examined relative to its directory, the entry may have a path too long
    // to examine by name; report it as examining it by name would.
    const int errnum = path.size() >= PATH_MAX ? ENAMETOOLONG : entry.errnum;
    if (errnum != 0) {
      if (sys::Error error = visit(path, nullptr, sys::Error::fromErrno("lstat", path, errnum)))
        return error;
      continue;
    }
    const FileInfo entryInfo{entry.mode};
    sys::Error error = S_ISDIR(entry.mode) ? enterDirectory(path, entryInfo, stack, visit)
                                           : visit(path, &entryInfo, {});
    if (error)
      return error;
  }
  return {};
}

}  // namespace piuparts
