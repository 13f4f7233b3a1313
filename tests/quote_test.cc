/*
 * Checks quote against a table of byte strings: the result stands in double quotes, printable
 * characters pass through, and the rest is escaped. Bad UTF-8 is escaped byte by byte, valid but
 * unprintable characters by their code point.
 */
#include "piuparts/diagnostics/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace piuparts {
namespace {

using namespace std::string_view_literals;

struct Case {
  const char* name;
  // A view built from a plain literal ends at the first NUL, so the row with a NUL inside needs
  // the sv suffix to keep its three bytes.
  std::string_view in;
  std::string_view out;
};

TEST(Quote, EscapesExactlyWhatIsNotPrintable) {
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII", "/var/log/a b.log", R"("/var/log/a b.log")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote stays", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", "a\0b"sv, R"("a\x00b")"},
      {"other controls", "\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      // Invalid UTF-8: every byte of a bad sequence on its own.
      {"lone continuation", "a\x80z", R"("a\x80z")"},
      {"continuation after a character", "\xc3\xa9\xbf", "\"\xc3\xa9\\xbf\""},
      {"truncated at the end", "\xe6\x97", R"("\xe6\x97")"},
      {"truncated before ASCII", "\xf0\x9f\x98x", R"("\xf0\x9f\x98x")"},
      {"truncated before a character", "\xe6\xc3\xa9", "\"\\xe6\xc3\xa9\""},
      {"overlong two bytes", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong C1 lead", "\xc1\xbf", R"("\xc1\xbf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"overlong four bytes", "\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"never a lead byte", "\xf5\xff", R"("\xf5\xff")"},
      // Valid but not printable.
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"language tag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Printable characters stand as they are, non-ASCII included.
      {"e acute", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"CJK", "\xe6\x97\xa5", "\"\xe6\x97\xa5\""},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
      {"last surrogate neighbour", "\xed\x9f\xbb", "\"\xed\x9f\xbb\""},  // U+D7FB, a letter
  };
  for (const Case& c : cases) {
    // The trace gives the row's name, since the inputs themselves may not be printable.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace piuparts
