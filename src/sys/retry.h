#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace sys {

// How long the walk and the readers wait for a descriptor held elsewhere
// rather than fail: the walk holds directories open ahead of the readers only
// until their entries are examined, and the C library opens a file of its own
// now and then, mostly for milliseconds.
inline constexpr std::chrono::seconds kDescriptorPatience(1);

// Calls attempt at once and, while it returns false, again after a pause
// (1 ms, then twice the last, up to 50 ms) until patience has passed; returns
// its last answer. For what another holder gives back soon but at no signal:
// a free descriptor, a broken lease. An attempt that succeeds at once costs
// no clock reading.
template <class Attempt>
bool retryWithPauses(std::chrono::steady_clock::duration patience, Attempt attempt) {
  using std::chrono::milliseconds;
  if (attempt()) return true;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (milliseconds pause(1);; pause = std::min(pause * 2, milliseconds(50))) {
    std::this_thread::sleep_for(pause);
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace sys
