#pragma once

#include <span>
#include <string>
#include <vector>

#include "atomically/stream.h"
#include "piuparts/link.h"
#include "piuparts/link_set.h"
#include "sys/error.h"

namespace piuparts {

// The sets' records as a list ordered by package, bytes compared as unsigned
// values. Records of one package follow in the same order by link path, then
// target, so that the same logs always give the same file. No record may be
// in two sets. The sets are emptied.
std::vector<link> orderLinks(std::span<LinkSet> sets);
inline std::vector<link> orderLinks(LinkSet& set) {
  return orderLinks(std::span<LinkSet>(&set, 1));
}

// The links file's uncompressed text: a JSON array of {"binpackage", "from",
// "to"} objects without any blank, then "\n".
std::string linksText(const std::vector<link>& links);

// The body of the links file: linksText, handed to out in one write.
sys::Error encodeLinks(const std::vector<link>& links, atomically::Stream& out);

// Orders the set and puts the links file at output, replacing it atomically.
// Returns the error when that fails; the previous file then stays.
[[nodiscard]] sys::Error writeLinksFile(std::span<LinkSet> sets, const std::string& output);

}  // namespace piuparts
