#pragma once

#include <cstdint>
#include <string_view>

namespace piuparts {

enum class IntegerError { kNone, kSyntax, kRange };

struct ParsedInteger {
  std::int64_t value = 0;
  IntegerError error = IntegerError::kNone;
};

// Parses a signed 64-bit integer: an optional sign, then decimal digits, or
// after 0x, 0o or 0b (any case, with at least one character after it)
// hexadecimal, octal or binary digits; a leading 0 alone means octal. One
// underscore may stand between two digits or between the prefix and the first
// digit. The digits are read one by one and the first error met counts: a
// character that is no digit of the base is kSyntax, a magnitude past 2^64 - 1
// is kRange, whatever follows; then a misplaced underscore is kSyntax, and
// last a value outside the signed 64-bit range is kRange.
ParsedInteger parseInteger(std::string_view s);

// "parse error" or "value out of range".
std::string_view integerErrorText(IntegerError error);

}  // namespace piuparts
