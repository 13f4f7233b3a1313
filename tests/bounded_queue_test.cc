/*
 * Checks a blocking queue of fixed capacity: pushAll puts in a batch, pop takes out one item, and
 * close ends the traffic. The single-threaded cases stay within capacity and close before popping
 * to the end, since a push into a full open queue or a pop from an empty one would wait forever.
 * The threaded cases on waiting start the side that should block, sleep, check where they can that
 * it has not returned, then release it from the main thread.
 */
#include "sys/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using sys::BoundedQueue;

// Long enough for a thread that should wait to have run past the point where
// it would have returned if it did not. A correct queue passes whatever the
// machine's speed; a wrong one is caught on all but a stalled machine.
void letOthersRun() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Half-open, like a pair of iterators: range(2, 5) gives 2, 3, 4, and from >= to gives an empty
// vector.
std::vector<int> range(int from, int to) {
  std::vector<int> values;
  for (int i = from; i < to; ++i)
    values.push_back(i);
  return values;
}

TEST(BoundedQueue, ItemsComeOutInOrder) {
  BoundedQueue<std::unique_ptr<int>> queue(8);
  std::vector<std::unique_ptr<int>> batch;
  for (int i = 0; i < 5; ++i)
    batch.push_back(std::make_unique<int>(i));
  ASSERT_TRUE(queue.pushAll(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(queue.sizeHint(), 5u);
  // Closed before the popping starts, so that the sixth pop below reports the end rather than wait
  // for another item.
  queue.close();
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<int> out;
    ASSERT_TRUE(queue.pop(out)) << "item " << i;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*out, i);
  }
  std::unique_ptr<int> out;
  EXPECT_FALSE(queue.pop(out)) << "closed and empty";
  EXPECT_EQ(queue.sizeHint(), 0u);
}

TEST(BoundedQueue, PopWaitsForAnItem) {
  BoundedQueue<std::string> queue(4);
  std::promise<std::string> got;
  std::atomic<bool> returned{false};
  std::thread consumer([&] {
    std::string value;
    // pop runs first, so value is filled before it is read. The promise carries it to the main
    // thread, whose get() waits for it without a sleep.
    got.set_value(queue.pop(value) ? value : "(closed)");
    returned.store(true);
  });
  letOthersRun();
  EXPECT_FALSE(returned.load()) << "pop returned from an empty queue";
  std::vector<std::string> batch{"hand-off"};
  ASSERT_TRUE(queue.pushAll(batch));
  EXPECT_EQ(got.get_future().get(), "hand-off");
  consumer.join();
}

TEST(BoundedQueue, PushWaitsForRoomAndKeepsOrder) {
  BoundedQueue<int> queue(2);
  // Three times the capacity: with 0 and 1 queued the producer waits with 2 in hand, and the pops
  // below make room for the rest.
  std::vector<int> batch = range(0, 6);
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(queue.pushAll(batch));
    returned.store(true);
  });
  letOthersRun();
  EXPECT_FALSE(returned.load()) << "six items went into room for two";
  EXPECT_LE(queue.sizeHint(), 2u);
  std::vector<int> received;
  for (int i = 0; i < 6; ++i) {
    int value = -1;
    ASSERT_TRUE(queue.pop(value));
    received.push_back(value);
  }
  producer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(received, range(0, 6));
}

TEST(BoundedQueue, CloseWakesEveryWaitingConsumer) {
  BoundedQueue<int> queue(4);
  constexpr int kConsumers = 6;
  std::atomic<int> returned{0};
  std::atomic<int> gotItem{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      int value;
      if (queue.pop(value)) ++gotItem;
      ++returned;
    });
  }
  letOthersRun();
  EXPECT_EQ(returned.load(), 0);
  queue.close();
  for (std::thread& t : consumers)
    t.join();
  EXPECT_EQ(returned.load(), kConsumers);
  EXPECT_EQ(gotItem.load(), 0);
}

TEST(BoundedQueue, CloseDrainsWhatIsQueuedFirst) {
  BoundedQueue<int> queue(4);
  std::vector<int> batch = range(0, 3);
  ASSERT_TRUE(queue.pushAll(batch));
  queue.close();
  std::vector<int> received;
  // value needs no initial value: pop fills it before the body runs, and returns false to end the
  // loop once the queue is closed and empty.
  for (int value; queue.pop(value);)
    received.push_back(value);
  EXPECT_EQ(received, range(0, 3));
}

TEST(BoundedQueue, CloseReleasesAWaitingProducerWithWhatIsLeft) {
  BoundedQueue<int> queue(2);
  std::vector<int> batch = range(0, 5);
  std::promise<bool> pushed;
  std::thread producer([&] { pushed.set_value(queue.pushAll(batch)); });
  letOthersRun();
  queue.close();
  EXPECT_FALSE(pushed.get_future().get());
  producer.join();
  // The two that fitted stay queued; the rest are handed back, in order.
  EXPECT_EQ(batch, range(2, 5));
  std::vector<int> received;
  for (int value; queue.pop(value);)
    received.push_back(value);
  EXPECT_EQ(received, range(0, 2));
  std::vector<int> late{9};
  EXPECT_FALSE(queue.pushAll(late));
  EXPECT_EQ(late, std::vector<int>{9});
}

// Many producers and consumers through a small queue: every item arrives
// exactly once, and each producer's items arrive in its order.
TEST(BoundedQueue, ManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 8;
  constexpr int kItems = 20000;  // per producer
  // Smaller than a batch of 37, so one pushAll has to go in by parts while other producers compete
  // for the room.
  BoundedQueue<int> queue(16);
  // Sized before the threads start and not resized after. Each consumer appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (int value; queue.pop(value);)
        received[c].push_back(value);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<int> batch;
      for (int i = 0; i < kItems; ++i) {
        // Puts producer and position into one number: p = 2, i = 5 gives 40005, and 40005 / 20000
        // gives back 2.
        batch.push_back(p * kItems + i);
        // Batches of every size from 1 to 37.
        if (batch.size() > static_cast<size_t>(i % 37)) {
          ASSERT_TRUE(queue.pushAll(batch));
        }
      }
      // The last push inside the loop falls at i = 19980, a multiple of 37, which leaves 19 items
      // to send here.
      ASSERT_TRUE(queue.pushAll(batch));
    });
  }
  for (std::thread& t : producers)
    t.join();
  // Has to follow the producers' joins: closing earlier would make a waiting pushAll return false
  // with items unsent.
  queue.close();
  for (std::thread& t : consumers)
    t.join();

  std::vector<int> seen(kProducers * kItems, 0);
  for (const std::vector<int>& values : received) {
    // Order is checked within one consumer's list, as the lists have no common order. Starting at
    // -1 lets value 0 pass.
    std::vector<int> last(kProducers, -1);
    for (const int value : values) {
      ASSERT_GE(value, 0);
      ASSERT_LT(value, kProducers * kItems);
      ++seen[static_cast<size_t>(value)];
      const int producer = value / kItems;
      EXPECT_GT(value, last[producer]) << "out of its producer's order";
      last[producer] = value;
    }
  }
  for (size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], 1) << "item " << i;
}

}  // namespace
