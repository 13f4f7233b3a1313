#include "piuparts/walk/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "sys/fd.h"
#include "sys/path.h"

namespace piuparts {

namespace {

// The least room a name takes in a directory of ext4, the commonest file
// system: an 8-byte header and the name, in steps of 4 bytes.
constexpr size_t kSmallestRecord = 12;
constexpr size_t kMostRoom = size_t{8} << 20;

}  // namespace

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
  // Where the size a directory reports bounds its names, as on ext4, room
  // for them is had at once: grown by doubling, the names of a large
  // directory would take up to twice their room at the peak. Room never
  // written costs no memory; a size past belief is not taken at its word.
  struct stat info;
  if (::fstat(directory.get(), &info) == 0 && info.st_size > 0) {
    const size_t room = std::min(static_cast<size_t>(info.st_size), kMostRoom);
    names_.reserve(room);
    entries_.reserve(room / kSmallestRecord);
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
  // Characters compare as unsigned bytes, so non-ASCII names come after ASCII ones.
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

void Listing::examine(size_t begin, size_t end) {
  // Looked up in its directory, opened by the same cleaned path, a name costs
  // one step of lookup rather than one for each element of its path; the
  // directory is opened for a few entries at a time, and held no longer.
  const sys::Fd directory(end - begin > 1 ? ::open(prefix_.empty() ? "." : prefix_.c_str(),
                                                   O_PATH | O_DIRECTORY | O_CLOEXEC)
                                          : -1);
  std::string path;  // reused: no allocation per entry
  for (size_t i = begin; i < end; ++i) {
    struct stat info;
    int result;
    if (prefix_.size() + entries_[i].length >= PATH_MAX) {
      // The path is what counts: one too long to look up fails so.
      result = -1;
      errno = ENAMETOOLONG;
    } else if (directory.valid()) {
      result = ::fstatat(directory.get(), names_.data() + entries_[i].offset, &info,
                         AT_SYMLINK_NOFOLLOW);
    } else {
      result = ::lstat(path.assign(prefix_).append(name(i)).c_str(), &info);
    }
    if (result == 0) {
      entries_[i].mode = static_cast<std::uint16_t>(info.st_mode);
    } else {
      entries_[i].errnum = static_cast<std::uint16_t>(errno);
    }
  }
}

}  // namespace piuparts
