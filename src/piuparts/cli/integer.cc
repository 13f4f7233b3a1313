#include "piuparts/cli/integer.h"

namespace piuparts {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return -1;
}

// Underscores may stand only between digits, or between the prefix and a digit.
bool underscoresOk(std::string_view digits, bool afterPrefix) {
  bool previousIsDigit = afterPrefix;
  bool previousIsUnderscore = false;
  for (char c : digits) {
    if (c == '_') {
      if (!previousIsDigit) return false;
      previousIsDigit = false;
      previousIsUnderscore = true;
    } else {
      previousIsDigit = true;
      previousIsUnderscore = false;
    }
  }
  return !previousIsUnderscore;
}

}  // namespace

ParsedInteger parseInteger(std::string_view s) {
  constexpr ParsedInteger kSyntaxError{0, IntegerError::kSyntax};
  constexpr ParsedInteger kRangeError{0, IntegerError::kRange};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kSyntaxError;

  unsigned base = 10;
  bool afterPrefix = false;
  if (s[0] == '0') {
    const char marker = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (marker == 'x' || marker == 'o' || marker == 'b') {
      base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
      afterPrefix = true;
      s.remove_prefix(2);
    } else {
      base = 8;  // the leading 0 itself is a digit, so "0" alone is zero
    }
  }

  // Digit by digit, each error where it is met: a character that is no
  // digit of the base, or a magnitude past 64 bits, whatever follows.
  constexpr std::uint64_t kMaxMagnitude = UINT64_MAX;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c == '_') continue;
    const int d = digitValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return kSyntaxError;
    const auto digit = static_cast<std::uint64_t>(d);
    if (magnitude > (kMaxMagnitude - digit) / base) return kRangeError;
    magnitude = magnitude * base + digit;
  }
  if (!underscoresOk(s, afterPrefix)) return kSyntaxError;

  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (magnitude > kMinMagnitude) return kRangeError;
    return {magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude),
            IntegerError::kNone};
  }
  if (magnitude >= kMinMagnitude) return kRangeError;
  return {static_cast<std::int64_t>(magnitude), IntegerError::kNone};
}

std::string_view integerErrorText(IntegerError error) {
  return error == IntegerError::kRange ? "value out of range" : "parse error";
}

}  // namespace piuparts
