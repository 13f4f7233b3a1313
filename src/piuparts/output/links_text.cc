#include "piuparts/output/links_text.h"

#include <algorithm>

#include "piuparts/output/json.h"

namespace piuparts {

namespace {

// The first eight bytes of s as a big-endian number, zeros after its end.
uint64_t prefixKey(const std::string& s) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return key;
}

// More stretches than threads would only add merging; more than this would
// leave most of them a handful of records.
constexpr std::ptrdiff_t kMaxStretches = 64;
// Records sampled per stretch to place the stretches' bounds: enough to even
// out their sizes, few enough to sort in microseconds.
constexpr size_t kSamplesPerStretch = 16;
// The text of a record beyond its three strings, escapes aside.
constexpr size_t kObjectOverhead = 40;

bool inFileOrder(const KeyedLink& a, const KeyedLink& b) {
  return a.key != b.key ? a.key < b.key : byPkg{}(*a.record, *b.record);
}

KeyedLink keyed(const link& record) {
  return {prefixKey(record.Pkg), &record};
}

}  // namespace

void appendLinkObject(std::string& text, const link& record) {
  text += "{\"binpackage\":";
  appendJsonString(text, record.Pkg);
  text += ",\"from\":";
  appendJsonString(text, record.From);
  text += ",\"to\":";
  appendJsonString(text, record.To);
  text += '}';
}

LinksText::LinksText(const SharedLinkSet& links, std::ptrdiff_t threads)
    : links_(links),
      stretches_(static_cast<size_t>(std::clamp<std::ptrdiff_t>(threads, 1, kMaxStretches))),
      sorted_(SharedLinkSet::kShards),
      texts_(stretches_),
      threads_(std::max<std::ptrdiff_t>(threads, 1)),
      allRead_(threads_) {}

void LinksText::build() {
  // Until the last thread gets here, another may still add to any shard.
  allRead_.arrive_and_wait();
  for (size_t i; (i = nextShard_.fetch_add(1, std::memory_order_relaxed)) < sorted_.size();) {
    const LinkSet& set = links_.shard(i);
    std::vector<KeyedLink>& records = sorted_[i];
    records.reserve(set.size());
    for (const link& record : set)
      records.push_back(keyed(record));
    // A total order over distinct records, so an unstable sort gives one result.
    std::sort(records.begin(), records.end(), inFileOrder);
  }
  // The last thread to finish sorting places the stretches for all.
  if (sortersDone_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
    split();
    split_.count_down();
  }
  split_.wait();
  for (size_t s; (s = nextStretch_.fetch_add(1, std::memory_order_relaxed)) < stretches_;)
    writeStretch(s);
}

void LinksText::split() {
  const size_t shards = sorted_.size();
  bounds_.assign((stretches_ + 1) * shards, 0);
  size_t total = 0;
  for (size_t i = 0; i < shards; ++i) {
    bounds_[stretches_ * shards + i] = sorted_[i].size();
    total += sorted_[i].size();
  }
  if (stretches_ == 1 || total == 0) return;
  // Evenly spaced samples of every shard stand for the whole order.
  const size_t step = std::max<size_t>(1, total / (stretches_ * kSamplesPerStretch));
  std::vector<KeyedLink> samples;
  for (const std::vector<KeyedLink>& records : sorted_)
    for (size_t j = step / 2; j < records.size(); j += step)
      samples.push_back(records[j]);
  std::sort(samples.begin(), samples.end(), inFileOrder);
  for (size_t s = 1; s < stretches_; ++s) {
    if (samples.empty()) break;  // all in the last stretch
    const KeyedLink& first = samples[s * samples.size() / stretches_];
    for (size_t i = 0; i < shards; ++i) {
      const std::vector<KeyedLink>& records = sorted_[i];
      bounds_[s * shards + i] = static_cast<size_t>(
          std::lower_bound(records.begin(), records.end(), first, inFileOrder) - records.begin());
    }
  }
}

void LinksText::writeStretch(size_t stretch) {
  const size_t shards = sorted_.size();
  // The stretch's part of each shard, one sorted run after another, merged
  // in pairs: fewer comparisons than sorting them afresh.
  std::vector<KeyedLink> records;
  std::vector<size_t> runEnds{0};
  for (size_t i = 0; i < shards; ++i) {
    const auto& shard = sorted_[i];
    const size_t begin = bounds_[stretch * shards + i];
    const size_t end = bounds_[(stretch + 1) * shards + i];
    if (begin == end) continue;
    records.insert(records.end(), shard.begin() + static_cast<std::ptrdiff_t>(begin),
                   shard.begin() + static_cast<std::ptrdiff_t>(end));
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
  std::string& text = texts_[stretch];
  text.reserve(bytes);
  for (const KeyedLink& k : records) {
    text += ',';
    appendLinkObject(text, *k.record);
  }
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
