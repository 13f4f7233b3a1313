#pragma once

#include <string_view>

namespace piuparts {

// Every alternatives line begins with this, once trimmed.
inline constexpr std::string_view kAlternativesPrefix = "LOG-ALTERNATIVES: ";

}  // namespace piuparts
