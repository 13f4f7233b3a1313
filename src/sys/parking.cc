#include "sys/parking.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sys {

namespace {

std::atomic<int> spinLimit{kShortSpin};

void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futexWakeOne(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

}  // namespace

void setSpinLimit(int pauses) {
  spinLimit.store(pauses, std::memory_order_relaxed);
}

void Parking::wait() {
  const int spins = spinLimit.load(std::memory_order_relaxed);
  for (int i = 0; i < spins; ++i) {
    if (state_.load(std::memory_order_acquire) == kReleased) return;
    cpuRelax();
  }
  std::uint32_t expected = kWaiting;
  if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) return;
  // Spurious and stale wake-ups are possible: only the state decides.
  while (state_.load(std::memory_order_acquire) != kReleased)
    futexWait(&state_, kSleeping);
}

void Parking::release() {
  // After this exchange the waiter may return and its Parking vanish; the
  // futex call then only names a stale address, which the kernel tolerates.
  if (state_.exchange(kReleased, std::memory_order_release) == kSleeping) futexWakeOne(&state_);
}

}  // namespace sys
