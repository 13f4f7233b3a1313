#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "utf8_model.h"

// The trimming set spelt out character by character, for the fuzz targets
// that check the project's own white-space handling.
namespace fuzz {

constexpr std::array<char32_t, 25> kWhiteSpace{
    U'\t',     U'\n',     U'\v',     U'\f',     U'\r',     U' ',      U'\u0085',
    U'\u00A0', U'\u1680', U'\u2000', U'\u2001', U'\u2002', U'\u2003', U'\u2004',
    U'\u2005', U'\u2006', U'\u2007', U'\u2008', U'\u2009', U'\u200A', U'\u2028',
    U'\u2029', U'\u202F', U'\u205F', U'\u3000'};

inline const std::vector<std::string>& whiteSpaceBytes() {
  static const std::vector<std::string> encoded = [] {
    std::vector<std::string> all;
    for (char32_t c : kWhiteSpace) {
      std::string bytes;
      appendUtf8(bytes, c);
      all.push_back(bytes);
    }
    return all;
  }();
  return encoded;
}

// A valid encoding at either end is always read as that character, so
// comparing bytes is the same as decoding from that end. Strips white space
// from the front, or from the back, for as long as some fits.
template <bool kFront>
std::string_view stripModel(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (const std::string& space : whiteSpaceBytes()) {
      if (kFront ? s.starts_with(space) : s.ends_with(space)) {
        kFront ? s.remove_prefix(space.size()) : s.remove_suffix(space.size());
        again = true;
      }
    }
  }
  return s;
}

inline std::string_view trimLeftModel(std::string_view s) {
  return stripModel<true>(s);
}

inline std::string_view trimModel(std::string_view s) {
  return stripModel<false>(stripModel<true>(s));
}

}  // namespace fuzz
