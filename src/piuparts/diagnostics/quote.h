#pragma once

#include <string>
#include <string_view>

namespace piuparts {

// Writes s in double quotes so that any byte string reads back unambiguously
// on a terminal: '"' and '\' get a backslash; printable characters (Unicode
// letters, marks, numbers, punctuation, symbols and the space) stand as they
// are; \a \b \f \n \r \t \v for those controls; \xNN for other bytes below
// 0x20, for 0x7F and for each byte that is not valid UTF-8; \uNNNN or
// \UNNNNNNNN for other non-printable characters.
std::string quote(std::string_view s);

// Whether c counts as printable in the sense above.
bool isPrintable(char32_t c);

}  // namespace piuparts
