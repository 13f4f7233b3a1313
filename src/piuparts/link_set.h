#pragma once

#include <array>
#include <mutex>
#include <unordered_set>

#include "piuparts/link.h"

namespace piuparts {

// Distinct links; equal records collapse into one.
using LinkSet = std::unordered_set<link, linkHash>;

// The run's link set, filled by every reader at once. It is split into
// shards with a lock each, chosen by the record's hash, so that readers
// seldom meet on a lock and no thread of its own has to collect records:
// one set, however many readers, keeps the links' memory independent of
// -parallel.
class SharedLinkSet {
 public:
  // Adds record unless an equal one is there. Safe from any thread.
  void insert(link&& record);
  // Every record, in one set; the shared set is left empty. Call it once no
  // thread inserts any more.
  LinkSet takeAll();

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mutex;
    LinkSet set;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace piuparts
