#pragma once

#include <cstddef>
#include <string_view>

namespace piuparts {

// The white-space character at the front of a text. White space is tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000; a
// byte that is not valid UTF-8 is not.
struct LeadingSpace {
  size_t width;  // its bytes; 0 when the text does not begin with one
  bool cut;      // the text ends inside a sequence that may still become one (width 0)
};
LeadingSpace leadingSpace(std::string_view s);

// s without its leading and trailing white space.
std::string_view trimSpace(std::string_view s);

}  // namespace piuparts
