#pragma once

#include <atomic>
#include <cstdint>

namespace sys {

// Tells the processor this thread is spinning.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long wait() spins before it sleeps, in pauses (a few tens of
// nanoseconds each). Spinning only pays when the partner thread is running
// on another processor, so set it long when there are processors to spare.
void setSpinLimit(int pauses);
inline constexpr int kShortSpin = 4000;  // about 0.1 ms
inline constexpr int kLongSpin = 80000;  // about 2 ms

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

}  // namespace sys
