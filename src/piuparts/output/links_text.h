#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atomically/stream.h"
#include "piuparts/link.h"
#include "piuparts/link_set.h"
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

// The links file's text: the records of every set, ordered by byPkg, as one
// JSON array and a newline. It is built on up to `threads` threads, since
// the records lie cold in the readers' caches: each thread sorts runs of the
// records, then writes one stretch of the file's order merged from every
// run. However many threads, the text is the same.
class LinksText {
 public:
  // The sets must hold no record in common; they are read here only.
  LinksText(std::span<const LinkSet> sets, size_t threads);

  // The text, handed to out a stretch at a time.
  sys::Error writeTo(atomically::Stream& out) const;
  std::string str() const;

 private:
  std::vector<std::string_view> pieces() const;

  // Every record as ",{...}": the first comma is left out when written.
  std::vector<std::string> texts_;
};

}  // namespace piuparts
