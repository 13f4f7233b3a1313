#pragma once

#include <atomic>

namespace sys {

// A piece of work that several threads may offer to do: the first to claim
// it does it, and anyone can wait until it is done. The waits sleep: the
// thread at it may have lost its processor, and spinning would only keep it
// off longer.
class WorkClaim {
 public:
  // Whether the caller won the work and must do it, then call finish.
  bool claim() {
    int expected = kOpen;
    return state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
  }
  // Marks the claimed work done, publishing what it wrote, and wakes waiters.
  void finish() {
    state_.store(kDone, std::memory_order_release);
    state_.notify_all();
  }
  // Does work unless another thread has claimed it.
  template <class Work>
  void doOnce(Work work) {
    if (!claim()) return;
    work();
    finish();
  }
  // Marks the work done without doing it, unless another thread has claimed
  // it; whether it did.
  bool skip() {
    if (!claim()) return false;
    finish();
    return true;
  }
  bool done() const { return state_.load(std::memory_order_acquire) == kDone; }
  void await() const {
    for (int state; (state = state_.load(std::memory_order_acquire)) != kDone;)
      state_.wait(state, std::memory_order_acquire);
  }

 private:
  enum : int { kOpen, kClaimed, kDone };
  std::atomic<int> state_{kOpen};
};

}  // namespace sys
