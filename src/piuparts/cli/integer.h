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
// digit. A well-formed number outside the 64-bit range is kRange; anything
// else that does not fit is kSyntax.
ParsedInteger parseInteger(std::string_view s);

// "parse error" or "value out of range".
std::string_view integerErrorText(IntegerError error);

}  // namespace piuparts
