#include "piuparts/distill/line_reader.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "piuparts/text/trim.h"
#include "sys/fd.h"
#include "sys/retry.h"

namespace piuparts {

namespace {

// How long a reader waits for the address space its buffer needs.
constexpr std::chrono::seconds kMemoryPatience(1);

// The common cases first: most lines start with a digit or two blanks.
LeadingSpace spaceAt(const char* p, size_t available) {
  const auto b = static_cast<unsigned char>(*p);
  if (b == ' ' || b == '\t') return {1, false};
  if (b < 0xC2) return {(b >= '\v' && b <= '\r') ? size_t{1} : 0, false};
  return leadingSpace(std::string_view(p, available));
}

}  // namespace

void LineReader::FreeBuffer::operator()(char* p) const {
  std::free(p);
}

LineReader::LineReader(size_t chunkSize)
    : chunkSize_(std::clamp<size_t>(chunkSize, 64, kMaxChunk)) {}

sys::Error LineReader::readLines(int fd, std::string_view path, const Candidate& candidate) {
  // The slack lets the scan read whole blocks.
  if (!buffer_) {
    constexpr size_t kPage = 4096;
    const size_t size = (kCarryRoom + chunkSize_ + kScanSlack + kPage - 1) / kPage * kPage;
    void* allocated = nullptr;
    // Under a limit on address space, a thread the C library gives a heap of
    // its own reserves twice the heap's most for a moment: that moment passes.
    static_cast<void>(sys::retryWithPauses(kMemoryPatience, [&] {
      allocated = std::aligned_alloc(kPage, size);
      return allocated != nullptr;
    }));
    if (allocated == nullptr) return sys::Error::fromErrno("read", path, ENOMEM);
    buffer_.reset(static_cast<char*>(allocated));
  }
  phase_ = Phase::kLeading;
  lineLength_ = 0;
  lineNumber_ = 1;
  line_.clear();

  size_t carried = 0;
  for (;;) {
    const long n = sys::readRetrying(fd, readPlace(), chunkSize_);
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
    const Scanned scanned =
        scan(readPlace() - carried, carried + static_cast<size_t>(n), candidate);
    if (scanned.lineTooLong) return tooLong(path);
    carried = scanned.carried;
  }
}

LineReader::Scanned LineReader::scan(char* data, size_t end, const Candidate& candidate) {
  size_t pos = 0;
  // Undecided bytes move to just before the next read's place.
  const auto carry = [this, data, end](size_t from) {
    std::memmove(readPlace() - (end - from), data + from, end - from);
    return Scanned{end - from, false};
  };
  constexpr Scanned kTooLong{0, true};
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
        const LeadingSpace space = spaceAt(data + q, end - q);
        if (space.cut) {
          split = true;
          break;
        }
        if (space.width == 0) break;
        q += space.width;
      }
      lineLength_ += q - pos;
      if (lineLength_ >= kLineCap) return kTooLong;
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
      const Skipped skipped = skipOrdinary(data, pos, end);
      if (skipped.stop == Skipped::Stop::kLineTooLong) return kTooLong;
      pos = skipped.at;
      continue;
    }

    // A candidate line, held whole.
    const auto* newline = static_cast<const char*>(std::memchr(data + pos, '\n', end - pos));
    const size_t segmentEnd = newline ? static_cast<size_t>(newline - data) : end;
    const size_t segment = segmentEnd - pos;
    if (lineLength_ + segment >= kLineCap) return kTooLong;
    lineLength_ += segment;
    appendToLine(data + pos, segment);
    pos = segmentEnd;
    if (newline) {
      candidate(line_);
      endLine();
      ++pos;
    }
  }
  return {0, false};
}

Skipped LineReader::skipOrdinary(const char* data, size_t pos, size_t end) {
  LineScan scan{lineLength_, lineNumber_};
  const Skipped skipped = skipOrdinaryLines(data, pos, end, kLineCap, scan);
  lineNumber_ = scan.lineNumber;
  lineLength_ = scan.lineLength;
  if (skipped.stop == Skipped::Stop::kLookCloser) phase_ = Phase::kLeading;
  return skipped;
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
