#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "piuparts/walk/listing.h"
#include "sys/error.h"

namespace piuparts {

class ReadAhead;

// What reading ahead asks of the threads that do it: the one way from the
// read-ahead back to them.
class AheadWork {
 public:
  // Has the entries of listing examined.
  virtual void examine(const std::shared_ptr<Listing>& listing) = 0;
  // Has the directory read, before any examination waiting.
  virtual void readAhead(const std::shared_ptr<ReadAhead>& directory) = 0;

 protected:
  ~AheadWork() = default;
};

// Where a directory comes in the walk: the index of each directory entry on
// the way to it. Compared lexicographically, positions follow the walk's
// depth-first order, so reading ahead can serve the nearest directory first.
using WalkPosition = std::vector<size_t>;

// The subdirectories of one directory that are being read ahead of the walk,
// in walk order. Reading a large directory takes milliseconds; done while the
// entries before it are visited, it costs the walk nothing.
class Lookahead {
 public:
  // Directories per directory being walked: enough to hide a large one
  // behind the smaller ones before it, few enough to keep memory bounded.
  static constexpr size_t kWidth = 4;
  // Directories read ahead inside directories read ahead, and no deeper.
  static constexpr int kDepth = 2;

  // Starts reading the next subdirectories of listing, the directory at
  // `where`, at or after entry `from`, as far as kWidth allows. depth is that
  // of the directories to read.
  void extend(const Listing& listing, const WalkPosition& where, size_t from, AheadWork& work,
              int depth);
  // The directory read ahead for entry i, if any; those of earlier entries,
  // which turned out to be no directories, are dropped.
  std::shared_ptr<ReadAhead> take(size_t i);

 private:
  std::deque<std::pair<size_t, std::shared_ptr<ReadAhead>>> ahead_;
  size_t scanned_ = 0;  // entries before this were looked at
};

// One directory read ahead of the walk, by whichever thread gets to it first.
class ReadAhead {
 public:
  ReadAhead(std::string path, WalkPosition position, int depth)
      : path_(std::move(path)), position_(std::move(position)), depth_(depth) {}

  const WalkPosition& position() const { return position_; }

  // Reads the directory unless somebody already started to, and starts
  // reading its own first subdirectories ahead unless it is deep enough.
  void run(AheadWork& work);

  struct Taken {
    std::shared_ptr<Listing> listing;
    sys::Error error;  // of reading it
    Lookahead nested;  // the directories read ahead inside it
  };
  // The directory, reading it now if nobody has started yet, else waiting
  // for whoever did.
  Taken take(AheadWork& work);

 private:
  enum : int { kQueued, kReading, kDone };

  const std::string path_;
  const WalkPosition position_;
  const int depth_;
  std::atomic<int> state_{kQueued};
  std::shared_ptr<Listing> listing_;
  sys::Error error_;
  Lookahead nested_;
};

}  // namespace piuparts
