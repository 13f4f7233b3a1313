/*
 * Collects distinct links in shards, each under its own lock, and hands the shards' sets over at
 * the end. Equal records have equal hashes and so meet in one shard, which keeps the sets free of
 * common records.
 */
#include "piuparts/link_set.h"

#include <utility>

namespace piuparts {

SharedLinkSet::Shard& SharedLinkSet::shardFor(const LinkView& record) {
  // The high half: the set's own buckets use the low bits.
  return shards_[(LinkHash{}(record) >> 32) % kShards];
}

void SharedLinkSet::insert(const LinkView& record) {
  Shard& shard = shardFor(record);
  std::lock_guard lock(shard.mutex);
  if (shard.set.find(record) == shard.set.end()) {
    shard.set.insert(toLink(record));
  }
}

void SharedLinkSet::insert(link&& record) {
  Shard& shard = shardFor(viewOf(record));
  std::lock_guard lock(shard.mutex);
  shard.set.insert(std::move(record));
}

LinkSets SharedLinkSet::takeAll() {
  LinkSets all;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    // Empty shards are left out, so the result may have fewer than kShards sets.
    if (!shard.set.empty()) all.push_back(std::exchange(shard.set, LinkSet{}));
  }
  return all;
}

}  // namespace piuparts
