#include "piuparts/examiners.h"

#include <string>

namespace piuparts {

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
      return error;
    }
  }
  return {};
}

void Examiners::submit(const std::shared_ptr<Listing>& listing) {
  if (threads_.empty() || listing->size() == 0) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(listing);
  }
  wake_.notify_all();
}

void Examiners::work() {
  for (;;) {
    std::shared_ptr<Listing> listing;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      listing = queue_.front();
    }
    while (listing->examineNext()) {
    }
    std::lock_guard lock(mutex_);
    if (!queue_.empty() && queue_.front() == listing) queue_.pop_front();
  }
}

}  // namespace piuparts
