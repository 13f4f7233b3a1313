/*
 * Runs helper threads that share two queues under one mutex. A worker takes a waiting directory
 * first; otherwise it joins the others on the front listing. Starting must be finished before work
 * is handed in, because the handing-in methods test the thread list without the lock and do
 * nothing when it is empty.
 */
#include "piuparts/walk/examiners.h"

#include <algorithm>

namespace piuparts {

Examiners::~Examiners() {
  {
    // Set under the mutex, so a worker about to sleep cannot miss it; work still queued is
    // dropped.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (sys::Thread& thread : threads_)
    thread.join();
}

sys::Error Examiners::start(int n) {
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (sys::Error error = threads_.emplace_back().start(
            [this] { work(); }, "examiner thread " + std::to_string(i + 1))) {
      // The destructor joins every element, so the one that failed must go; threads started
      // earlier keep running.
      threads_.pop_back();
      return error;
    }
  }
  return {};
}

void Examiners::examine(const std::shared_ptr<Listing>& listing) {
  if (threads_.empty() || listing->size() == 0) return;  // the walker examines itself
  {
    std::lock_guard lock(mutex_);
    listings_.push_back(listing);
  }
  wake_.notify_all();
}

void Examiners::readAhead(const std::shared_ptr<ReadAhead>& directory) {
  if (threads_.empty()) return;  // the walker reads it when it gets there
  {
    std::lock_guard lock(mutex_);
    const auto later = std::upper_bound(
        directories_.begin(), directories_.end(), directory,
        [](const std::shared_ptr<ReadAhead>& a, const std::shared_ptr<ReadAhead>& b) {
          return a->position() < b->position();
        });
    directories_.insert(later, directory);
    urgent_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_all();
}

void Examiners::work() {
  for (;;) {
    std::shared_ptr<ReadAhead> directory;
    std::shared_ptr<Listing> listing;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !directories_.empty() || !listings_.empty(); });
      if (stopping_) return;
      if (!directories_.empty()) {
        directory = std::move(directories_.front());
        directories_.pop_front();
        urgent_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        // A listing's entries are examined by all threads at once.
        listing = listings_.front();
      }
    }
    if (directory) {
      directory->run(*this);
      continue;
    }
    // A newly queued directory interrupts the examining. The relaxed count is only a hint; the
    // directory itself is taken under the mutex.
    while (urgent_.load(std::memory_order_relaxed) == 0 && listing->examineNext()) {
    }
    std::lock_guard lock(mutex_);
    // Several workers may finish the same listing, and only the first finds it still in front.
    // After an interruption, unclaimed entries keep it queued.
    if (listing->allClaimed() && !listings_.empty() && listings_.front() == listing) {
      listings_.pop_front();
    }
  }
}

}  // namespace piuparts
