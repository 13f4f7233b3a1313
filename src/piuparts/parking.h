#pragma once

#include <atomic>
#include <cstdint>

namespace piuparts {

// A one-shot wake-up for one waiting thread. wait() spins for a short while,
// then sleeps on a futex; release() makes a system call only when the waiter
// has gone to sleep. Everything written before release() is visible after
// wait() returns.
class Parking {
 public:
  void wait();
  void release();

 private:
  enum : std::uint32_t { kWaiting, kSleeping, kReleased };
  std::atomic<std::uint32_t> state_{kWaiting};
};

}  // namespace piuparts
