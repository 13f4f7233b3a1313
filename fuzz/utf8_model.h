#pragma once

#include <string>
#include <string_view>

// A UTF-8 decoder of the fuzz targets' own, written apart from the project's so
// that the two check each other.
namespace fuzz {

struct Char {
  char32_t value;
  int size;  // 0 when the bytes do not begin a valid sequence
};

// Decodes the character at the front of s (not empty): the shortest form of a
// scalar value, complete, not a surrogate, at most U+10FFFF.
inline Char decodeFront(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int size;
  char32_t value;
  char32_t smallest;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, value = b0 & 0x1F, smallest = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, value = b0 & 0x0F, smallest = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, value = b0 & 0x07, smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < static_cast<size_t>(size)) return {0, 0};
  for (int k = 1; k < size; ++k) {
    const auto b = static_cast<unsigned char>(s[static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    value = value << 6 | (b & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, size};
}

inline bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const Char c = decodeFront(s);
    if (c.size == 0) return false;
    s.remove_prefix(static_cast<size_t>(c.size));
  }
  return true;
}

inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace fuzz
