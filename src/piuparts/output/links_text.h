#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Every record of the sets, which hold none in common, in the links file's
// order (byPkg).
std::vector<const link*> orderedLinks(std::span<const LinkSet> sets);

// Writes the links file's text for ordered records to out: one JSON array
// and a newline, a piece at a time as it is made.
[[nodiscard]] sys::Error encodeLinks(std::span<const link* const> ordered, atomically::Stream& out);

}  // namespace piuparts
