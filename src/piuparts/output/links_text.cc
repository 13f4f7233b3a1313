#include "piuparts/output/links_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "piuparts/text/utf8.h"
#include "sys/thread.h"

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

// Records one thread sorts: a whole archive's links are split by their keys'
// ranges into slices, each sorted on a thread of its own while the text of
// the slices before it is made. One thread would take several times as long,
// most of it waiting for the records' strings, which ten readers scattered
// in memory.
constexpr size_t kSliceRecords = 2048;

// The text goes to its stream in pieces of about this size, each as soon as
// it is made, so that the stream compresses the first while the rest is made.
constexpr size_t kPiece = size_t{64} * 1024;

// Groups records into at most `slices` slices of ascending key ranges and
// returns where each begins, with the end last.
std::vector<size_t> groupIntoSlices(std::vector<KeyedLink>& records, size_t slices) {
  // Slice s holds the keys from bounds[s - 1] up to but not including
  // bounds[s]: equal keys share a slice, so the slices' order is the file's.
  std::vector<uint64_t> bounds;
  if (slices > 1) {
    const size_t step = std::max<size_t>(records.size() / (slices * 16), 1);
    std::vector<uint64_t> sample;
    for (size_t i = 0; i < records.size(); i += step)
      sample.push_back(records[i].key);
    std::sort(sample.begin(), sample.end());
    for (size_t s = 1; s < slices; ++s)
      bounds.push_back(sample[s * sample.size() / slices]);
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  }
  const auto sliceOf = [&bounds](uint64_t key) {
    return static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), key) -
                               bounds.begin());
  };
  std::vector<size_t> begins(bounds.size() + 2, 0);
  for (const KeyedLink& k : records)
    ++begins[sliceOf(k.key) + 1];
  for (size_t s = 1; s < begins.size(); ++s)
    begins[s] += begins[s - 1];
  std::vector<KeyedLink> grouped(records.size());
  std::vector<size_t> next(begins.begin(), begins.end() - 1);
  for (const KeyedLink& k : records)
    grouped[next[sliceOf(k.key)]++] = k;
  records.swap(grouped);
  return begins;
}

// Text as the atomic file's body would get it, in one string.
class TextSink : public atomically::Stream {
 public:
  sys::Error write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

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
  TextSink sink;
  static_cast<void>(writeLinksText(sets, sink));
  return std::move(sink.text);
}

sys::Error writeLinksText(std::span<const LinkSet> sets, atomically::Stream& out) {
  std::vector<KeyedLink> records;
  for (const LinkSet& set : sets) {
    for (const link& record : set)
      records.push_back({prefixKey(record.Pkg), &record});
  }
  const std::vector<size_t> begins =
      groupIntoSlices(records, std::clamp<size_t>(records.size() / kSliceRecords, 1,
                                                  static_cast<size_t>(sys::availableProcessors())));
  const size_t slices = begins.size() - 1;
  const auto sort = [&](size_t s) {
    // A total order over distinct records, so an unstable sort gives one result.
    std::sort(records.begin() + static_cast<std::ptrdiff_t>(begins[s]),
              records.begin() + static_cast<std::ptrdiff_t>(begins[s + 1]), inFileOrder);
  };
  // Every slice but the first on a thread of its own, or on this one when
  // none starts; the threads' guards join them on every return.
  std::vector<sys::Thread> threads(slices);
  std::vector<bool> started(slices, false);
  for (size_t s = 1; s < slices; ++s)
    started[s] = !threads[s].start([&sort, s] { sort(s); }, "sort thread");
  std::string text = "[";
  text.reserve(kPiece + kPiece / 4);
  for (size_t s = 0; s < slices; ++s) {
    if (started[s]) {
      threads[s].join();
    } else {
      sort(s);
    }
    for (size_t i = begins[s]; i < begins[s + 1]; ++i) {
      if (i > 0) text += ',';
      appendLinkObject(text, *records[i].record);
      if (text.size() < kPiece) continue;
      if (sys::Error error = out.write(text)) return error;
      text.clear();
    }
  }
  text += "]\n";
  return out.write(text);
}

}  // namespace piuparts
