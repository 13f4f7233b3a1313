#include "piuparts/text/trim.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testutil.h"

namespace {

using piuparts::LeadingSpace;
using piuparts::leadingSpace;
using piuparts::trimSpace;
using testutil::hex;

// The text ends inside a sequence that may still become white space.
constexpr LeadingSpace kCut{0, true};

struct LeadingCase {
  std::string_view in;
  LeadingSpace space;
  LeadingCase(std::string_view text, size_t width) : in(text), space{width, false} {}
  LeadingCase(std::string_view text, LeadingSpace cut) : in(text), space(cut) {}
};

TEST(LeadingSpace, WidthOfTheFirstCharacter) {
  const LeadingCase cases[] = {
      {"", kCut},
      {" x", 1},
      {"\t", 1},
      {"\n", 1},
      {"\v", 1},
      {"\f", 1},
      {"\r", 1},
      {"x ", 0},
      {std::string_view("\0", 1), 0},
      {"\x1c", 0},  // file separator: a control, not white space
      {"\x1f", 0},
      {"\x85", 0},  // U+0085's code point as a raw byte is not UTF-8
      {"\xa0", 0},  // likewise U+00A0's
      {"\xc2\x85", 2},
      {"\xc2\xa0", 2},
      {"\xc2\xa0x", 2},
      {"\xc2\xa1", 0},
      {"\xc2\x84", 0},
      {"\xc2", kCut},
      {"\xc2x", 0},
      {"\xe1\x9a\x80", 3},  // U+1680
      {"\xe1\x9a\x81", 0},
      {"\xe1\x9a", kCut},
      {"\xe1\x9b", 0},
      {"\xe1", kCut},
      {"\xe2\x80\x80", 3},  // U+2000
      {"\xe2\x80\x85", 3},
      {"\xe2\x80\x8a", 3},  // U+200A
      {"\xe2\x80\x8b", 0},  // U+200B zero width space
      {"\xe2\x80\xa7", 0},
      {"\xe2\x80\xa8", 3},  // U+2028
      {"\xe2\x80\xa9", 3},  // U+2029
      {"\xe2\x80\xaf", 3},  // U+202F
      {"\xe2\x81\x9f", 3},  // U+205F
      {"\xe2\x81\x9e", 0},
      {"\xe2\x81\xa0", 0},  // U+2060 word joiner
      {"\xe2\x80", kCut},
      {"\xe2\x81", kCut},
      {"\xe2\x82", 0},
      {"\xe2", kCut},
      {"\xe3\x80\x80", 3},  // U+3000
      {"\xe3\x80\x81", 0},
      {"\xe3\x80", kCut},
      {"\xe3\x81", 0},
      {"\xe3", kCut},
      {"\xef\xbb\xbf", 0},  // byte order mark
      {"\xe0\x80\xa0", 0},  // an overlong blank
      {"\xc0\xa0", 0},
      {"\xf0\x80\x80\xa0", 0},
  };
  for (const LeadingCase& c : cases) {
    SCOPED_TRACE(hex(c.in));
    const LeadingSpace got = leadingSpace(c.in);
    EXPECT_EQ(got.width, c.space.width);
    EXPECT_EQ(got.cut, c.space.cut);
  }
}

struct TrimCase {
  std::string_view in;
  std::string_view out;
};

TEST(TrimSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  const TrimCase cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\f", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\ta\t\tb\r", "a\t\tb"},
      {"x\r", "x"},
      {"\xc2\xa0x\xc2\xa0", "x"},
      {"\xc2\x85x\xc2\x85", "x"},
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"\xe1\x9a\x80x\xe1\x9a\x80", "x"},
      {"\xe2\x81\x9fx\xe2\x81\x9f", "x"},
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xaf", "x"},
      {" \xe3\x80\x80\t\xc2\xa0x y\xc2\xa0 \xe3\x80\x80\r", "x y"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {" \xe2\x80\x8b x", "\xe2\x80\x8b x"},
      // Inner white space stays.
      {"a\xe3\x80\x80"
       "b",
       "a\xe3\x80\x80"
       "b"},
      // Invalid UTF-8 at an edge is not white space, and stops the trimming.
      {"\xa0x\xa0", "\xa0x\xa0"},
      {"\x85x", "\x85x"},
      {" \xa0 x", "\xa0 x"},
      {"x \xa0 ", "x \xa0"},
      {"\xe3\x80x", "\xe3\x80x"},
      {"x\xe3\x80", "x\xe3\x80"},
      {"x\xc2", "x\xc2"},
      {"\xc2", "\xc2"},
      {"\xe3\x80", "\xe3\x80"},
      {"\xe3\x80 ", "\xe3\x80"},
      // A valid white-space sequence after a stray byte is still trimmed.
      {"x\xe2\xc2\xa0", "x\xe2"},
      {"x\xf0\xe3\x80\x80", "x\xf0"},
      // Continuation bytes that end another character are not white space.
      {"x\xe2\x82\xa0", "x\xe2\x82\xa0"},  // U+20A0
      {"x\xf0\x9f\x80\x80", "x\xf0\x9f\x80\x80"},
      {"x\xc3\xa0", "x\xc3\xa0"},  // U+00E0
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(hex(trimSpace(c.in)), hex(c.out));
  }
}

}  // namespace
