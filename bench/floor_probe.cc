// floor-probe: how fast can the log files of a tree be read at all?
//
// It reads files in 256 KiB chunks, one buffer per thread, and counts "\n"
// bytes and nothing else: the least work any line-oriented reader must do.
//
//   floor-probe --list DIR [-j N]
//       The read floor. The set of files is known before the clock starts:
//       collected from DIR with readdir's d_type, unsorted, no stat call
//       (untimed, but in the process's time). Timed: N threads taking files
//       from a shared index.
//   floor-probe --walk DIR [-j N]
//       The walk floor. Timed: the main thread walks DIR the way
//       distill-alternatives must (every directory read whole, names sorted
//       in byte order, every entry examined with fstatat(AT_SYMLINK_NOFOLLOW),
//       depth first; regular files whose path ends in ".log" selected) and
//       hands each path to N reader threads as it finds it, unbuffered: a
//       send waits until a reader takes it.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t kChunk = 256 * 1024;

// The newlines in p[0, n).
size_t countNewlines(const char* p, size_t n) {
  size_t count = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  while (n >= 16) {
    // Byte lanes count up to 255 matches before they are summed.
    size_t blocks = std::min<size_t>(n / 16, 255);
    __m128i acc = _mm_setzero_si128();
    for (size_t i = 0; i < blocks; ++i, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, newline));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    n -= blocks * 16;
  }
#endif
  for (size_t i = 0; i < n; ++i)
    count += p[i] == '\n';
  return count;
}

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

bool endsInLog(std::string_view path) {
  return path.size() >= 4 && path.substr(path.size() - 4) == ".log";
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Reads a directory's names, without "." and "..", closing dirFd.
bool readNames(int dirFd, const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    std::fprintf(stderr, "floor-probe: open %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(dirFd);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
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
  if (!readNames(dirFd, path, names)) {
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

// The regular files ending in ".log" below dir by d_type, unsorted; only
// entries the file system leaves untyped are examined.
bool collectByType(const std::string& dir, std::vector<std::string>& out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
  if (stream == nullptr) {
    std::fprintf(stderr, "floor-probe: open %s: %s\n", dir.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::vector<std::string> subdirectories;
  // A floor that silently read fewer files would be no floor.
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        std::fprintf(stderr, "floor-probe: readdir %s: %s\n", dir.c_str(), std::strerror(errno));
        ok = false;
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = join(dir, std::string(name));
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        std::fprintf(stderr, "floor-probe: lstat %s: %s\n", child.c_str(), std::strerror(errno));
        ok = false;
        break;
      }
      type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG && endsInLog(child)) {
      out.push_back(child);
    } else if (type == DT_DIR) {
      subdirectories.push_back(child);
    }
  }
  ::closedir(stream);
  if (!ok) return false;
  for (const std::string& sub : subdirectories) {
    if (!collectByType(sub, out)) return false;
  }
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

int runList(const std::string& dir, unsigned threads) {
  std::vector<std::string> files;
  if (!collectByType(dir, files)) return 1;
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

int runWalk(const std::string& dir, unsigned threads) {
  Totals totals;
  Handoff handoff(threads);
  bool walked = false;
  const Clock::time_point start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        Reader reader(totals);
        for (;;) {
          std::optional<std::string> path = handoff.receive(t);
          if (!path) break;
          reader.read(*path);
        }
      });
    walked = walkTree(dir, [&](const std::string& path) { handoff.send(path); });
    handoff.close();
  }
  report("walk", threads, totals, Clock::now() - start);
  return walked && !totals.errors ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: floor-probe --list DIR [-j N]\n"
               "       floor-probe --walk DIR [-j N]\n");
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
  std::string mode, dir;
  unsigned long threads = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if ((arg == "--list" || arg == "--walk") && hasValue && mode.empty()) {
      mode = arg.substr(2);
      dir = argv[++i];
    } else if (arg == "-j" && hasValue) {
      if (!parseCount(argv[++i], threads) || threads == 0) return usage();
    } else {
      return usage();
    }
  }
  const auto n = static_cast<unsigned>(threads);
  if (mode == "list") return runList(dir, n);
  if (mode == "walk") return runWalk(dir, n);
  return usage();
}
