#include "piuparts/output/links_file.h"

#include <algorithm>
#include <cstdint>

#include "atomically/write_atomically.h"
#include "piuparts/output/json.h"

namespace piuparts {

namespace {

// The first eight bytes of s as a big-endian number, zeros after its end:
// where two keys differ, they order their strings as byPkg does.
uint64_t prefixKey(const std::string& s) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return key;
}

}  // namespace

std::vector<link> orderLinks(std::span<LinkSet> sets) {
  // Pointers sort faster than records, and the keys spare most string
  // comparisons.
  struct Keyed {
    uint64_t key;
    const link* record;
  };
  size_t total = 0;
  for (const LinkSet& set : sets)
    total += set.size();
  std::vector<Keyed> keyed;
  keyed.reserve(total);
  for (const LinkSet& set : sets)
    for (const link& record : set)
      keyed.push_back({prefixKey(record.Pkg), &record});
  // A total order over distinct records, so an unstable sort gives one result.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : byPkg{}(*a.record, *b.record);
  });
  std::vector<link> list;
  list.reserve(total);
  // The records are moved out of the sets, which are cleared right after
  // without being looked into again; their elements are not const objects.
  for (const Keyed& k : keyed)
    list.push_back(std::move(const_cast<link&>(*k.record)));
  for (LinkSet& set : sets)
    set.clear();
  return list;
}

std::string linksText(const std::vector<link>& links) {
  size_t size = 3;
  for (const link& l : links)
    size += l.Pkg.size() + l.From.size() + l.To.size() + 40;
  std::string text;
  text.reserve(size);
  text += '[';
  for (size_t i = 0; i < links.size(); ++i) {
    if (i > 0) text += ',';
    text += "{\"binpackage\":";
    appendJsonString(text, links[i].Pkg);
    text += ",\"from\":";
    appendJsonString(text, links[i].From);
    text += ",\"to\":";
    appendJsonString(text, links[i].To);
    text += '}';
  }
  text += "]\n";
  return text;
}

sys::Error encodeLinks(const std::vector<link>& links, atomically::Stream& out) {
  return out.write(linksText(links));
}

sys::Error writeLinksFile(std::span<LinkSet> sets, const std::string& output) {
  const std::vector<link> list = orderLinks(sets);
  return atomically::writeAtomically(
      output, true, [&list](atomically::Stream& out) { return encodeLinks(list, out); });
}

}  // namespace piuparts
