/*
 * Turns a link set into the JSON array of the links file: the records are moved into a vector,
 * sorted, made into one string and written atomically. A failed write ends in fatal().
 */
#include "piuparts/links_file.h"

#include <algorithm>

#include "atomically/write_atomically.h"
#include "piuparts/json.h"
#include "piuparts/log.h"

namespace piuparts {

std::vector<link> orderLinks(LinkSet& set) {
  std::vector<link> list;
  list.reserve(set.size());
  // Elements inside a set are const; extracting the node lets its strings be moved. The caller's
  // set ends up empty.
  while (!set.empty())
    list.push_back(std::move(set.extract(set.begin()).value()));
  // A total order over distinct records, so an unstable sort gives one result.
  std::sort(list.begin(), list.end(), byPkg{});
  return list;
}

std::string linksText(const std::vector<link>& links) {
  // Three bytes for the brackets and newline. Each record adds 35 bytes of keys, quotes and
  // punctuation and a comma, so 40 leaves four for escapes; more only makes the string grow.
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

void writeLinksFile(LinkSet& set, const std::string& output) {
  const std::vector<link> list = orderLinks(set);
  const sys::Error error = atomically::writeAtomically(
      output, true, [&list](atomically::Stream& out) { return encodeLinks(list, out); });
  if (error) fatal(error.text());
}

}  // namespace piuparts
