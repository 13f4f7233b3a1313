#pragma once

#include <string>
#include <string_view>

namespace piuparts {

// Appends s as a JSON string in double quotes: '"' and '\' escaped with a
// backslash; \b \t \n \f \r; other bytes below 0x20 and '<', '>', '&' as
// \u00XX (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; each byte
// that does not begin a valid UTF-8 sequence as \ufffd. Everything else is
// copied unchanged.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace piuparts
