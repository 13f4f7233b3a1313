#include "piuparts/walk/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "sys/fd.h"
#include "sys/path.h"

namespace piuparts {

namespace {

// Listings that keep their directory open, across all walks in the process.
constexpr int kMaxOpenListings = 64;
std::atomic<int> openListings{0};

}  // namespace

Listing::~Listing() {
  closeDirectory();
}

sys::Error Listing::read(const std::string& path) {
  path_ = path;
  // "." is clean, but "./name" is not: cleaning it gives "name".
  clean_ = path != "." && sys::cleanPath(path) == path;
  sys::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return sys::Error::fromErrno("open", path, errno);

  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::Error::fromErrno("readdirent", path, errno);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += record->d_reclen;
      const std::string_view name(record->d_name);
      // Inode number 0: a deleted entry, by readdir's convention.
      if (record->d_ino == 0 || name == "." || name == "..") continue;
      entries_.push_back({names_.size(), name.size(), 0, 0, record->d_type});
      names_.append(name).push_back('\0');
    }
  }
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    return std::string_view(names_.data() + a.offset, a.length) <
           std::string_view(names_.data() + b.offset, b.length);
  });
  examined_ = std::make_unique<std::atomic<int>[]>(entries_.size());
  remaining_.store(entries_.size(), std::memory_order_relaxed);
  if (!entries_.empty() &&
      openListings.fetch_add(1, std::memory_order_relaxed) < kMaxOpenListings) {
    dirFd_.store(dir.release(), std::memory_order_relaxed);
  } else if (!entries_.empty()) {
    openListings.fetch_sub(1, std::memory_order_relaxed);
  }
  return {};
}

void Listing::closeDirectory() {
  const int fd = dirFd_.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return;
  ::close(fd);
  openListings.fetch_sub(1, std::memory_order_relaxed);
}

void Listing::appendEntryPath(size_t i, std::string& out) const {
  const std::string_view name(names_.data() + entries_[i].offset, entries_[i].length);
  if (!clean_) {
    out += sys::joinPath(path_, name);
    return;
  }
  // A name never holds "/" and is never "." or "..": joining it to a clean
  // path gives a clean path.
  out += path_;
  if (path_ != "/") out += '/';
  out += name;
}

std::string Listing::entryPath(size_t i) const {
  std::string path;
  path.reserve(path_.size() + 1 + entries_[i].length);
  appendEntryPath(i, path);
  return path;
}

bool Listing::examineNext() {
  if (next_.load(std::memory_order_relaxed) >= entries_.size()) return false;
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= entries_.size()) return false;

  Entry& entry = entries_[i];
  struct stat info;
  int result;
  if (const int dir = dirFd_.load(std::memory_order_relaxed); dir >= 0) {
    // The path the walk names, by whose length examining by name could fail.
    const size_t length =
        clean_ ? path_.size() + (path_ != "/") + entry.length : entryPath(i).size();
    result = length >= PATH_MAX
                 ? (errno = ENAMETOOLONG, -1)
                 : ::fstatat(dir, names_.c_str() + entry.offset, &info, AT_SYMLINK_NOFOLLOW);
  } else {
    thread_local std::string path;  // reused: no allocation per entry
    path.clear();
    appendEntryPath(i, path);
    result = ::lstat(path.c_str(), &info);
  }
  if (result == 0) {
    entry.mode = info.st_mode;
  } else {
    entry.errnum = errno;
  }
  examined_[i].store(1, std::memory_order_release);
  examined_[i].notify_all();
  if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) closeDirectory();
  return true;
}

bool Listing::seemsDirectory(size_t i) const {
  if (const Entry* entry = peek(i)) return entry->errnum == 0 && S_ISDIR(entry->mode);
  return entries_[i].type == DT_DIR;
}

const Entry& Listing::await(size_t i) {
  while (examined_[i].load(std::memory_order_acquire) == 0) {
    if (examineNext()) continue;
    // Another thread is examining entry i, a matter of microseconds unless
    // it lost its processor: then spinning would only keep it off longer.
    examined_[i].wait(0, std::memory_order_acquire);
  }
  return entries_[i];
}

}  // namespace piuparts
