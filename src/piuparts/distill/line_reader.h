#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace piuparts {

// Reads a log file line by line and hands on only the lines that may be
// alternatives lines: those that, after leading white space, begin with
// kAlternativesPrefix. Other lines are never held whole; only their length is
// kept, for the limit. One reader serves one thread and is reused from file to
// file, so that reading allocates nothing per file or line.
class LineReader {
 public:
  // A line must be shorter than this, counting a "\r" before its "\n".
  static constexpr size_t kLineCap = size_t{5} * 1024 * 1024;
  static constexpr size_t kDefaultChunk = size_t{256} * 1024;

  using Candidate = std::function<void(std::string_view line)>;

  explicit LineReader(size_t chunkSize = kDefaultChunk);

  // Reads fd to its end. Lines end at "\n"; a last line without one counts.
  // candidate gets each possible alternatives line from its first non-blank
  // byte to its end, without the "\n". Stops at the first line that is too
  // long or at a read error, after handing on what came before; on a read
  // error the text read before it is treated as a last line. Errors name path.
  //
  // knownSize, the file's size when it was opened, spares the read that
  // would only find the end: a read that comes up short having reached it
  // ends the file. Most logs fit one read, so that halves the reads.
  static constexpr size_t kSizeUnknown = static_cast<size_t>(-1);
  sys::Error readLines(int fd, std::string_view path, const Candidate& candidate,
                       size_t knownSize = kSizeUnknown);

 private:
  enum class Phase { kLeading, kOrdinary, kCandidate };

  // Scans data[0, end). Returns the number of undecided bytes at the end,
  // moved to just before the next read's place, or kLineTooLong.
  size_t scan(char* data, size_t end, const Candidate& candidate);
  // Skips ordinary lines from pos; returns where a line starts that needs a
  // closer look, or end, or kLineTooLong.
  size_t skipOrdinary(const char* data, size_t pos, size_t end);
  void appendToLine(const char* data, size_t size);
  void endLine();
  sys::Error tooLong(std::string_view path) const;

  // Undecided bytes are carried before the place of the next read, so that
  // every read fills a cache-line-aligned place: the kernel's copy into one
  // 16 bytes past a line took three times as long here (2.8 s against
  // 1.0 s of system time for a 3 GiB tree, one reader).
  static constexpr size_t kCarryRoom = 64;  // > the prefix plus a partial character
  char* readPlace() const { return buffer_.get() + kCarryRoom; }

  struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
  };

  size_t chunkSize_;
  std::unique_ptr<char[], FreeBuffer> buffer_;  // page-aligned, allocated on first use
  std::string line_;                            // the current candidate line
  Phase phase_ = Phase::kLeading;
  size_t lineLength_ = 0;  // bytes of the current line scanned so far
  unsigned long lineNumber_ = 1;
};

}  // namespace piuparts
