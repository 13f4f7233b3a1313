#include "piuparts/parking.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace piuparts {

namespace {

// About the time a sleeping thread takes to wake up: long enough to catch a
// partner that answers promptly, short enough to cost little when none does.
constexpr int kSpins = 4000;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futexWakeOne(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

}  // namespace

void Parking::wait() {
  for (int i = 0; i < kSpins; ++i) {
    if (state_.load(std::memory_order_acquire) == kReleased)
      return;
    cpuRelax();
  }
  std::uint32_t expected = kWaiting;
  if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire))
    return;
  // Spurious and stale wake-ups are possible: only the state decides.
  while (state_.load(std::memory_order_acquire) != kReleased)
    futexWait(&state_, kSleeping);
}

void Parking::release() {
  // After this exchange the waiter may return and its Parking vanish; the
  // futex call then only names a stale address, which the kernel tolerates.
  if (state_.exchange(kReleased, std::memory_order_release) == kSleeping)
    futexWakeOne(&state_);
}

}  // namespace piuparts
