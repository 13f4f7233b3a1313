/*
 * Subdirectories found in a listing are queued with AheadWork, and whichever thread first moves
 * one from kQueued to kReading reads it. That thread also queues directories nested inside, then
 * publishes the results with kDone. ReadAhead::take moves those results out, so it may be called
 * only once per directory.
 */
#include "piuparts/walk/read_ahead.h"

namespace piuparts {

void Lookahead::extend(const Listing& listing, const WalkPosition& where, size_t from,
                       AheadWork& work, int depth) {
  // scanned_ never moves back, so no entry is queued twice; with four waiting, a later call
  // resumes just past the last one queued.
  for (scanned_ = std::max(scanned_, from); ahead_.size() < kWidth && scanned_ < listing.size();
       ++scanned_) {
    if (!listing.seemsDirectory(scanned_)) continue;
    WalkPosition position = where;
    position.push_back(scanned_);
    auto directory =
        std::make_shared<ReadAhead>(listing.entryPath(scanned_), std::move(position), depth);
    work.readAhead(directory);
    ahead_.emplace_back(scanned_, std::move(directory));
  }
}

std::shared_ptr<ReadAhead> Lookahead::take(size_t i) {
  while (!ahead_.empty() && ahead_.front().first < i)
    ahead_.pop_front();
  // A front entry beyond i stays queued for its own turn.
  if (ahead_.empty() || ahead_.front().first != i) return nullptr;
  std::shared_ptr<ReadAhead> directory = std::move(ahead_.front().second);
  ahead_.pop_front();
  return directory;
}

void ReadAhead::run(AheadWork& work) {
  int expected = kQueued;
  if (!state_.compare_exchange_strong(expected, kReading, std::memory_order_acq_rel)) return;
  auto listing = std::make_shared<Listing>();
  error_ = listing->read(path_);
  if (!error_) {
    work.examine(listing);
    // At kDepth 2, a depth 1 directory queues depth 2 ones, which queue none.
    if (depth_ < Lookahead::kDepth) nested_.extend(*listing, position_, 0, work, depth_ + 1);
  }
  listing_ = std::move(listing);
  // Must follow the writes to listing_, error_ and nested_: take reads them without a lock once it
  // sees kDone.
  state_.store(kDone, std::memory_order_release);
  state_.notify_all();
}

ReadAhead::Taken ReadAhead::take(AheadWork& work) {
  run(work);
  // Whoever reads it may have lost its processor: sleep, do not spin.
  for (int state; (state = state_.load(std::memory_order_acquire)) != kDone;)
    state_.wait(state, std::memory_order_acquire);
  return {std::move(listing_), std::move(error_), std::move(nested_)};
}

}  // namespace piuparts
