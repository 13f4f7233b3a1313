#pragma once

#include <string_view>

namespace piuparts {

// One character decoded from the front of a byte string.
struct Rune {
  char32_t value;  // U+FFFD when !valid
  int size;        // bytes consumed: 1 when !valid
  bool valid;
};

// Decodes the first character of s, which must not be empty. Overlong forms,
// encoded surrogates, values past U+10FFFF and truncated sequences are invalid;
// an invalid byte is consumed alone, so each byte of a bad sequence is reported.
Rune decodeRune(std::string_view s);

}  // namespace piuparts
