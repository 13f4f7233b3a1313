#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "piuparts/distill/line_scan.h"
#include "sys/error.h"

namespace piuparts {

// Reads a log file line by line and hands on only the lines that may be
// alternatives lines: those that, after leading white space, begin with
// kAlternativesPrefix. Other lines are never held whole; only their length is
// kept, for the limit. One reader serves one thread and is reused from file to
// file, so that reading allocates nothing per file or line. It reads into its
// buffer rather than map each file: every map and unmap waits for the
// address space's lock, which the readers share, and every unmap interrupts
// the processors of the other readers to flush their address caches.
class LineReader {
 public:
  // A line must be shorter than this, counting a "\r" before its "\n".
  static constexpr size_t kLineCap = size_t{5} * 1024 * 1024;
  static constexpr size_t kDefaultChunk = size_t{256} * 1024;
  // Chunks are at most this long, so that a chunk with the bytes carried
  // before it is shorter than the cap, as the scan requires.
  static constexpr size_t kMaxChunk = size_t{4} * 1024 * 1024;

  using Candidate = std::function<void(std::string_view line)>;

  // Reads in chunks of chunkSize bytes, raised to 64 or lowered to kMaxChunk.
  explicit LineReader(size_t chunkSize = kDefaultChunk);

  // Reads fd until read returns 0: a short read is not the end, for a file
  // may be longer than its size said (a log being written, file systems
  // whose sizes lie). Lines end at "\n"; a last line without one counts.
  // candidate gets each possible alternatives line from its first non-blank
  // byte to its end, without the "\n". Stops at the first line that is too
  // long or at a read error, after handing on what came before; on a read
  // error the text read before it is treated as a last line. Errors name path.
  sys::Error readLines(int fd, std::string_view path, const Candidate& candidate);

 private:
  enum class Phase { kLeading, kOrdinary, kCandidate };

  struct Scanned {
    size_t carried;  // undecided bytes at the end, moved to just before the next read's place
    bool lineTooLong;
  };
  // Scans data[0, end).
  Scanned scan(char* data, size_t end, const Candidate& candidate);
  // Skips ordinary lines from pos, up to a line that needs a closer look.
  Skipped skipOrdinary(const char* data, size_t pos, size_t end);
  void appendToLine(const char* data, size_t size);
  void endLine();
  sys::Error tooLong(std::string_view path) const;

  // Undecided bytes are carried before the place of the next read, so that
  // every read fills a cache-line-aligned place: on some processors the
  // kernel's copy into a place past a line's start takes several times as
  // long.
  static constexpr size_t kCarryRoom = 64;  // > the prefix plus a partial character
  static_assert(kCarryRoom + kMaxChunk < kLineCap);
  char* readPlace() const { return buffer_.get() + kCarryRoom; }

  // Page-aligned; from the C library's allocator, whose failure leaves the
  // reader to wait for memory rather than end the run.
  struct FreeBuffer {
    void operator()(char* p) const;
  };

  size_t chunkSize_;
  std::unique_ptr<char[], FreeBuffer> buffer_;  // allocated on first use
  std::string line_;                            // the current candidate line
  Phase phase_ = Phase::kLeading;
  size_t lineLength_ = 0;  // bytes of the current line scanned so far
  unsigned long lineNumber_ = 1;
};

}  // namespace piuparts
