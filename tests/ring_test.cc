#include "sys/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// Pushes and pops in a random mix, through many growths with the items
// wrapped around the buffer's end, against a deque.
TEST(Ring, KeepsTheOrderOfADequeThroughGrowthAndWrapping) {
  sys::Ring<int> ring;
  std::deque<int> model;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned choice = random() % 10;
    if (choice < 6) {
      int item = step;
      ring.pushBack(item);
      model.push_back(step);
    } else if (!model.empty()) {
      int out = -1;
      ring.popFront(out);
      ASSERT_EQ(out, model.front());
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size());
  }
  while (!model.empty()) {
    int out = -1;
    ring.popFront(out);
    ASSERT_EQ(out, model.front());
    model.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

// A queue in steady use allocates nothing: what a pop leaves in a slot comes
// back to whoever pushes into that slot next.
TEST(Ring, ASpentValueGoesBackToTheNextPushInItsSlot) {
  auto nth = [](int i) { return "item " + std::to_string(i) + std::string(40, '.'); };
  sys::Ring<std::string> ring;
  std::string out;
  std::vector<std::string> given;  // what each push left in its item
  for (int i = 0; i < 100; ++i) {
    std::string item = nth(i);
    ring.pushBack(item);
    given.push_back(item);
    ring.popFront(out);
    ASSERT_EQ(out, nth(i));
  }
  int recycled = 0;
  for (int i = 0; i < 100; ++i) {
    if (given[i].empty()) continue;
    ++recycled;
    // Only items popped before the push can have come back.
    bool earlier = false;
    for (int j = 0; j < i; ++j)
      earlier = earlier || given[i] == nth(j);
    EXPECT_TRUE(earlier) << "push " << i << " got back " << given[i];
  }
  EXPECT_GT(recycled, 50) << "pops' spent values do not come back to the pushes";
}

// What one ring hands to another keeps its order, and the values spent from
// the other come back to the pushes into the first, for its producer.
TEST(Ring, MovingToAnotherRingSendsItsSpentValuesBack) {
  auto nth = [](int round, int i) {
    return "round " + std::to_string(round) + " item " + std::to_string(i) + std::string(40, '.');
  };
  sys::Ring<std::string> queue;
  sys::Ring<std::string> held;
  std::string out;
  int recycled = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 4; ++i) {
      std::string item = nth(round, i);
      queue.pushBack(item);
      if (item.empty()) continue;
      ++recycled;
      EXPECT_TRUE(item.starts_with("round ")) << item;
    }
    for (int i = 0; i < 4; ++i)
      queue.moveFrontTo(held);
    EXPECT_TRUE(queue.empty());
    for (int i = 0; i < 4; ++i) {
      held.popFront(out);
      ASSERT_EQ(out, nth(round, i));
    }
  }
  EXPECT_GT(recycled, 80) << "values spent from the second ring do not come back";
}

TEST(Ring, ClearDropsItemsAndSpentValues) {
  sys::Ring<std::string> ring;
  for (int i = 0; i < 20; ++i) {
    std::string item = "a long item that lives on the heap " + std::to_string(i);
    ring.pushBack(item);
  }
  std::string out = "a spent value that lives on the heap too";
  ring.popFront(out);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  for (int i = 0; i < 40; ++i) {
    std::string item = std::to_string(i);
    ring.pushBack(item);
    EXPECT_TRUE(item.empty()) << "push " << i << " got back " << item;
  }
  ring.popFront(out);
  EXPECT_EQ(out, "0");
}

}  // namespace
