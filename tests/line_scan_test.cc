#include "piuparts/distill/line_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using piuparts::canRun;
using piuparts::kAlternativesPrefix;
using piuparts::kScanSlack;
using piuparts::LineScan;
using piuparts::ScanBuild;
using piuparts::skipOrdinaryLinesWith;
using piuparts::Skipped;
using Stop = Skipped::Stop;

constexpr size_t kNoCap = static_cast<size_t>(-2);

struct Result {
  Skipped skipped;
  LineScan scan;
  bool operator==(const Result& o) const {
    return skipped.at == o.skipped.at && skipped.stop == o.skipped.stop &&
           scan.lineLength == o.scan.lineLength && scan.lineNumber == o.scan.lineNumber;
  }
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "{at " << r.skipped.at << ", stop " << static_cast<int>(r.skipped.stop)
            << ", length " << r.scan.lineLength << ", line " << r.scan.lineNumber << "}";
}

// The scan reads past the end: give it garbage there that looks like
// newlines and prefixes, which it must ignore.
struct Buffer {
  explicit Buffer(std::string_view text) : bytes(text) {
    const std::string junk = "\nLOG-ALTERNATIVES: \n";
    while (bytes.size() < text.size() + kScanSlack)
      bytes += junk;
  }
  std::string bytes;
};

Result scanWith(ScanBuild build, const Buffer& buffer, size_t from, size_t end, size_t cap,
                size_t lineLength) {
  Result r{{}, {lineLength, 7}};
  r.skipped = skipOrdinaryLinesWith(build, buffer.bytes.data(), from, end, cap, r.scan);
  return r;
}

std::vector<ScanBuild> builds() {
  std::vector<ScanBuild> all;
  for (const ScanBuild b : {ScanBuild::kPortable, ScanBuild::kSse2, ScanBuild::kAvx2})
    if (canRun(b)) all.push_back(b);
  return all;
}

// Pieces that land newlines and prefix bytes on every lane of a block.
std::string randomText(std::mt19937& rng, size_t pieces) {
  static const char* const kPieces[] = {"\n",
                                        "LOG-ALTERNATIVES: ",
                                        "  LOG-ALTERNATIVES: x\n",
                                        "L",
                                        "-",
                                        ":",
                                        " ",
                                        "0m1.2s D",
                                        "\xc2\xa0",
                                        "LOG-ALTERNATIVES:",
                                        "LxX-xxxxxxxxxxxx: ",
                                        "\t",
                                        "abcdefghijklmnopqrstuvwxyz0123456789"};
  std::string s;
  for (size_t i = 0; i < pieces; ++i)
    s += kPieces[rng() % std::size(kPieces)];
  return s;
}

size_t countNewlines(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Whether the line that begins at `start` begins with the prefix after blanks.
bool alternativesLineAt(std::string_view text, size_t start) {
  size_t i = start;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  return text.substr(i).starts_with(kAlternativesPrefix);
}

TEST(LineScan, EveryBuildGivesTheSameResult) {
  std::mt19937 rng(1);
  const std::vector<ScanBuild> all = builds();
  for (int round = 0; round < 20000; ++round) {
    const std::string text = randomText(rng, 1 + rng() % 60);
    const Buffer buffer(text);
    const size_t from = rng() % (text.size() + 1);
    const size_t cap = rng() % 3 == 0 ? 64 + rng() % 200 : kNoCap;
    // The range is shorter than the cap, as the scan requires.
    const size_t end = from + rng() % std::min(text.size() - from + 1, cap);
    const size_t lineLength = rng() % 4 == 0 ? rng() % 50 : 0;
    const Result reference = scanWith(ScanBuild::kPortable, buffer, from, end, cap, lineLength);
    for (const ScanBuild build : all) {
      ASSERT_EQ(scanWith(build, buffer, from, end, cap, lineLength), reference)
          << "build " << static_cast<int>(build) << " on "
          << ::testing::PrintToString(text.substr(from, end - from)) << " cap " << cap;
    }
  }
}

TEST(LineScan, StopsAtEveryAlternativesLineAndCountsTheLinesBefore) {
  std::mt19937 rng(2);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = randomText(rng, 1 + rng() % 40);
    const Buffer buffer(text);
    const size_t from = rng() % (text.size() + 1);
    for (const ScanBuild build : builds()) {
      const Result r = scanWith(build, buffer, from, text.size(), kNoCap, 3);
      const std::string where = ::testing::PrintToString(text.substr(from));
      ASSERT_NE(r.skipped.stop, Stop::kLineTooLong) << where;
      const size_t stop = r.skipped.at;
      ASSERT_GE(stop, from) << where;
      ASSERT_LE(stop, text.size()) << where;
      EXPECT_EQ(r.scan.lineNumber, 7 + countNewlines(text.substr(from, stop - from))) << where;
      // No alternatives line is skipped: lines begun after from and before the stop are not.
      for (size_t i = from; i + 1 < stop; ++i) {
        if (text[i] == '\n') {
          ASSERT_FALSE(alternativesLineAt(text, i + 1)) << where << " at " << i;
        }
      }
      if (r.skipped.stop == Stop::kLookCloser) {
        EXPECT_GT(stop, from) << where;
        EXPECT_EQ(text[stop - 1], '\n') << where;
        EXPECT_EQ(r.scan.lineLength, 0u) << where;
      } else {
        ASSERT_EQ(stop, text.size()) << where;
        const size_t lastEnd = text.rfind('\n', text.size() - 1);
        if (lastEnd == std::string::npos || lastEnd < from) {
          EXPECT_EQ(r.scan.lineLength, 3 + text.size() - from) << where;
        } else {
          EXPECT_EQ(r.scan.lineLength, text.size() - lastEnd - 1) << where;
          EXPECT_TRUE(piuparts::plainStart(static_cast<unsigned char>(text[lastEnd + 1]))) << where;
        }
      }
    }
  }
}

// Chunk-sized texts where prefixes are rare, so that the scan runs through
// many whole blocks at a stretch: runs of newlines long enough to overflow a
// byte counter that is not summed in time, and the one prefix anywhere.
TEST(LineScan, LongOrdinaryStretchesGiveTheSameResultInEveryBuild) {
  std::mt19937 rng(3);
  const std::vector<ScanBuild> all = builds();
  static const char* const kStretches[] = {"0m12.3s DEBUG: Starting command: ['dpkg', '--purge']\n",
                                           "\n", "  dump line\n", "abcdefgh"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t size = 1 + rng() % (size_t{300} * 1024);
    while (text.size() < size) {
      const char* piece = kStretches[rng() % std::size(kStretches)];
      text.append(rng() % 3 == 0 ? static_cast<size_t>(rng() % 20000) : 0, '\n');
      for (int k = 1 + static_cast<int>(rng() % 400); k > 0; --k)
        text += piece;
    }
    if (rng() % 2 == 0) {
      const size_t at = rng() % text.size();
      text.insert(at, rng() % 2 == 0 ? "\nLOG-ALTERNATIVES: x\n" : "LxX-xxxxxxxxxxxx: ");
    }
    const Buffer buffer(text);
    const size_t from = rng() % 4 == 0 ? rng() % text.size() : 0;
    const size_t end = rng() % 4 == 0 ? from + rng() % (text.size() - from + 1) : text.size();
    const size_t cap = rng() % 3 == 0 ? size_t{512} * 1024 : kNoCap;
    const Result reference = scanWith(ScanBuild::kPortable, buffer, from, end, cap, 0);
    for (const ScanBuild build : all) {
      ASSERT_EQ(scanWith(build, buffer, from, end, cap, 0), reference)
          << "build " << static_cast<int>(build) << ", round " << round << ", size " << text.size();
    }
  }
}

// Scans text as the reader does: in ranges of at most `range` bytes, each
// shorter than cap, with the length of the line in progress carried from one
// to the next. text holds only ordinary lines, of "x" and the like, and empty
// ones, which the reader passes over between ranges.
struct Ranged {
  bool tooLong;
  unsigned long lineNumber;  // of the line that reached the cap, or past the last
};

Ranged scanInRanges(ScanBuild build, const std::string& text, size_t lineLength, size_t cap,
                    size_t range) {
  const Buffer buffer(text);
  LineScan scan{lineLength, 1};
  size_t pos = 0;
  while (pos < text.size()) {
    if (scan.lineLength == 0 && text[pos] == '\n') {
      ++scan.lineNumber;
      ++pos;
      continue;
    }
    const size_t end = std::min(text.size(), pos + range);
    const Skipped skipped = skipOrdinaryLinesWith(build, buffer.bytes.data(), pos, end, cap, scan);
    if (skipped.stop == Stop::kLineTooLong) return {true, scan.lineNumber};
    pos = skipped.at;
  }
  return {scan.lineLength >= cap, scan.lineNumber};
}

TEST(LineScan, CapCountsTheLineInProgressAndEveryLineAfter) {
  struct Case {
    const char* name;
    std::string text;
    size_t lineLength;  // of the line in progress, before the text
    size_t cap;
    bool tooLong;
    unsigned long lines;  // newlines before the line that reaches the cap, or in all
  };
  const std::string blockAndMore(100, 'x');
  const Case cases[] = {
      {"line in progress ends one short", std::string(9, 'x') + "\nok\n", 90, 100, false, 2},
      {"line in progress ends at the cap", std::string(10, 'x') + "\nok\n", 90, 100, true, 0},
      {"unfinished line reaches the cap", std::string(100, 'x'), 0, 100, true, 0},
      {"unfinished line one short", std::string(99, 'x'), 0, 100, false, 0},
      {"later line across blocks", "a\n" + blockAndMore + "\n", 0, 100, true, 1},
      {"later line across blocks fits", "a\n" + blockAndMore + "\n", 0, 101, false, 2},
      {"third line of a block reaches the cap", "a\nbb\n" + std::string(70, 'c') + "\n", 0, 70,
       true, 2},
      {"third line of a block fits", "a\nbb\n" + std::string(70, 'c') + "\n", 0, 71, false, 3},
      {"a line across many ranges reaches the cap", "a\n" + std::string(1000, 'x') + "\nb\n", 0,
       1000, true, 1},
      {"a line across many ranges fits", "a\n" + std::string(999, 'x') + "\nb\n", 0, 1000, false,
       3},
  };
  for (const Case& c : cases) {
    for (const ScanBuild build : builds()) {
      for (const size_t range : {c.cap - 1, size_t{64}, size_t{7}, size_t{1}}) {
        SCOPED_TRACE(std::string(c.name) + ", build " + std::to_string(static_cast<int>(build)) +
                     ", ranges of " + std::to_string(range));
        const Ranged r = scanInRanges(build, c.text, c.lineLength, c.cap, range);
        EXPECT_EQ(r.tooLong, c.tooLong);
        EXPECT_EQ(r.lineNumber, 1 + c.lines);
      }
    }
  }
}

// Lines of every length about the cap, each of them cut by ranges anywhere:
// the cap holds for a line however many ranges it spans.
TEST(LineScan, CapHoldsForLinesAcrossRangesCutAnywhere) {
  std::mt19937 rng(4);
  const std::vector<ScanBuild> all = builds();
  for (int round = 0; round < 3000; ++round) {
    const size_t cap = 64 + rng() % 300;
    const size_t lineLength = rng() % 4 == 0 ? 1 + rng() % cap : 0;
    std::string text;
    // The model: the first line, counting the one in progress, to reach the cap.
    bool tooLong = false;
    unsigned long lineNumber = 1;
    size_t length = lineLength;
    for (int lines = 1 + static_cast<int>(rng() % 6); lines > 0; --lines) {
      const size_t n = rng() % 2 == 0 ? rng() % 20 : cap - 3 + rng() % 5 + (rng() % 8 == 0) * cap;
      text.append(n, 'x');
      length += n;
      if (!tooLong && length >= cap) tooLong = true;
      if (lines > 1 || rng() % 2 == 0) {
        text += '\n';
        if (!tooLong) ++lineNumber;
        length = 0;
      }
    }
    const size_t range = 1 + rng() % (cap - 1);
    for (const ScanBuild build : all) {
      const Ranged r = scanInRanges(build, text, lineLength, cap, range);
      ASSERT_EQ(r.tooLong, tooLong) << "build " << static_cast<int>(build) << ", round " << round
                                    << ", cap " << cap << ", ranges of " << range;
      ASSERT_EQ(r.lineNumber, lineNumber) << "build " << static_cast<int>(build) << ", round "
                                          << round << ", cap " << cap << ", ranges of " << range;
    }
  }
}

}  // namespace
