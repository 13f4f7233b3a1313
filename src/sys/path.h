#pragma once

#include <string>
#include <string_view>

namespace sys {

// The shortest path equivalent to path by lexical processing alone: repeated
// "/" collapse, "." elements go, an inner ".." removes the element before it,
// ".." right after the root goes, and a trailing "/" is dropped unless the
// path is the root. An empty result is ".".
std::string cleanPath(std::string_view path);

}  // namespace sys
