#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace piuparts {

// One entry of a directory, and what examining it without following a
// symbolic link found.
struct Entry {
  size_t offset;  // of the name in the listing's names
  std::uint16_t length;
  unsigned char type;  // the type the directory gave, a hint only
  mode_t mode = 0;
  int errnum = 0;  // why examining the entry failed, or 0
};

// A directory's entries, sorted by name in byte order. Each entry is named,
// examined and later opened by one path: the directory's path joined with
// its name and cleaned.
class Listing {
 public:
  // Reads the names in the directory at path, without "." and ".." and
  // without deleted entries, and sorts them. Examination is left to examine.
  sys::Error read(const std::string& path);
  // The errno behind read's error, or 0.
  int readErrno() const { return readErrno_; }

  // Takes the names in buffer, n bytes of linux_dirent64 records; read's
  // own step, open to tests that need records no file system gives.
  void addRecords(const char* buffer, size_t n);
  // Sorts the names taken so far.
  void sort();

  size_t size() const { return entries_.size(); }
  const Entry& entry(size_t i) const { return entries_[i]; }
  std::string entryPath(size_t i) const;
  // Examines entries [begin, end), each by its path.
  void examine(size_t begin, size_t end);

 private:
  void appendEntryPath(size_t i, std::string& out) const;

  std::string path_;
  bool clean_ = false;  // joining a name to path_ gives a clean path as it is
  int readErrno_ = 0;
  std::string names_;  // every name followed by a NUL
  std::vector<Entry> entries_;
};

}  // namespace piuparts
