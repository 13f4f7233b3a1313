// floor-probe: how fast can the log files of a tree be read at all?
//
// It reads files in 256 KiB chunks, one buffer per thread, and counts "\n"
// bytes and nothing else: the least work any line-oriented reader must do.
//
//   floor-probe --list [-j N] [--files LIST] DIR
//       The read floor. The set of files is known before the clock starts:
//       from LIST (written by --make-list, NUL-separated) or, without
//       --files, collected from DIR with readdir's d_type (no stat calls;
//       untimed). Timed: N threads taking files from a shared index.
//   floor-probe --walk [-j N] [--queue K] DIR
//       The walk floor. Timed: the main thread walks DIR the way
//       distill-alternatives must (every directory read whole, names sorted
//       in byte order, every entry examined with fstatat(AT_SYMLINK_NOFOLLOW),
//       depth first; regular files whose path ends in ".log" selected) and
//       hands each path to N reader threads as it finds it. K = 0 (default)
//       is an unbuffered hand-off: a send waits until a reader takes it.
//   floor-probe --make-list LIST DIR
//       Writes the paths that --walk selects, in walk order, to LIST.
//
// Prints one line: mode, threads, files, bytes, newlines, seconds (measured
// inside, around the timed part only) and MiB/s.
//
// Deliberately independent of the project's code, so that the floor does not
// move when the tool changes.

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "newline_count.h"

namespace {

constexpr size_t kChunk = 256 * 1024;

using Clock = std::chrono::steady_clock;

struct Totals {
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> newlines{0};
  std::atomic<uint64_t> errors{0};
};

class Reader {
 public:
  // Built on the reading thread. The buffer is page-aligned: the kernel's
  // copy into a place 16 bytes past a cache line takes three times as long
  // on some processors, and the floor must not depend on where the allocator
  // puts the buffer. The thread then opens and closes in a descriptor table
  // of its own, as the tool's readers do: in the one table every thread
  // shares, each open and close takes the table's lock, which no reader of
  // the files need queue on.
  explicit Reader(Totals& totals)
      : totals_(totals),
        buffer_(static_cast<char*>(::operator new[](kChunk, std::align_val_t{4096}))) {
    static_cast<void>(::close_range(3, ~0U, CLOSE_RANGE_UNSHARE));
  }
  ~Reader() {
    totals_.files += files_;
    totals_.bytes += bytes_;
    totals_.newlines += newlines_;
    totals_.errors += errors_;
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      std::fprintf(stderr, "floor-probe: open %s: %s\n", path.c_str(), std::strerror(errno));
      ++errors_;
      return;
    }
    for (;;) {
      const ssize_t got = ::read(fd, buffer_.get(), kChunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        std::fprintf(stderr, "floor-probe: read %s: %s\n", path.c_str(), std::strerror(errno));
        ++errors_;
        break;
      }
      if (got == 0) break;
      bytes_ += static_cast<uint64_t>(got);
      newlines_ += countNewlines(buffer_.get(), static_cast<size_t>(got));
    }
    ::close(fd);
    ++files_;
  }

 private:
  Totals& totals_;
  struct PageFree {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{4096}); }
  };
  std::unique_ptr<char[], PageFree> buffer_;
  uint64_t files_ = 0, bytes_ = 0, newlines_ = 0, errors_ = 0;
};

void relax() {
#if defined(__SSE2__)
  _mm_pause();
#endif
}

// Spins for up to micros microseconds until done() holds, since a futex
// wake-up can cost more than reading a small log; after the first few
// microseconds the spinning thread yields between checks.
template <typename Done>
bool spinUntil(const Done& done, int micros) {
  const Clock::time_point begin = Clock::now();
  const Clock::time_point until = begin + std::chrono::microseconds(micros);
  const Clock::time_point yieldFrom = begin + std::chrono::microseconds(10);
  for (Clock::time_point now = begin; now < until; now = Clock::now()) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      relax();
    }
    if (now > yieldFrom) std::this_thread::yield();
  }
  return done();
}

class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire))
      while (flag_.test(std::memory_order_relaxed))
        relax();
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_;
};

// Paths from the walker to the readers, as an unbuffered hand-off: a path is
// sent only to a reader that is waiting for one, straight into its mailbox,
// and the walker waits while every reader is busy. So the walker is never more
// than one path per reader ahead, the bound the tool must keep.
class Handoff {
 public:
  explicit Handoff(unsigned readers) : boxes_(readers) { idle_.reserve(readers); }

  // Reader r's next path; none once the walk is over.
  std::optional<std::string> receive(unsigned r) {
    Mailbox& box = boxes_[r];
    box.state.store(kWaiting, std::memory_order_relaxed);
    {
      std::lock_guard lock(idleLock_);
      if (closed_) return std::nullopt;
      idle_.push_back(r);
    }
    idleCount_.fetch_add(1, std::memory_order_release);
    idleCount_.notify_one();
    spinUntil([&] { return box.state.load(std::memory_order_acquire) != kWaiting; },
              kReaderSpinMicros);
    for (uint32_t state; (state = box.state.load(std::memory_order_acquire)) == kWaiting;)
      box.state.wait(state, std::memory_order_acquire);
    if (box.state.load(std::memory_order_acquire) == kClosed) return std::nullopt;
    return std::move(box.path);
  }

  void send(std::string path) {
    unsigned r;
    for (;;) {
      if (!spinUntil([&] { return idleCount_.load(std::memory_order_acquire) != 0; },
                     kWalkerSpinMicros))
        idleCount_.wait(0, std::memory_order_acquire);
      std::lock_guard lock(idleLock_);
      if (!idle_.empty()) {
        r = idle_.back();
        idle_.pop_back();
        idleCount_.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
    }
    Mailbox& box = boxes_[r];
    box.path = std::move(path);
    box.state.store(kFull, std::memory_order_release);
    box.state.notify_one();
  }

  void close() {
    std::vector<unsigned> waiting;
    {
      std::lock_guard lock(idleLock_);
      closed_ = true;
      waiting.swap(idle_);
    }
    for (unsigned r : waiting) {
      boxes_[r].state.store(kClosed, std::memory_order_release);
      boxes_[r].state.notify_one();
    }
  }

 private:
  enum : uint32_t { kWaiting, kFull, kClosed };

  // The walker waits while every reader reads, often for longer than a
  // reader waits for the walker: it spins longer.
  static constexpr int kReaderSpinMicros = 50;
  static constexpr int kWalkerSpinMicros = 2000;

  struct alignas(64) Mailbox {
    std::atomic<uint32_t> state{kWaiting};
    std::string path;
  };

  std::vector<Mailbox> boxes_;
  SpinLock idleLock_;
  std::vector<unsigned> idle_;  // readers waiting for a path
  bool closed_ = false;
  std::atomic<uint32_t> idleCount_{0};  // idle_.size(), for waiting without the lock
};

// A bounded buffer between walker and readers, for comparison with the
// hand-off (--queue K).
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  void send(std::string path) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(path));
    ready_.notify_one();
  }

  std::optional<std::string> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::string path = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return path;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

bool endsInLog(std::string_view path) {
  return path.size() >= 4 && path.substr(path.size() - 4) == ".log";
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Reads a directory's names, without "." and "..", closing dirFd.
bool readNames(int dirFd, const std::string& path, std::vector<std::string>& names,
               std::vector<unsigned char>* types) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    std::fprintf(stderr, "floor-probe: open %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(dirFd);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
      if (types != nullptr) types->push_back(entry->d_type);
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    std::fprintf(stderr, "floor-probe: readdirent %s: %s\n", path.c_str(), std::strerror(error));
    return false;
  }
  return true;
}

// The tool's walk. select gets every regular file whose path ends in ".log".
template <typename Select>
bool walkDir(int dirFd, const std::string& path, const Select& select) {
  std::vector<std::string> names;
  const int self = ::dup(dirFd);  // readNames closes dirFd
  if (!readNames(dirFd, path, names, nullptr)) {
    ::close(self);
    return false;
  }
  std::sort(names.begin(), names.end());
  bool ok = true;
  for (const std::string& name : names) {
    const std::string child = join(path, name);
    struct stat info;
    if (::fstatat(self, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      std::fprintf(stderr, "floor-probe: lstat %s: %s\n", child.c_str(), std::strerror(errno));
      ok = false;
      break;
    }
    if (S_ISREG(info.st_mode) && endsInLog(child)) {
      select(child);
    } else if (S_ISDIR(info.st_mode)) {
      const int sub = ::openat(self, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub < 0) {
        std::fprintf(stderr, "floor-probe: open %s: %s\n", child.c_str(), std::strerror(errno));
        ok = false;
        break;
      }
      if (!walkDir(sub, child, select)) {
        ok = false;
        break;
      }
    }
  }
  ::close(self);
  return ok;
}

template <typename Select>
bool walkTree(const std::string& root, const Select& select) {
  struct stat info;
  if (::lstat(root.c_str(), &info) != 0) {
    std::fprintf(stderr, "floor-probe: lstat %s: %s\n", root.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (S_ISREG(info.st_mode) && endsInLog(root)) select(root);
    return true;
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    std::fprintf(stderr, "floor-probe: open %s: %s\n", root.c_str(), std::strerror(errno));
    return false;
  }
  return walkDir(fd, root, select);
}

// The file set without any stat call: d_type from readdir, unsorted. Only
// entries the file system leaves untyped are examined with fstatat.
bool collectByType(int dirFd, const std::string& path, std::vector<std::string>& out) {
  std::vector<std::string> names;
  std::vector<unsigned char> types;
  const int self = ::dup(dirFd);
  if (!readNames(dirFd, path, names, &types)) {
    ::close(self);
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < names.size() && ok; ++i) {
    unsigned char type = types[i];
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (::fstatat(self, names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    const std::string child = join(path, names[i]);
    if (type == DT_REG && endsInLog(child)) {
      out.push_back(child);
    } else if (type == DT_DIR) {
      const int sub =
          ::openat(self, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      ok = sub >= 0 && collectByType(sub, child, out);
    }
  }
  ::close(self);
  return ok;
}

bool readList(const std::string& file, std::vector<std::string>& out) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "floor-probe: open %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  std::string data;
  char chunk[1 << 16];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
    data.append(chunk, got);
  std::fclose(f);
  for (size_t begin = 0, end; (end = data.find('\0', begin)) != std::string::npos; begin = end + 1)
    out.emplace_back(data, begin, end - begin);
  return true;
}

void report(const char* mode, unsigned threads, const Totals& totals, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double mib = static_cast<double>(totals.bytes.load()) / (1024.0 * 1024.0);
  std::printf(
      "mode %s threads %u files %llu bytes %llu newlines %llu errors %llu seconds %.6f MiB/s "
      "%.1f\n",
      mode, threads, static_cast<unsigned long long>(totals.files.load()),
      static_cast<unsigned long long>(totals.bytes.load()),
      static_cast<unsigned long long>(totals.newlines.load()),
      static_cast<unsigned long long>(totals.errors.load()), seconds,
      seconds > 0 ? mib / seconds : 0.0);
}

int runList(const std::string& dir, const std::string& listFile, unsigned threads) {
  std::vector<std::string> files;
  if (!listFile.empty()) {
    if (!readList(listFile, files)) return 1;
  } else {
    struct stat info;
    if (::lstat(dir.c_str(), &info) != 0) {
      std::fprintf(stderr, "floor-probe: lstat %s: %s\n", dir.c_str(), std::strerror(errno));
      return 1;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (S_ISREG(info.st_mode) && endsInLog(dir)) files.push_back(dir);
    } else {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || !collectByType(fd, dir, files)) return 1;
    }
  }
  Totals totals;
  std::atomic<size_t> next{0};
  const Clock::time_point start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        Reader reader(totals);
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();)
          reader.read(files[i]);
      });
  }
  report("list", threads, totals, Clock::now() - start);
  return totals.errors ? 1 : 0;
}

int runWalk(const std::string& dir, unsigned threads, size_t queueCapacity) {
  Totals totals;
  Handoff handoff(threads);
  BoundedQueue queue(std::max<size_t>(queueCapacity, 1));
  const bool buffered = queueCapacity > 0;
  bool walked = false;
  const Clock::time_point start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        Reader reader(totals);
        for (;;) {
          std::optional<std::string> path = buffered ? queue.receive() : handoff.receive(t);
          if (!path) break;
          reader.read(*path);
        }
      });
    walked = walkTree(dir, [&](const std::string& path) {
      if (buffered)
        queue.send(path);
      else
        handoff.send(path);
    });
    queue.close();
    handoff.close();
  }
  report("walk", threads, totals, Clock::now() - start);
  return walked && !totals.errors ? 0 : 1;
}

int makeList(const std::string& listFile, const std::string& dir) {
  FILE* f = std::fopen(listFile.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "floor-probe: open %s: %s\n", listFile.c_str(), std::strerror(errno));
    return 1;
  }
  size_t count = 0;
  const bool walked = walkTree(dir, [&](const std::string& path) {
    std::fwrite(path.data(), 1, path.size(), f);
    std::fputc('\0', f);
    ++count;
  });
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "floor-probe: write %s: %s\n", listFile.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("mode make-list files %zu list %s\n", count, listFile.c_str());
  return walked ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: floor-probe --list [-j N] [--files LIST] DIR\n"
               "       floor-probe --walk [-j N] [--queue K] DIR\n"
               "       floor-probe --make-list LIST DIR\n");
  return 2;
}

bool parseCount(const char* text, unsigned long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, dir, listFile;
  unsigned long threads = 10, queue = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--list" || arg == "--walk") {
      mode = arg.substr(2);
    } else if (arg == "--make-list" && hasValue) {
      mode = "make-list";
      listFile = argv[++i];
    } else if ((arg == "-j" || arg == "--threads") && hasValue) {
      if (!parseCount(argv[++i], threads) || threads == 0) return usage();
    } else if (arg == "--queue" && hasValue) {
      if (!parseCount(argv[++i], queue)) return usage();
    } else if (arg == "--files" && hasValue) {
      listFile = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
      dir = arg;
    } else {
      return usage();
    }
  }
  const auto n = static_cast<unsigned>(threads);
  if (mode == "list" && (!dir.empty() || !listFile.empty())) return runList(dir, listFile, n);
  if (mode == "walk" && !dir.empty()) return runWalk(dir, n, queue);
  if (mode == "make-list" && !dir.empty()) return makeList(listFile, dir);
  return usage();
}
