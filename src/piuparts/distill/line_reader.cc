#include "piuparts/distill/line_reader.h"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "piuparts/distill/line_scan.h"
#include "piuparts/distill/prefix.h"
#include "piuparts/text/trim.h"
#include "sys/fd.h"

namespace piuparts {

namespace {

// The common cases first: most lines start with a digit or two blanks.
size_t spaceAt(const char* p, size_t available) {
  const auto b = static_cast<unsigned char>(*p);
  if (b == ' ' || b == '\t') return 1;
  if (b < 0xC2) return (b >= '\v' && b <= '\r') ? 1 : 0;
  return leadingSpace(std::string_view(p, available));
}

}  // namespace

LineReader::LineReader(size_t chunkSize) : chunkSize_(std::max<size_t>(chunkSize, 64)) {}

sys::Error LineReader::readLines(int fd, std::string_view path, const Candidate& candidate,
                                 size_t knownSize) {
  // The slack lets the scan read whole blocks.
  if (!buffer_) {
    constexpr size_t kPage = 4096;
    const size_t size = (kCarryRoom + chunkSize_ + kScanSlack + kPage - 1) / kPage * kPage;
    buffer_.reset(static_cast<char*>(std::aligned_alloc(kPage, size)));
    if (!buffer_) return sys::Error::fromErrno("read", path, ENOMEM);
  }
  phase_ = Phase::kLeading;
  lineLength_ = 0;
  lineNumber_ = 1;
  line_.clear();

  size_t carried = 0;
  size_t total = 0;
  for (bool ended = false;;) {
    const long n = ended ? 0 : sys::readRetrying(fd, readPlace(), chunkSize_);
    if (n <= 0) {
      const int readErrno = n < 0 ? errno : 0;
      // The last line, without "\n". Undecided bytes never make a candidate:
      // they are fewer than the prefix.
      if (lineLength_ + carried >= kLineCap) return tooLong(path);
      if (phase_ == Phase::kCandidate) candidate(line_);
      line_.clear();
      if (readErrno != 0) return sys::Error::fromErrno("read", path, readErrno);
      return {};
    }
    carried = scan(readPlace() - carried, carried + static_cast<size_t>(n), candidate);
    if (carried == kLineTooLong) return tooLong(path);
    total += static_cast<size_t>(n);
    ended = static_cast<size_t>(n) < chunkSize_ && total >= knownSize;
  }
}

size_t LineReader::scan(char* data, size_t end, const Candidate& candidate) {
  size_t pos = 0;
  // Undecided bytes move to just before the next read's place.
  const auto carry = [this, data, end](size_t from) {
    std::memmove(readPlace() - (end - from), data + from, end - from);
    return end - from;
  };
  while (pos < end) {
    if (phase_ == Phase::kLeading) {
      // Most lines begin with a time offset: no white space, no prefix.
      if (plainStart(static_cast<unsigned char>(data[pos]))) {
        phase_ = Phase::kOrdinary;
        continue;
      }
      size_t q = pos;
      bool split = false;  // a character that may be white space is cut by the chunk's end
      while (q < end && data[q] != '\n') {
        const size_t width = spaceAt(data + q, end - q);
        if (width == 0) break;
        if (width == kNeedMore) {
          split = true;
          break;
        }
        q += width;
      }
      lineLength_ += q - pos;
      if (lineLength_ >= kLineCap) return kLineTooLong;
      pos = q;
      if (q == end) break;
      if (split) return carry(q);
      if (data[q] == '\n') {
        endLine();
        ++pos;
        continue;
      }
      const size_t available = std::min(end - q, kAlternativesPrefix.size());
      if (data[q] != kAlternativesPrefix[0] ||
          std::memcmp(data + q, kAlternativesPrefix.data(), available) != 0) {
        phase_ = Phase::kOrdinary;
      } else if (available < kAlternativesPrefix.size()) {
        return carry(q);
      } else {
        phase_ = Phase::kCandidate;
      }
      continue;
    }

    if (phase_ == Phase::kOrdinary) {
      pos = skipOrdinary(data, pos, end);
      if (pos == kLineTooLong) return kLineTooLong;
      continue;
    }

    const auto* newline = static_cast<const char*>(std::memchr(data + pos, '\n', end - pos));
    const size_t segmentEnd = newline ? static_cast<size_t>(newline - data) : end;
    const size_t segment = segmentEnd - pos;
    if (lineLength_ + segment >= kLineCap) return kLineTooLong;
    lineLength_ += segment;
    if (phase_ == Phase::kCandidate) appendToLine(data + pos, segment);
    pos = segmentEnd;
    if (newline) {
      if (phase_ == Phase::kCandidate) candidate(line_);
      endLine();
      ++pos;
    }
  }
  return 0;
}

size_t LineReader::skipOrdinary(const char* data, size_t pos, size_t end) {
  LineScan scan{lineLength_, lineNumber_, false};
  const size_t stop = skipOrdinaryLines(data, pos, end, kLineCap, scan);
  lineNumber_ = scan.lineNumber;
  lineLength_ = scan.lineLength;
  if (scan.lookCloser) phase_ = Phase::kLeading;
  return stop;
}

void LineReader::appendToLine(const char* data, size_t size) {
  const size_t needed = line_.size() + size;
  if (needed > line_.capacity()) {
    // Grow by doubling from 4 KiB, never past the cap.
    size_t capacity = std::max<size_t>(line_.capacity(), 4096);
    while (capacity < needed)
      capacity *= 2;
    line_.reserve(std::min(capacity, kLineCap));
  }
  line_.append(data, size);
}

void LineReader::endLine() {
  if (phase_ == Phase::kCandidate) line_.clear();
  phase_ = Phase::kLeading;
  lineLength_ = 0;
  ++lineNumber_;
}

sys::Error LineReader::tooLong(std::string_view path) const {
  return sys::Error::failure("read " + std::string(path) + ": line " + std::to_string(lineNumber_) +
                             " is too long (more than " + std::to_string(kLineCap - 1) + " bytes)");
}

}  // namespace piuparts
