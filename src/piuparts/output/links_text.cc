#include "piuparts/output/links_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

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

// A record with the first eight bytes of its package as a number: where two
// keys differ, they order the records as byPkg does, and most comparisons
// then need no string.
struct KeyedLink {
  uint64_t key;
  const link* record;
};

// The first eight bytes of s as a big-endian number, zeros after its end.
uint64_t prefixKey(const std::string& s) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return key;
}

bool inFileOrder(const KeyedLink& a, const KeyedLink& b) {
  return a.key != b.key ? a.key < b.key : byPkg{}(*a.record, *b.record);
}

// The text of a record beyond its three strings, escapes aside.
constexpr size_t kObjectOverhead = 40;

// The text goes to its stream in pieces of about this size, each as soon as
// it is made, so that the stream compresses the first while the rest is made.
constexpr size_t kPiece = size_t{64} * 1024;

// Makes the links file's text, handing emit a piece each time the text
// reaches piece bytes, and the rest at the end. Stops at emit's first error.
template <class Emit>
sys::Error makeText(std::span<const LinkSet> sets, size_t piece, Emit&& emit) {
  std::vector<KeyedLink> records;
  size_t bytes = 2;
  for (const LinkSet& set : sets) {
    for (const link& record : set) {
      records.push_back({prefixKey(record.Pkg), &record});
      bytes += 1 + record.Pkg.size() + record.From.size() + record.To.size() + kObjectOverhead;
    }
  }
  // A total order over distinct records, so an unstable sort gives one result.
  std::sort(records.begin(), records.end(), inFileOrder);
  std::string text;
  text.reserve(bytes <= piece ? bytes : piece + piece / 4);
  text += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += ',';
    appendLinkObject(text, *records[i].record);
    if (text.size() < piece) continue;
    if (sys::Error error = emit(text)) return error;
    text.clear();
  }
  text += "]\n";
  return emit(text);
}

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

std::string linksText(std::span<const LinkSet> sets) {
  std::string text;
  static_cast<void>(
      makeText(sets, std::numeric_limits<size_t>::max(), [&text](std::string_view all) {
        text = all;
        return sys::Error();
      }));
  return text;
}

sys::Error writeLinksText(std::span<const LinkSet> sets, atomically::Stream& out) {
  return makeText(sets, kPiece, [&out](std::string_view piece) { return out.write(piece); });
}

}  // namespace piuparts
