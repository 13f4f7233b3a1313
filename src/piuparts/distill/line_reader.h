#pragma once

#include <cstddef>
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
  static constexpr size_t kLineCap = 5 * 1024 * 1024;
  static constexpr size_t kDefaultChunk = 256 * 1024;

  using Candidate = std::function<void(std::string_view line)>;

  explicit LineReader(size_t chunkSize = kDefaultChunk);

  // Reads fd to its end. Lines end at "\n"; a last line without one counts.
  // candidate gets each possible alternatives line from its first non-blank
  // byte to its end, without the "\n". Stops at the first line that is too
  // long or at a read error, after handing on what came before; on a read
  // error the text read before it is treated as a last line. Errors name path.
  sys::Error readLines(int fd, std::string_view path, const Candidate& candidate);

 private:
  enum class Phase { kLeading, kOrdinary, kCandidate };

  // Scans buffer_[0, end). Returns the number of undecided bytes at the end,
  // moved to the front of the buffer, or kLineTooLong.
  size_t scan(size_t end, const Candidate& candidate);
  // Skips ordinary lines from pos; returns where a line starts that needs a
  // closer look, or end, or kLineTooLong.
  size_t skipOrdinary(size_t pos, size_t end);
  void appendToLine(const char* data, size_t size);
  void endLine();
  sys::Error tooLong(std::string_view path) const;

  static constexpr size_t kCarryRoom = 32;  // > the prefix plus a partial character

  size_t chunkSize_;
  std::unique_ptr<char[]> buffer_;  // allocated on first use
  std::string line_;                // the current candidate line
  Phase phase_ = Phase::kLeading;
  size_t lineLength_ = 0;  // bytes of the current line scanned so far
  unsigned long lineNumber_ = 1;
};

}  // namespace piuparts
