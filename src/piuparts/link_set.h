#pragma once

#include <array>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "piuparts/link.h"

namespace piuparts {

// Distinct links; equal records collapse into one.
using LinkSet = std::unordered_set<link, LinkHash, LinkEqual>;
// Sets that hold no record in common: together, the run's distinct links.
using LinkSets = std::vector<LinkSet>;

// The run's link set, filled by every reader at once. It is split into
// shards with a lock each, chosen by the record's hash, so that readers
// seldom meet on a lock and no thread of its own has to collect records:
// one set, however many readers, keeps the links' memory independent of
// -parallel.
class SharedLinkSet {
 public:
  // Adds record unless an equal one is there. Safe from any thread.
  void insert(const LinkView& record);
  void insert(link&& record);
  // Every record, a set per shard, and the shared set left empty. Call it
  // once no thread inserts any more. The shards are not merged into one set:
  // that would touch every record once more, from a thread whose cache holds
  // none of them.
  LinkSets takeAll();

  static constexpr size_t kShards = 64;

 private:
  struct alignas(64) Shard {
    std::mutex mutex;
    LinkSet set;
  };
  Shard& shardFor(const LinkView& record);
  std::array<Shard, kShards> shards_;
};

}  // namespace piuparts
