#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace piuparts {

// One entry of a directory, and what examining it without following a
// symbolic link found.
struct Entry {
  size_t offset;  // of the name in the listing's names
  size_t length;
  mode_t mode = 0;
  int errnum = 0;          // why examining the entry failed, or 0
  unsigned char type = 0;  // the type the directory listing gave, a hint only
};

// A directory's entries, sorted by name in byte order, to be examined on
// several threads ahead of the walk. Entries are claimed in order, so whoever
// waits for an entry can examine the ones before it itself instead of idling.
// An entry is examined relative to its open directory, which spares the
// kernel resolving the whole path again; only a bounded number of listings
// keep their directory open until their last entry is examined, so that a
// deep tree needs no more descriptors than a shallow one: the others examine
// by path.
class Listing {
 public:
  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing();

  // Reads the names in the directory at path, without "." and "..", and
  // sorts them; examination is left to examineNext and await.
  sys::Error read(const std::string& path);

  size_t size() const { return entries_.size(); }
  // The path of entry i: the directory's path and the name, joined and cleaned.
  std::string entryPath(size_t i) const;

  // Examines the first entry nobody has claimed yet. Returns false when
  // every entry has been claimed. Safe from any thread.
  bool examineNext();
  // Whether every entry has been claimed for examination.
  bool allClaimed() const { return next_.load(std::memory_order_relaxed) >= entries_.size(); }
  // Entry i, once it has been examined, helping with the examinations if
  // they lag behind.
  const Entry& await(size_t i);
  // Whether entry i is, or by the listing's hint seems to be, a directory.
  // Never waits; good enough to guess what to read ahead.
  bool seemsDirectory(size_t i) const;
  // Entry i if it has been examined already, else null. Never waits.
  const Entry* peek(size_t i) const {
    return examined_[i].load(std::memory_order_acquire) != 0 ? &entries_[i] : nullptr;
  }

 private:
  void appendEntryPath(size_t i, std::string& out) const;

  std::string path_;
  bool clean_ = false;  // joining a name to path_ gives a clean path as it is
  std::string names_;   // every name followed by a NUL
  std::vector<Entry> entries_;
  void closeDirectory();

  // Whether entry i has been examined; a word the size the futex waits on.
  std::unique_ptr<std::atomic<int>[]> examined_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> remaining_{0};
  std::atomic<int> dirFd_{-1};  // open until the last entry is examined
};

}  // namespace piuparts
