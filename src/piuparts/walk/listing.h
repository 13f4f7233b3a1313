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
// symbolic link found. Twelve bytes: the walk holds the entries of several
// directories of tens of thousands at once.
struct Entry {
  std::uint32_t offset;  // of the name in the listing's names
  std::uint16_t length;
  unsigned char type;    // the type the directory gave, a hint only
  std::uint16_t mode;    // Linux's type and permission bits fill 16
  std::uint16_t errnum;  // why examining the entry failed, or 0
};
static_assert(sizeof(Entry) == 12);

// A directory's entries, sorted by name in byte order. Each entry is named
// and examined as by one path, the directory's path joined with its name and
// cleaned, by which it is later opened.
class Listing {
 public:
  // Reads the names in the directory at path, without "." and ".." and
  // without deleted entries, and sorts them; the directory is closed again.
  sys::Error read(const std::string& path);
  // The errno behind read's error, or 0.
  int readErrno() const { return readErrno_; }

  // Takes the names in buffer, n bytes of linux_dirent64 records; read's
  // own step, open to tests that need records no file system gives.
  // Returns 0 or an errno.
  int addRecords(const char* buffer, size_t n);
  void sort();

  size_t size() const { return entries_.size(); }
  const Entry& entry(size_t i) const { return entries_[i]; }
  std::string entryPath(size_t i) const;
  // Examines entries [begin, end). Safe on several threads for disjoint ranges.
  void examine(size_t begin, size_t end);

 private:
  std::string_view name(size_t i) const {
    return {names_.data() + entries_[i].offset, entries_[i].length};
  }

  std::string prefix_;  // of every entry's path: the cleaned path and "/"
  int readErrno_ = 0;
  std::vector<char> names_;  // every name followed by a NUL
  std::vector<Entry> entries_;
};

}  // namespace piuparts
