#pragma once

#include <cstddef>

#include "piuparts/distill/distill_line.h"

namespace piuparts {

// The scan of ordinary lines, the reader's hot path: it finds line ends and
// the places where the alternatives prefix may begin, a 64-byte block at a
// time, with the widest vector instructions the processor has.

// Whether a line starting with b is surely no alternatives line: b is
// neither white space (nor the start of a multi-byte character that may be)
// nor the prefix's first letter. Most lines begin with a time offset.
inline bool plainStart(unsigned char b) {
  return b > ' ' && b < 0x80 && b != static_cast<unsigned char>(kAlternativesPrefix[0]);
}

// Bytes the scan may read past the end of the data.
inline constexpr size_t kScanSlack = 64 + kAlternativesPrefix.size();

struct LineScan {
  size_t lineLength;         // bytes of the current line before the scan's position
  unsigned long lineNumber;  // of the current line
};

// Where a skip stopped, and why.
struct Skipped {
  enum class Stop {
    kEnd,          // at end: scan.lineLength holds the bytes of the unfinished last line
    kLookCloser,   // at the start of a line that may be an alternatives line
    kLineTooLong,  // a line reached the cap
  };
  size_t at;
  Stop stop;
};

// Skips lines in data[from, end), where a line known to be ordinary is in
// progress at `from`, and counts them. Stops at the start of the first later
// line that may be an alternatives line: one in which the prefix may begin,
// or the last line in the data when it begins with white space or the
// prefix's first letter, or right at end when a line begins there. A line
// that reaches cap bytes, counting scan.lineLength for the one in progress,
// stops it too.
//
// The range must be shorter than cap (end - from < cap): then only the line
// in progress and the last one can reach it, and only they are measured. A
// longer line is measured across calls, through scan.lineLength. data must be
// readable for kScanSlack bytes past end.
Skipped skipOrdinaryLines(const char* data, size_t from, size_t end, size_t cap, LineScan& scan);

// The builds of the scan, all giving the same results; skipOrdinaryLines uses
// the fastest this processor runs. Named so that tests can compare them.
enum class ScanBuild { kPortable, kSse2, kAvx2 };
bool canRun(ScanBuild build);
Skipped skipOrdinaryLinesWith(ScanBuild build, const char* data, size_t from, size_t end,
                              size_t cap, LineScan& scan);

}  // namespace piuparts
