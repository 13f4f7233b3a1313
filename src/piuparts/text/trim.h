#pragma once

#include <cstddef>
#include <string_view>

namespace piuparts {

// Length of the white-space character at the front of s, or 0 when s does not
// begin with one. White space is tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000; a byte that is not valid UTF-8 is not.
// When s ends inside a sequence that could still become white space, returns
// kNeedMore.
inline constexpr size_t kNeedMore = static_cast<size_t>(-1);
size_t leadingSpace(std::string_view s);

// s without its leading and trailing white space.
std::string_view trimSpace(std::string_view s);

}  // namespace piuparts
