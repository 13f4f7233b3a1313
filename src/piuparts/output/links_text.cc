#include "piuparts/output/links_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "piuparts/text/utf8.h"
#include "sys/worker_pool.h"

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
// keys differ, they order the records as byPkg does.
struct KeyedLink {
  uint64_t key;
  const link* record;
};
using Run = std::vector<KeyedLink>;  // records in the file's order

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

// Runs to sort: enough to keep every thread busy, few enough that merging
// them stays cheap.
constexpr size_t kRuns = 64;
// More stretches than threads would only add merging; more than this would
// leave most of them a handful of records.
constexpr size_t kMaxStretches = 64;
// Records sampled per stretch to place the stretches' bounds: enough to even
// out their sizes, few enough to sort in microseconds.
constexpr size_t kSamplesPerStretch = 16;
// The text of a record beyond its three strings, escapes aside.
constexpr size_t kObjectOverhead = 40;

// The records of one set's buckets [firstBucket, endBucket).
struct RunSource {
  const LinkSet* set;
  size_t firstBucket;
  size_t endBucket;
};

std::vector<RunSource> cutIntoRuns(std::span<const LinkSet> sets) {
  std::vector<RunSource> sources;
  const size_t perSet = std::max<size_t>(1, kRuns / std::max<size_t>(1, sets.size()));
  for (const LinkSet& set : sets) {
    if (set.empty()) continue;
    const size_t buckets = set.bucket_count();
    const size_t runs = std::min(perSet, buckets);
    for (size_t j = 0; j < runs; ++j)
      sources.push_back({&set, buckets * j / runs, buckets * (j + 1) / runs});
  }
  return sources;
}

Run sortedRun(const RunSource& source) {
  Run records;
  records.reserve(source.set->size() * (source.endBucket - source.firstBucket) /
                  source.set->bucket_count());
  for (size_t b = source.firstBucket; b < source.endBucket; ++b)
    for (auto it = source.set->begin(b); it != source.set->end(b); ++it)
      records.push_back({prefixKey(it->Pkg), &*it});
  // A total order over distinct records, so an unstable sort gives one result.
  std::sort(records.begin(), records.end(), inFileOrder);
  return records;
}

// bounds[s * runs + i]: where stretch s begins in run i; the last row holds
// the runs' ends.
std::vector<size_t> placeStretches(const std::vector<Run>& runs, size_t stretches) {
  const size_t n = runs.size();
  std::vector<size_t> bounds((stretches + 1) * n, 0);
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    bounds[stretches * n + i] = runs[i].size();
    total += runs[i].size();
  }
  if (stretches == 1 || total == 0) return bounds;
  // Evenly spaced samples of every run stand for the whole order.
  const size_t step = std::max<size_t>(1, total / (stretches * kSamplesPerStretch));
  Run samples;
  for (const Run& run : runs)
    for (size_t j = step / 2; j < run.size(); j += step)
      samples.push_back(run[j]);
  std::sort(samples.begin(), samples.end(), inFileOrder);
  for (size_t s = 1; s < stretches; ++s) {
    if (samples.empty()) break;  // all in the last stretch
    const KeyedLink& first = samples[s * samples.size() / stretches];
    for (size_t i = 0; i < n; ++i)
      bounds[s * n + i] = static_cast<size_t>(
          std::lower_bound(runs[i].begin(), runs[i].end(), first, inFileOrder) - runs[i].begin());
  }
  return bounds;
}

std::string stretchText(const std::vector<Run>& runs, const std::vector<size_t>& bounds,
                        size_t stretch) {
  const size_t n = runs.size();
  // The stretch's part of each run, one after another, merged in pairs:
  // fewer comparisons than sorting them afresh.
  Run records;
  std::vector<size_t> runEnds{0};
  for (size_t i = 0; i < n; ++i) {
    const size_t begin = bounds[stretch * n + i];
    const size_t end = bounds[(stretch + 1) * n + i];
    if (begin == end) continue;
    records.insert(records.end(), runs[i].begin() + static_cast<std::ptrdiff_t>(begin),
                   runs[i].begin() + static_cast<std::ptrdiff_t>(end));
    runEnds.push_back(records.size());
  }
  auto at = [&records](size_t i) { return records.begin() + static_cast<std::ptrdiff_t>(i); };
  while (runEnds.size() > 2) {
    std::vector<size_t> merged{0};
    for (size_t k = 0; k + 2 < runEnds.size(); k += 2) {
      std::inplace_merge(at(runEnds[k]), at(runEnds[k + 1]), at(runEnds[k + 2]), inFileOrder);
      merged.push_back(runEnds[k + 2]);
    }
    if ((runEnds.size() - 1) % 2 == 1) merged.push_back(runEnds.back());
    runEnds = std::move(merged);
  }

  size_t bytes = 0;
  for (const KeyedLink& k : records)
    bytes +=
        1 + k.record->Pkg.size() + k.record->From.size() + k.record->To.size() + kObjectOverhead;
  std::string text;
  text.reserve(bytes);
  for (const KeyedLink& k : records) {
    text += ',';
    appendLinkObject(text, *k.record);
  }
  return text;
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

LinksText::LinksText(std::span<const LinkSet> sets, size_t threads) {
  threads = std::max<size_t>(threads, 1);
  const std::vector<RunSource> sources = cutIntoRuns(sets);
  std::vector<Run> runs(sources.size());
  sys::parallelFor(runs.size(), threads, [&](size_t i) { runs[i] = sortedRun(sources[i]); });
  const size_t stretches = std::min(threads, kMaxStretches);
  const std::vector<size_t> bounds = placeStretches(runs, stretches);
  texts_.resize(stretches);
  sys::parallelFor(stretches, threads, [&](size_t s) { texts_[s] = stretchText(runs, bounds, s); });
}

std::vector<std::string_view> LinksText::pieces() const {
  std::vector<std::string_view> pieces{"["};
  for (const std::string& text : texts_) {
    if (text.empty()) continue;
    // No comma before the first record.
    pieces.push_back(pieces.size() == 1 ? std::string_view(text).substr(1) : text);
  }
  pieces.emplace_back("]\n");
  return pieces;
}

sys::Error LinksText::writeTo(atomically::Stream& out) const {
  for (const std::string_view piece : pieces())
    if (sys::Error error = out.write(piece)) return error;
  return {};
}

std::string LinksText::str() const {
  std::string all;
  for (const std::string_view piece : pieces())
    all += piece;
  return all;
}

}  // namespace piuparts
