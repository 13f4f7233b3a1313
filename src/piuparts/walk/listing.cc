#include "piuparts/walk/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "sys/fd.h"
#include "sys/path.h"

namespace piuparts {

sys::Error Listing::read(const std::string& path) {
  // Cleaning "dir/name" cleans dir and keeps the name as it is.
  prefix_ = sys::cleanPath(path);
  if (prefix_ == ".") prefix_.clear();
  if (!prefix_.empty() && prefix_ != "/") prefix_ += '/';

  sys::Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    readErrno_ = errno;
    return sys::Error::fromErrno("open", path, readErrno_);
  }
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(directory.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    readErrno_ = n < 0 ? errno : addRecords(buffer, static_cast<size_t>(n));
    if (readErrno_ != 0) return sys::Error::fromErrno("readdirent", path, readErrno_);
  }
  sort();
  return {};
}

int Listing::addRecords(const char* buffer, size_t n) {
  for (size_t at = 0; at < n;) {
    const auto* record = reinterpret_cast<const struct dirent64*>(buffer + at);
    at += record->d_reclen;
    const std::string_view name(record->d_name);
    // Inode 0 marks an entry deleted, by readdir's convention.
    if (record->d_ino == 0 || name == "." || name == "..") continue;
    if (names_.size() + name.size() >= std::numeric_limits<std::uint32_t>::max()) return EOVERFLOW;
    const Entry entry{static_cast<std::uint32_t>(names_.size()),
                      static_cast<std::uint16_t>(name.size()), record->d_type, 0, 0};
    names_.insert(names_.end(), name.data(), name.data() + name.size() + 1);
    entries_.push_back(entry);
  }
  return 0;
}

void Listing::sort() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    return std::string_view(names_.data() + a.offset, a.length) <
           std::string_view(names_.data() + b.offset, b.length);
  });
}

std::string Listing::entryPath(size_t i) const {
  std::string path;
  path.reserve(prefix_.size() + entries_[i].length);
  path.append(prefix_).append(name(i));
  return path;
}

void Listing::examineInto(const std::string& path, Entry& entry) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) {
    entry.mode = static_cast<std::uint16_t>(info.st_mode);
  } else {
    entry.errnum = static_cast<std::uint16_t>(errno);
  }
}

void Listing::examine(size_t begin, size_t end) {
  std::string path;  // reused: no allocation per entry
  for (size_t i = begin; i < end; ++i) {
    path.assign(prefix_).append(name(i));
    examineInto(path, entries_[i]);
  }
}

Entry Listing::examineAlone(size_t i) const {
  // Not a copy of entries_[i]: another thread may be writing its results.
  Entry entry{entries_[i].offset, entries_[i].length, entries_[i].type, 0, 0};
  examineInto(entryPath(i), entry);
  return entry;
}

}  // namespace piuparts
