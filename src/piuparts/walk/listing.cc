#include "piuparts/walk/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/fd.h"
#include "sys/path.h"

namespace piuparts {

sys::Error Listing::read(const std::string& path) {
  path_ = path;
  // "." is clean, but "./name" is not: cleaning it gives "name".
  clean_ = path != "." && sys::cleanPath(path) == path;
  sys::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    readErrno_ = errno;
    return sys::Error::fromErrno("open", path, readErrno_);
  }
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErrno_ = errno;
      return sys::Error::fromErrno("readdirent", path, readErrno_);
    }
    if (n == 0) break;
    addRecords(buffer, static_cast<size_t>(n));
  }
  sort();
  return {};
}

void Listing::addRecords(const char* buffer, size_t n) {
  for (size_t at = 0; at < n;) {
    const auto* record = reinterpret_cast<const struct dirent64*>(buffer + at);
    at += record->d_reclen;
    const std::string_view name(record->d_name);
    // Inode 0 marks an entry deleted, by readdir's convention.
    if (record->d_ino == 0 || name == "." || name == "..") continue;
    entries_.push_back(
        {names_.size(), static_cast<std::uint16_t>(name.size()), record->d_type, 0, 0});
    names_.append(name).push_back('\0');
  }
}

void Listing::sort() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    return std::string_view(names_.data() + a.offset, a.length) <
           std::string_view(names_.data() + b.offset, b.length);
  });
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

void Listing::examine(size_t begin, size_t end) {
  std::string path;  // reused: no allocation per entry
  for (size_t i = begin; i < end; ++i) {
    path.clear();
    appendEntryPath(i, path);
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
      entries_[i].mode = info.st_mode;
    } else {
      entries_[i].errnum = errno;
    }
  }
}

}  // namespace piuparts
