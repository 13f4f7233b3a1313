#include "sys/work_claim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Of many threads offering, exactly one does the work, and every waiter sees
// what it wrote once await returns.
TEST(WorkClaim, OneDoesItAndTheOthersSeeIt) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sys::WorkClaim work;
    int result = 0;  // written by the winner only, read after await
    std::atomic<int> winners{0};
    std::vector<int> seen(8, -1);
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        work.doOnce([&] {
          winners.fetch_add(1);
          result = 42;
        });
        work.await();
        seen[t] = result;
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(work.done());
    EXPECT_EQ(seen, std::vector<int>(8, 42));
  }
}

// A waiter that came first sleeps until the work is finished, however late.
TEST(WorkClaim, AwaitSleepsUntilFinished) {
  sys::WorkClaim work;
  ASSERT_TRUE(work.claim());
  EXPECT_FALSE(work.claim());
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    work.await();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(work.done());
  work.finish();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(work.claim());
}

// Open work that is skipped counts as done, and no later offer does it; work
// another thread has claimed cannot be skipped, and waits to be finished.
TEST(WorkClaim, SkipMarksOnlyOpenWorkDone) {
  sys::WorkClaim open;
  EXPECT_TRUE(open.skip());
  EXPECT_TRUE(open.done());
  bool did = false;
  open.doOnce([&did] { did = true; });
  EXPECT_FALSE(did);
  EXPECT_FALSE(open.skip());

  sys::WorkClaim claimed;
  ASSERT_TRUE(claimed.claim());
  EXPECT_FALSE(claimed.skip());
  EXPECT_FALSE(claimed.done());
  claimed.finish();
  EXPECT_TRUE(claimed.done());
}

}  // namespace
