/*
 * Matches white space by its raw UTF-8 bytes, without decoding characters. One classifier looks at
 * the front of a text and tells a mismatch from a text too short to decide; trimming calls it
 * until nothing matches, then tests the same byte patterns at the end. The trimmed result is a
 * view into the caller's memory.
 */
#include "piuparts/text/trim.h"

namespace piuparts {

namespace {

bool isAsciiSpace(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

// The multi-byte members of the set, as UTF-8 sequences.
bool isSpace2(unsigned char b0, unsigned char b1) {
  return b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0);
}
bool isSpace3(unsigned char b0, unsigned char b1, unsigned char b2) {
  switch (b0) {
    case 0xE1:  // U+1680
      return b1 == 0x9A && b2 == 0x80;
    case 0xE2:  // U+2000..200A, U+2028, U+2029, U+202F; U+205F
      return (b1 == 0x80 &&
              ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
             (b1 == 0x81 && b2 == 0x9F);
    case 0xE3:  // U+3000
      return b1 == 0x80 && b2 == 0x80;
    default:
      return false;
  }
}

}  // namespace

LeadingSpace leadingSpace(std::string_view s) {
  constexpr LeadingSpace kNone{0, false};
  constexpr LeadingSpace kCut{0, true};
  // More bytes could still turn an empty text into white space, so it counts as cut.
  if (s.empty()) return kCut;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (isAsciiSpace(p[0])) return {1, false};
  if (p[0] == 0xC2) {
    if (s.size() < 2) return kCut;
    return isSpace2(p[0], p[1]) ? LeadingSpace{2, false} : kNone;
  }
  if (p[0] >= 0xE1 && p[0] <= 0xE3) {
    if (s.size() < 2) return kCut;
    if (s.size() < 3) {
      // Only a lead and second byte that some member starts with can still match.
      const bool possible = (p[0] == 0xE1 && p[1] == 0x9A) ||
                            (p[0] == 0xE2 && (p[1] == 0x80 || p[1] == 0x81)) ||
                            (p[0] == 0xE3 && p[1] == 0x80);
      // E2 80 is cut because A8 may follow; E2 82 is a mismatch whatever comes next.
      return possible ? kCut : kNone;
    }
    return isSpace3(p[0], p[1], p[2]) ? LeadingSpace{3, false} : kNone;
  }
  return kNone;
}

std::string_view trimSpace(std::string_view s) {
  for (;;) {
    const size_t width = leadingSpace(s).width;
    if (width == 0) break;
    s.remove_prefix(width);
  }
  // Going backwards needs no search for character starts: C2 and E1 to E3 are never continuation
  // bytes, so a match begins at a real lead.
  for (;;) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    if (n >= 1 && isAsciiSpace(p[n - 1])) {
      s.remove_suffix(1);
    } else if (n >= 2 && isSpace2(p[n - 2], p[n - 1])) {
      s.remove_suffix(2);
    } else if (n >= 3 && isSpace3(p[n - 3], p[n - 2], p[n - 1])) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace piuparts
