#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <vector>

#include "atomically/stream.h"
#include "piuparts/link.h"
#include "piuparts/link_set.h"
#include "sys/error.h"

namespace piuparts {

// A record with the first eight bytes of its package as a number: where two
// keys differ, they order the records as byPkg does.
struct KeyedLink {
  uint64_t key;
  const link* record;
};
// Appends one record as the links file holds it: {"binpackage":...,"from":...,"to":...}.
void appendLinkObject(std::string& text, const link& record);

// The links file's text, built by several threads at once, so that ordering
// the links and writing them as JSON no longer fall to the one thread that
// then compresses them: on the 3 GiB tree's 11,144 links that took that thread
// 12-16 ms, touching records that lie cold in the readers' caches.
//
// Once every thread is done adding links, each sorts some of the shards'
// records; once all are sorted, each writes one stretch of the file's order,
// merged from every shard. However many threads, the text is the same.
class LinksText {
 public:
  // links must not end while this is in use; `threads` threads must each
  // call build() once, when they no longer change links.
  LinksText(const SharedLinkSet& links, std::ptrdiff_t threads);
  LinksText(const LinksText&) = delete;
  LinksText& operator=(const LinksText&) = delete;

  // One thread's share of the work; returns when that is done.
  void build();
  // After every build() has returned: the text, handed to out a stretch at a time.
  sys::Error writeTo(atomically::Stream& out) const;
  std::string str() const;

 private:
  // Once all shards are sorted: where each stretch begins in each of them.
  void split();
  void writeStretch(size_t stretch);
  std::vector<std::string_view> pieces() const;

  const SharedLinkSet& links_;
  const size_t stretches_;
  std::vector<std::vector<KeyedLink>> sorted_;  // a shard's records, in order
  // bounds_[s * shards + i]: where stretch s begins in shard i's records.
  std::vector<size_t> bounds_;
  // Every record as ",{...}": the first comma is left out when written.
  std::vector<std::string> texts_;
  std::atomic<size_t> nextShard_{0};
  std::atomic<size_t> nextStretch_{0};
  // Latches count and need no memory per thread, unlike a barrier: -parallel
  // may be far larger than the threads that can start.
  const std::ptrdiff_t threads_;
  std::latch allRead_;
  std::atomic<std::ptrdiff_t> sortersDone_{0};
  std::latch split_{1};
};

}  // namespace piuparts
