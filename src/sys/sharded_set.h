#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sys {

// A hash set that many threads fill at once. It is split into shards with a
// lock each, chosen by the element's hash, so that threads seldom meet on a
// lock even when every one of them inserts the same elements again and again.
// Set is a std::unordered_set whose hasher and key-equal may be transparent.
//
// The shards are many, and a lock is held only to look up or to link in an
// element made beforehand: on a busy host a thread that holds a lock may lose
// its processor for milliseconds, and with few shards most other threads
// soon wait for that one.
template <class Set, size_t kShards = 1024>
class ShardedSet {
 public:
  // Adds the element make(key) unless one equal to key is there; make is
  // called only when none was found, so that a key already present costs no
  // element. Should another thread add an equal one meanwhile, the one made
  // is dropped. Safe from any thread.
  template <class Key, class Make>
  void insert(const Key& key, Make make) {
    Shard& shard = shardFor(key);
    {
      std::lock_guard lock(shard.mutex);
      if (shard.set.find(key) != shard.set.end()) return;
    }
    typename Set::value_type element = make(key);
    std::lock_guard lock(shard.mutex);
    shard.set.insert(std::move(element));
  }

  // Every element, a set per shard that holds any, and this set left empty.
  // Call it once no thread inserts any more. The shards are not merged into
  // one set: that would touch every element once more.
  std::vector<Set> takeAll() {
    std::vector<Set> all;
    for (size_t i = 0; i < kShards; ++i) {
      Shard& shard = shards_[i];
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
  std::unique_ptr<Shard[]> shards_ = std::make_unique<Shard[]>(kShards);  // too many for a stack
};

}  // namespace sys
