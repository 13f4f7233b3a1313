#pragma once

#include <span>
#include <string>
#include <string_view>

#include "atomically/stream.h"
#include "piuparts/link.h"
#include "sys/error.h"

namespace piuparts {

// Appends s as a JSON string in double quotes: '"' and '\' escaped with a
// backslash; \b \t \n \f \r; other bytes below 0x20 and '<', '>', '&' as
// \u00XX (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029; each byte
// that does not begin a valid UTF-8 sequence as \ufffd. Everything else is
// copied unchanged.
void appendJsonString(std::string& out, std::string_view s);

// Appends one record as the links file holds it: {"binpackage":...,"from":...,"to":...}.
void appendLinkObject(std::string& text, const link& record);

// The links file's text: the records of every set, ordered by byPkg, then
// by link path and target, as one JSON array and a newline. The sets must
// hold no record in common.
std::string linksText(std::span<const LinkSet> sets);
// Writes the same text to out, a piece at a time as it is made.
[[nodiscard]] sys::Error writeLinksText(std::span<const LinkSet> sets, atomically::Stream& out);

}  // namespace piuparts
