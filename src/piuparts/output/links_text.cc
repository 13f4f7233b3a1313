#include "piuparts/output/links_text.h"

#include <algorithm>
#include <array>
#include <vector>

#include "piuparts/text/utf8.h"

namespace piuparts {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII but for '"', '\', '<', '>', '&'.
// A table, as the test runs for every byte of the links file.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b)
    plain[static_cast<size_t>(b)] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return plain;
}();

constexpr bool isPlain(unsigned char b) {
  return kPlain[b];
}

// The text goes to its stream in pieces of about this size, each as soon as
// it is made, so that the stream compresses the first while the rest is made
// and the whole text is never held at once.
constexpr size_t kPiece = size_t{64} * 1024;

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t plain = i;
    while (plain < s.size() && isPlain(static_cast<unsigned char>(s[plain])))
      ++plain;
    out.append(s, i, plain - i);
    i = plain;
    if (i == s.size()) break;

    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      continue;
    }
    const Rune r = decodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, static_cast<size_t>(r.size));
    }
    i += static_cast<size_t>(r.size);
  }
  out += '"';
}

void appendLinkObject(std::string& text, const link& record) {
  text += "{\"binpackage\":";
  appendJsonString(text, record.Pkg);
  text += ",\"from\":";
  appendJsonString(text, record.From);
  text += ",\"to\":";
  appendJsonString(text, record.To);
  text += '}';
}

std::vector<const link*> orderedLinks(std::span<const LinkSet> sets) {
  size_t count = 0;
  for (const LinkSet& set : sets)
    count += set.size();
  std::vector<const link*> ordered;
  ordered.reserve(count);
  for (const LinkSet& set : sets) {
    for (const link& record : set)
      ordered.push_back(&record);
  }
  // A total order over distinct records, so an unstable sort gives one result.
  std::sort(ordered.begin(), ordered.end(),
            [](const link* a, const link* b) { return byPkg{}(*a, *b); });
  return ordered;
}

sys::Error encodeLinks(std::span<const link* const> ordered, atomically::Stream& out) {
  std::string text = "[";
  text.reserve(kPiece + kPiece / 4);
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (i > 0) text += ',';
    appendLinkObject(text, *ordered[i]);
    if (text.size() < kPiece) continue;
    if (sys::Error error = out.write(text)) return error;
    text.clear();
  }
  text += "]\n";
  return out.write(text);
}

}  // namespace piuparts
