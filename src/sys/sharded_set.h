#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace sys {

// A hash set that many threads fill at once. It is split into shards with a
// lock each, chosen by the element's hash, so that threads seldom meet on a
// lock even when every one of them inserts the same elements again and again.
// Set is a std::unordered_set whose hasher and key-equal may be transparent.
template <class Set, size_t kShards = 64>
class ShardedSet {
 public:
  // Adds the element make(key) unless one equal to key is there; make is
  // called only then, so that a key already present costs no element. Safe
  // from any thread.
  template <class Key, class Make>
  void insert(const Key& key, Make make) {
    Shard& shard = shardFor(key);
    std::lock_guard lock(shard.mutex);
    if (shard.set.find(key) == shard.set.end()) shard.set.insert(make(key));
  }
  void insert(typename Set::value_type&& element) {
    Shard& shard = shardFor(element);
    std::lock_guard lock(shard.mutex);
    shard.set.insert(std::move(element));
  }

  // Every element, a set per shard that holds any, and this set left empty.
  // Call it once no thread inserts any more. The shards are not merged into
  // one set: that would touch every element once more.
  std::vector<Set> takeAll() {
    std::vector<Set> all;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      if (!shard.set.empty()) all.push_back(std::exchange(shard.set, Set{}));
    }
    return all;
  }

 private:
  struct alignas(64) Shard {
    std::mutex mutex;
    Set set;
  };
  template <class Key>
  Shard& shardFor(const Key& key) {
    // The high half: each shard's own buckets use the low bits.
    const size_t hash = typename Set::hasher{}(key);
    return shards_[(hash >> 32) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace sys
