#include "piuparts/text/utf8.h"

namespace piuparts {

namespace {

constexpr Rune kInvalid{0xFFFD, 1, false};

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

Rune decodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 < 0xC2 || b0 > 0xF4) return kInvalid;  // continuation, overlong lead, or too big
  if (b0 < 0xE0) {
    if (n < 2 || !isContinuation(p[1])) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
  }
  // The second byte's range depends on the lead: it excludes overlong forms,
  // surrogates (ED A0..BF) and code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (n < 2 || p[1] < lo || p[1] > hi) return kInvalid;
  if (n < 3 || !isContinuation(p[2])) return kInvalid;
  if (b0 < 0xF0) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
  }
  if (n < 4 || !isContinuation(p[3])) return kInvalid;
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4, true};
}

}  // namespace piuparts
