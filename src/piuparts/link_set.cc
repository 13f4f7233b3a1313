#include "piuparts/link_set.h"

#include <utility>

namespace piuparts {

void SharedLinkSet::insert(link&& record) {
  // The high half: the set's own buckets use the low bits.
  Shard& shard = shards_[(linkHash{}(record) >> 32) % kShards];
  std::lock_guard lock(shard.mutex);
  shard.set.insert(std::move(record));
}

LinkSet SharedLinkSet::takeAll() {
  size_t total = 0;
  for (Shard& shard : shards_)
    total += shard.set.size();
  LinkSet all;
  all.reserve(total);
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    all.merge(shard.set);  // moves the nodes; no record is copied
    shard.set = LinkSet{};
  }
  return all;
}

}  // namespace piuparts
