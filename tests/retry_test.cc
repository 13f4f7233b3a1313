#include "sys/retry.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each case calls the retry `calls` times with a patience of 100 ms, on an
// attempt that first succeeds at attempt succeedsAt (0: never).
TEST(RetryWithPauses, TriesAtOnceThenWithPausesUntilPatienceEnds) {
  const struct {
    const char* name;
    int calls;
    int succeedsAt;
    bool result;
    int attempts;  // a call's, exactly, or at least when it gives up
    milliseconds atLeast;
    milliseconds below;  // all calls together
  } cases[] = {
      // The common case of every caller: no pause at all. A pause before
      // the first attempt would cost these calls 200 ms or more.
      {"at once", 200, 1, true, 1, milliseconds(0), milliseconds(100)},
      // Pauses of 1 and 2 ms before the second and third attempts.
      {"third attempt", 1, 3, true, 3, milliseconds(3), milliseconds(1000)},
      {"never", 1, 0, false, 3, milliseconds(100), milliseconds(5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = steady_clock::now();
    for (int call = 0; call < c.calls; ++call) {
      int attempts = 0;
      const bool result = sys::retryWithPauses(milliseconds(100), [&] {
        ++attempts;
        return attempts == c.succeedsAt;
      });
      ASSERT_EQ(result, c.result);
      if (c.result) {
        ASSERT_EQ(attempts, c.attempts);
      } else {
        ASSERT_GE(attempts, c.attempts);
      }
    }
    const auto took = steady_clock::now() - began;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
