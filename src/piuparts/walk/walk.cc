#include "piuparts/walk/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "piuparts/walk/listing.h"
#include "sys/retry.h"
#include "sys/work_claim.h"
#include "sys/worker_pool.h"

namespace piuparts {

namespace {

// Entries examined as one piece of helper work: enough that a hand-off costs
// little beside their lstat calls, few enough that the walk seldom waits for
// a helper in the middle of one.
constexpr size_t kChunk = 128;

// Directories are read ahead of the walk, two at a time, by the helpers that
// examine entries; and the listings read ahead name directories to read next as
// the walk's own do. A large directory takes milliseconds to read: begun only
// once the walk is close, it keeps the walk waiting. In a tree of suites, each
// with one large directory of passed logs among a dozen small ones, that read
// must begin while the walk is still in the large directory before it: so up to
// kMostAhead directories are ahead, and the entries read ahead and not yet
// reached stay under kAheadEntries beside the directories being read.
constexpr size_t kReadingAhead = 2;
constexpr size_t kAheadEntries = 65536;
constexpr size_t kMostAhead = 32;

// A directory read, its entries examined a chunk at a time.
struct Directory {
  Listing listing;
  sys::Error error;    // of reading it
  size_t scanned = 0;  // entries before this hold no directory left to read ahead
  std::unique_ptr<sys::WorkClaim[]> chunks;

  size_t chunkCount() const { return (listing.size() + kChunk - 1) / kChunk; }

  // Examines chunk c, unless another thread has claimed it.
  void examineChunk(size_t c) {
    chunks[c].doOnce(
        [&] { listing.examine(c * kChunk, std::min(listing.size(), (c + 1) * kChunk)); });
  }
  // Leaves the chunks nobody has claimed unexamined.
  void abandon() {
    for (size_t c = 0; c < chunkCount(); ++c)
      static_cast<void>(chunks[c].skip());
  }

  // Whether entry i is a directory by its examination, if that is done, else
  // by the listing's hint: a guess of what to read ahead, that never waits.
  bool seemsDirectory(size_t i) const {
    if (!chunks[i / kChunk].done()) return listing.entry(i).type == DT_DIR;
    return listing.entry(i).errnum == 0 && S_ISDIR(listing.entry(i).mode);
  }
};

// The next directory the walk will enter, read on a helper meanwhile.
struct ReadAhead {
  std::shared_ptr<const Directory> parent;  // of which it is an entry
  size_t index;
  std::string path;
  sys::WorkClaim reading;
  std::shared_ptr<Directory> directory;
};

// A chunk of entries for a helper to examine, or a directory to read ahead.
struct HelperWork {
  std::shared_ptr<Directory> directory;
  size_t chunk = 0;
  std::shared_ptr<ReadAhead> ahead;
};

struct Frame {
  std::shared_ptr<Directory> directory;
  size_t next = 0;      // the entry to visit next
  size_t examined = 0;  // entries before this are known to be examined
};

class Walker {
 public:
  Walker(const VisitFunc& visit, int helperThreads) : visit_(visit) {
    if (helperThreads <= 0) return;
    // Emptied after each piece, so that no directory waits in a helper for
    // the next.
    helpers_ = std::make_unique<sys::WorkerPool<HelperWork>>(
        static_cast<size_t>(helperThreads), std::numeric_limits<size_t>::max(), 1,
        [this](sys::WorkerPool<HelperWork>::Worker& worker) {
          for (HelperWork work; worker.take(work); work = {})
            help(work);
        },
        "walk helper thread");
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker() {
    over_.store(true, std::memory_order_relaxed);  // the helpers skip what is left
    if (helpers_) helpers_->join();
  }

  sys::Error walk(const std::string& root, const FileInfo& info);

 private:
  void help(const HelperWork& work);
  std::shared_ptr<Directory> read(const std::string& path);
  std::shared_ptr<Directory> readNow(const std::string& path);
  std::shared_ptr<Directory> take(ReadAhead& ahead, const std::string& path);
  sys::Error enter(std::string path, const FileInfo& info, std::shared_ptr<Directory> directory);
  Entry examined(Frame& frame, size_t i);
  void readAhead();
  bool readAheadIn(const std::shared_ptr<Directory>& directory, size_t from);
  void drop(ReadAhead& ahead);
  std::shared_ptr<ReadAhead> readAheadOf(const Directory* parent, size_t index);

  const VisitFunc& visit_;
  std::vector<Frame> stack_;  // not recursion: trees may be thousands of levels deep
  std::deque<std::shared_ptr<ReadAhead>> ahead_;  // nearly in the order the walk reaches them
  std::atomic<bool> over_{false};
  std::unique_ptr<sys::WorkerPool<HelperWork>> helpers_;  // none without helper threads
};

void Walker::help(const HelperWork& work) {
  if (over_.load(std::memory_order_relaxed)) return;
  if (!work.ahead) {
    work.directory->examineChunk(work.chunk);
  } else {
    ReadAhead& ahead = *work.ahead;
    ahead.reading.doOnce([&] { ahead.directory = read(ahead.path); });
  }
}

// Reads the directory and hands its entries' examination to the helpers.
std::shared_ptr<Directory> Walker::read(const std::string& path) {
  auto directory = std::make_shared<Directory>();
  directory->error = directory->listing.read(path);
  if (directory->error) return directory;
  const size_t chunks = directory->chunkCount();
  directory->chunks = std::make_unique<sys::WorkClaim[]>(chunks);
  if (helpers_ && chunks > 0) {
    std::vector<HelperWork> batch;
    batch.reserve(chunks);
    for (size_t c = 0; c < chunks; ++c)
      batch.push_back({directory, c, nullptr});
    // Without a helper the walk examines every chunk itself.
    static_cast<void>(helpers_->pushAll(batch));
  }
  return directory;
}

// read on the walking thread, which must not fail for want of a descriptor
// held for a moment elsewhere: the C library opens a file of its own now and
// then, the helpers reading ahead hold one each while they read, and readers
// sharing the table hold one each.
std::shared_ptr<Directory> Walker::readNow(const std::string& path) {
  std::shared_ptr<Directory> directory;
  static_cast<void>(sys::retryWithPauses(sys::kDescriptorPatience, [&] {
    directory = read(path);
    return directory->listing.readErrno() != EMFILE;
  }));
  return directory;
}

std::shared_ptr<Directory> Walker::take(ReadAhead& ahead, const std::string& path) {
  if (!ahead.reading.skip()) ahead.reading.await();
  // A helper short of descriptors leaves the reading to the walk.
  if (ahead.directory && ahead.directory->listing.readErrno() != EMFILE) {
    return std::move(ahead.directory);
  }
  return readNow(path);
}

// Visits a directory, and pushes it for its entries unless reading it or the
// visit failed.
sys::Error Walker::enter(std::string path, const FileInfo& info,
                         std::shared_ptr<Directory> directory) {
  sys::Error visitError = visit_(std::move(path), &info, directory->error);
  if (directory->error || visitError) return visitError;
  stack_.push_back({std::move(directory)});
  return {};
}

// Alone, the walk examines each entry just as it reaches it. With helpers it
// examines the chunk of entry i if no helper has claimed it yet, or waits for
// the helper at it.
Entry Walker::examined(Frame& frame, size_t i) {
  Listing& listing = frame.directory->listing;
  if (!helpers_) {
    listing.examine(i, i + 1);
  } else if (i >= frame.examined) {
    const size_t c = i / kChunk;
    frame.directory->examineChunk(c);
    frame.directory->chunks[c].await();
    frame.examined = std::min(listing.size(), (c + 1) * kChunk);
  }
  return listing.entry(i);
}

// Starts reading the next directories the walk will enter, as far as the
// listings tell without waiting.
void Walker::readAhead() {
  size_t reading = 0;
  size_t held = 0;  // entries
  for (const std::shared_ptr<ReadAhead>& ahead : ahead_) {
    if (!ahead->reading.done()) {
      ++reading;
    } else if (ahead->directory) {
      held += ahead->directory->listing.size();
    }
  }
  if (reading >= kReadingAhead || held >= kAheadEntries || ahead_.size() >= kMostAhead) return;
  // What the walk reaches first: the entries of directories read ahead come
  // before those after them in the walk's directories.
  for (size_t a = 0; a < ahead_.size(); ++a) {
    if (!ahead_[a]->reading.done()) continue;
    const std::shared_ptr<Directory>& directory = ahead_[a]->directory;
    if (directory && !directory->error && readAheadIn(directory, 0)) return;
  }
  for (size_t level = stack_.size(); level-- > 0;) {
    if (readAheadIn(stack_[level].directory, stack_[level].next)) return;
  }
}

// Starts reading the first subdirectory of directory, by its listing, at
// or after entry from that is not read ahead yet.
bool Walker::readAheadIn(const std::shared_ptr<Directory>& directory, size_t from) {
  for (size_t& i = directory->scanned = std::max(directory->scanned, from);
       i < directory->listing.size(); ++i) {
    if (!directory->seemsDirectory(i)) continue;
    auto ahead = std::make_shared<ReadAhead>();
    ahead->parent = directory;
    ahead->index = i++;
    ahead->path = directory->listing.entryPath(ahead->index);
    ahead_.push_back(ahead);
    std::vector<HelperWork> one{{nullptr, 0, std::move(ahead)}};
    // Without a helper the walk reads it when it gets there.
    static_cast<void>(helpers_->pushAll(one));
    return true;
  }
  return false;
}

// The directory read ahead for entry index of parent, if any, no longer
// ahead.
std::shared_ptr<ReadAhead> Walker::readAheadOf(const Directory* parent, size_t index) {
  for (auto it = ahead_.begin(); it != ahead_.end(); ++it) {
    if ((*it)->parent.get() != parent || (*it)->index != index) continue;
    std::shared_ptr<ReadAhead> ahead = std::move(*it);
    ahead_.erase(it);
    return ahead;
  }
  return nullptr;
}

// A directory read ahead for an entry that turned out to be none, and what
// was read ahead inside it.
void Walker::drop(ReadAhead& ahead) {
  if (ahead.reading.skip()) return;  // never read it
  ahead.reading.await();
  if (!ahead.directory || ahead.directory->error) return;
  ahead.directory->abandon();
  for (auto it = ahead_.begin(); it != ahead_.end();) {
    if ((*it)->parent != ahead.directory) {
      ++it;
      continue;
    }
    std::shared_ptr<ReadAhead> inside = std::move(*it);
    ahead_.erase(it);
    drop(*inside);
    it = ahead_.begin();  // the drop changed ahead_
  }
}

sys::Error Walker::walk(const std::string& root, const FileInfo& info) {
  if (sys::Error error = enter(root, info, readNow(root))) return error;
  while (!stack_.empty()) {
    if (helpers_) readAhead();
    Frame& top = stack_.back();
    if (top.next == top.directory->listing.size()) {
      stack_.pop_back();
      continue;
    }
    const size_t i = top.next++;
    const Entry entry = examined(top, i);
    std::string path = top.directory->listing.entryPath(i);
    std::shared_ptr<ReadAhead> ahead = readAheadOf(top.directory.get(), i);
    const bool isDirectory = entry.errnum == 0 && S_ISDIR(entry.mode);
    if (ahead && !isDirectory) drop(*ahead);
    if (entry.errnum != 0) {
      if (sys::Error error =
              visit_(path, nullptr, sys::Error::fromErrno("lstat", path, entry.errnum)))
        return error;
      continue;
    }
    const FileInfo entryInfo{entry.mode};
    if (!isDirectory) {
      if (sys::Error error = visit_(std::move(path), &entryInfo, {})) return error;
      continue;
    }
    std::shared_ptr<Directory> directory = ahead ? take(*ahead, path) : readNow(path);
    // `top` moves when the stack grows.
    if (sys::Error error = enter(std::move(path), entryInfo, std::move(directory))) return error;
  }
  return {};
}

}  // namespace

sys::Error walkTree(const std::string& root, const VisitFunc& visit, int helperThreads) {
  struct stat info;
  if (::lstat(root.c_str(), &info) != 0) {
    return visit(root, nullptr, sys::Error::fromErrno("lstat", root, errno));
  }
  // A root link is followed, as the kernel would follow it were "/" appended.
  const bool link = S_ISLNK(info.st_mode);
  if (link && ::stat(root.c_str(), &info) != 0) {
    return visit(root, nullptr, sys::Error::fromErrno("stat", root, errno));
  }
  const FileInfo rootInfo{info.st_mode};
  if (!S_ISDIR(info.st_mode)) {
    if (!link && S_ISREG(info.st_mode) && root.ends_with(".log")) return visit(root, &rootInfo, {});
    return visit(root, &rootInfo, sys::Error::fromErrno("open", root, ENOTDIR));
  }
  Walker walker(visit, helperThreads);
  return walker.walk(root, rootInfo);
}

}  // namespace piuparts
