/*
 * Reads directories and examines their entries on a few threads ahead of the walk. One queue holds
 * both kinds of job: directories to read go to its front, listings to its back, and a directory
 * once read has its listing queued in turn. A ReadAhead is read by whoever claims it first, a
 * thread or the caller of take(), and take() waits for the outcome.
 */
#include "piuparts/examiners.h"

#include <sched.h>

#include "piuparts/parking.h"

namespace piuparts {

void ReadAhead::run(Examiners& examiners) {
  int expected = kQueued;
  // Only one caller gets past this; the others return at once, perhaps before the listing is read.
  if (!state_.compare_exchange_strong(expected, kReading, std::memory_order_acq_rel)) return;
  auto listing = std::make_shared<Listing>();
  error_ = listing->read(path_);
  if (!error_) examiners.examine(listing);
  listing_ = std::move(listing);
  // Publishes error_ and listing_ to the acquire load in take(), so both must be set before it.
  state_.store(kDone, std::memory_order_release);
}

std::shared_ptr<Listing> ReadAhead::take(Examiners& examiners, sys::Error& error) {
  // Reads the directory here if no thread has claimed it, as when post() dropped the job for want
  // of threads.
  run(examiners);
  for (unsigned spins = 0; state_.load(std::memory_order_acquire) != kDone;) {
    if (++spins % 64 == 0) {
      sched_yield();
    } else {
      cpuRelax();
    }
  }
  error = std::move(error_);
  return std::move(listing_);
}

Examiners::~Examiners() {
  {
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
      // Drops the entry that did not start, so the destructor joins only running threads.
      threads_.pop_back();
      return error;
    }
  }
  return {};
}

void Examiners::examine(const std::shared_ptr<Listing>& listing) {
  if (listing->size() > 0) post({listing, nullptr}, false);
}

void Examiners::readAhead(const std::shared_ptr<ReadAhead>& directory) {
  post({nullptr, directory}, true);
}

void Examiners::post(Job job, bool urgent) {
  if (threads_.empty()) return;  // the walker does the work when it needs it
  {
    std::lock_guard lock(mutex_);
    if (urgent) {
      queue_.push_front(std::move(job));
      urgent_.fetch_add(1, std::memory_order_relaxed);
    } else {
      queue_.push_back(std::move(job));
    }
  }
  wake_.notify_all();
}

void Examiners::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      // Copied, not moved: a listing stays at the front for other threads to share.
      job = queue_.front();
      // A directory is read by one thread; a listing's entries by all of them.
      if (job.directory) {
        queue_.pop_front();
        urgent_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if (job.directory) {
      job.directory->run(*this);
      continue;
    }
    // The walk needs a directory read ahead sooner than these entries.
    while (urgent_.load(std::memory_order_relaxed) == 0 && job.listing->examineNext()) {
    }
    std::lock_guard lock(mutex_);
    // Another thread may have popped this listing already, or a directory may have been put before
    // it, so the front is compared first.
    if (job.listing->allClaimed() && !queue_.empty() && queue_.front().listing == job.listing) {
      queue_.pop_front();
    }
  }
}

}  // namespace piuparts
