#include "piuparts/cli/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace piuparts {
namespace {

using namespace std::string_view_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct Valid {
  std::string_view text;
  std::int64_t value;
};

TEST(ParseInteger, AcceptsEveryBaseSignAndSeparator) {
  const Valid cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-5", -5},
      {"10", 10},
      {"0x10", 16},
      {"0X1F", 31},
      {"0xff", 255},
      {"-0x10", -16},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"00", 0},
      {"1_000", 1000},
      {"1_0_0", 100},
      {"0x_1f", 31},
      {"0b_1", 1},
      {"0o_7", 7},
      {"0_1", 1},  // the octal leading 0 is a digit, so "_" may follow it
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0777777777777777777777", kMax},
      {"+0b111111111111111111111111111111111111111111111111111111111111111", kMax},
  };
  for (const Valid& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedInteger parsed = parseInteger(c.text);
    EXPECT_EQ(parsed.error, IntegerError::kNone);
    EXPECT_EQ(parsed.value, c.value);
  }
}

struct Invalid {
  std::string_view text;
  IntegerError error;
};

TEST(ParseInteger, RejectsWithSyntaxOrRangeError) {
  const Invalid cases[] = {
      // Just outside the 64-bit range, and far outside.
      {"9223372036854775808", IntegerError::kRange},
      {"-9223372036854775809", IntegerError::kRange},
      {"+9223372036854775808", IntegerError::kRange},
      {"0x8000000000000000", IntegerError::kRange},
      {"-0x8000000000000001", IntegerError::kRange},
      {"0x10000000000000000", IntegerError::kRange},
      {"01000000000000000000000", IntegerError::kRange},
      {"99999999999999999999999999999999999999999999", IntegerError::kRange},
      {"-99999999999999999999999999999999999999999999", IntegerError::kRange},
      {"18446744073709551616", IntegerError::kRange},  // 2^64 wraps to 0 if unchecked
      {"9_223_372_036_854_775_808", IntegerError::kRange},
      // Not a number at all.
      {"", IntegerError::kSyntax},
      {"+", IntegerError::kSyntax},
      {"-", IntegerError::kSyntax},
      {"+-1", IntegerError::kSyntax},
      {"--1", IntegerError::kSyntax},
      {" 1", IntegerError::kSyntax},
      {"1 ", IntegerError::kSyntax},
      {"abc", IntegerError::kSyntax},
      {"1e3", IntegerError::kSyntax},
      {"1.0", IntegerError::kSyntax},
      {"0x", IntegerError::kSyntax},
      {"0X", IntegerError::kSyntax},
      {"0b", IntegerError::kSyntax},
      {"0o", IntegerError::kSyntax},
      {"0x_", IntegerError::kSyntax},
      {"0xg", IntegerError::kSyntax},
      {"08", IntegerError::kSyntax},
      {"09", IntegerError::kSyntax},
      {"0o8", IntegerError::kSyntax},
      {"0b2", IntegerError::kSyntax},
      {"12a", IntegerError::kSyntax},
      {"\xef\xbc\x91", IntegerError::kSyntax},  // a full-width digit one
      {"1\0"sv, IntegerError::kSyntax},
      // Underscores only between digits, or after the prefix.
      {"_1", IntegerError::kSyntax},
      {"-_1", IntegerError::kSyntax},
      {"1_", IntegerError::kSyntax},
      {"1__0", IntegerError::kSyntax},
      {"0x__1", IntegerError::kSyntax},
      {"0x1_", IntegerError::kSyntax},
      {"_", IntegerError::kSyntax},
      {"0_x1", IntegerError::kSyntax},
      // Digit by digit, the first error met counts: a bad character before
      // the overflow is a syntax error, an overflow before a bad character or
      // a misplaced underscore a range error; the underscore rule and the
      // signed bound come after the digits.
      {"9x9999999999999999999999", IntegerError::kSyntax},
      {"1_x99999999999999999999", IntegerError::kSyntax},
      {"99999999999999999999999999x", IntegerError::kRange},
      {"99999999999999999999x", IntegerError::kRange},
      {"99999999999999999999_", IntegerError::kRange},
      {"1__99999999999999999999", IntegerError::kRange},
      {"_99999999999999999999", IntegerError::kRange},
      {"0xffffffffffffffffffg", IntegerError::kRange},
      {"-99999999999999999999 ", IntegerError::kRange},
      {"0xffffffffffffffffg", IntegerError::kSyntax},  // 2^64 - 1 still fits the magnitude
      {"18446744073709551615_", IntegerError::kSyntax},
      {"18446744073709551615", IntegerError::kRange},
      {"-18446744073709551615", IntegerError::kRange},
      {"0b1_", IntegerError::kSyntax},
  };
  for (const Invalid& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const ParsedInteger parsed = parseInteger(c.text);
    EXPECT_EQ(parsed.error, c.error);
  }
}

}  // namespace
}  // namespace piuparts
