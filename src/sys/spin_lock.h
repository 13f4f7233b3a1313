#pragma once

#include <sched.h>

#include <atomic>

#include "sys/parking.h"

namespace sys {

// A lock for critical sections of a few dozen instructions. Under contention
// a mutex sends its waiters to sleep in the kernel, which costs far more than
// the section itself; this one spins, and yields the processor only when the
// holder seems not to be running.
class SpinLock {
 public:
  void lock() {
    for (unsigned spins = 0;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins % 256 == 0) {
          sched_yield();
        } else {
          cpuRelax();
        }
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace sys
