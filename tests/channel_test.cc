/*
 * Checks a channel without a buffer, where send returns once a receiver has taken the value. Some
 * cases hold one side waiting, then release it with the other side or with close; others run many
 * threads and account for the values sent. Those runs share one order: join the senders, close the
 * channel, join the receivers. Closing first would fail sends still waiting, and joining the
 * receivers first would hang, as they loop until receive returns false.
 */
#include "sys/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "piuparts/link.h"

namespace {

using sys::Channel;

// Long enough for a thread that should wait to have run past the point where
// it would have returned if it did not. A correct channel passes whatever the
// machine's speed; a wrong one is caught on all but a stalled machine.
void letOthersRun() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(Channel, SendWaitsForAReceiver) {
  sys::Channel<std::unique_ptr<int>> channel;
  std::atomic<bool> returned{false};
  // Plain, unlike returned: the main thread reads it after the join, while returned is also read
  // with the sender still running.
  bool sent = false;
  std::thread sender([&] {
    sent = channel.send(std::make_unique<int>(42));
    returned.store(true);
  });
  letOthersRun();
  EXPECT_FALSE(returned.load()) << "send returned with nobody receiving";

  std::unique_ptr<int> value;
  ASSERT_TRUE(channel.receive(value));
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(sent);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 42);
}

TEST(Channel, ReceiveWaitsForASender) {
  sys::Channel<std::string> channel;
  std::atomic<bool> returned{false};
  bool received = false;
  std::string value;
  std::thread receiver([&] {
    received = channel.receive(value);
    returned.store(true);
  });
  letOthersRun();
  EXPECT_FALSE(returned.load()) << "receive returned with nobody sending";

  EXPECT_TRUE(channel.send("hand-off"));
  receiver.join();
  EXPECT_TRUE(received);
  EXPECT_EQ(value, "hand-off");
}

TEST(Channel, CloseWakesEveryWaitingReceiver) {
  sys::Channel<int> channel;
  constexpr int kReceivers = 6;
  std::vector<int> values(kReceivers, -1);
  // -1 stands for a thread that stored no result. The elements are int because neighbours in a
  // vector<bool> may share a byte and can't be set from several threads.
  std::vector<int> results(kReceivers, -1);
  std::atomic<int> returned{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&, i] {
      results[i] = channel.receive(values[i]) ? 1 : 0;
      ++returned;
    });
  }
  letOthersRun();
  EXPECT_EQ(returned.load(), 0);
  channel.close();
  for (std::thread& t : receivers)
    t.join();
  for (int i = 0; i < kReceivers; ++i) {
    EXPECT_EQ(results[i], 0) << "receiver " << i;
    EXPECT_EQ(values[i], -1) << "receiver " << i << " got a value";
  }
}

TEST(Channel, AfterCloseReceiveEndsAndSendFails) {
  sys::Channel<int> channel;
  channel.close();
  // A failed receive must leave its argument alone, so the 7 has to survive.
  int value = 7;
  EXPECT_FALSE(channel.receive(value));
  EXPECT_FALSE(channel.receive(value));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(channel.send(1));
  // Asked again after the failed send, whose 1 must not have been left behind for a receiver.
  EXPECT_FALSE(channel.receive(value));
  EXPECT_EQ(value, 7);
}

TEST(Channel, CloseReleasesAWaitingSenderWithoutDelivering) {
  sys::Channel<int> channel;
  int sent = -1;
  std::thread sender([&] { sent = channel.send(5) ? 1 : 0; });
  letOthersRun();
  channel.close();
  sender.join();
  EXPECT_EQ(sent, 0);
  int value = -1;
  // The sender was told that its 5 was not delivered, so no receiver may get it later.
  EXPECT_FALSE(channel.receive(value));
  EXPECT_EQ(value, -1);
}

TEST(Channel, ManySendersManyReceiversDeliverEveryValueOnce) {
  constexpr int kSenders = 8;
  constexpr int kReceivers = 8;
  constexpr int kValues = 100'000;
  sys::Channel<int> channel;
  std::vector<std::vector<int>> got(kReceivers);
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    // mine is bound to got[r] as the lambda is made, since r moves on while the thread starts.
    // With one vector per thread no lock is needed.
    receivers.emplace_back([&channel, &mine = got[r]] {
      int value;
      while (channel.receive(value))
        mine.push_back(value);
    });
  }
  std::vector<int> failedSends(kSenders, 0);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&channel, &failed = failedSends[s], s] {
      // The senders share out 0 to 99999 by stride: sender 3 sends 3, 11, 19 and so on, 12500
      // values each, with no overlap.
      for (int v = s; v < kValues; v += kSenders) {
        if (!channel.send(v)) ++failed;
      }
    });
  }
  for (std::thread& t : senders)
    t.join();
  // Every send has returned, so every value has been taken: closing loses none.
  channel.close();
  for (std::thread& t : receivers)
    t.join();

  for (int s = 0; s < kSenders; ++s)
    EXPECT_EQ(failedSends[s], 0) << "sender " << s;
  std::vector<int> times(kValues, 0);
  size_t total = 0;
  for (const std::vector<int>& mine : got) {
    total += mine.size();
    for (const int v : mine) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, kValues);
      ++times[v];
    }
  }
  // The total alone would miss one value lost and another doubled; the counts below catch that.
  EXPECT_EQ(total, size_t{kValues});
  for (int v = 0; v < kValues; ++v) {
    if (times[v] != 1) {
      ADD_FAILURE() << "value " << v << " received " << times[v] << " times";
      break;
    }
  }
}

TEST(Channel, RecordsArriveWhole) {
  // Records with long strings, as the readers send them: each arrives intact.
  sys::Channel<piuparts::link> channel;
  constexpr int kSenders = 4;
  constexpr int kPerSender = 5000;
  // Holds distinct names, so its final size of 20000 shows that none was lost, not that none came
  // twice.
  std::set<std::string> received;
  int damaged = 0;
  std::thread collector([&] {
    piuparts::link record;
    while (channel.receive(record)) {
      // From and To are built from Pkg, so a record mixed from two sends gives itself away without
      // the collector knowing its origin.
      if (record.From != "/usr/bin/" + record.Pkg ||
          record.To != std::string(300, 't') + record.Pkg)
        ++damaged;
      received.insert(record.Pkg);
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&channel, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const std::string pkg = "pkg" + std::to_string(s) + "-" + std::to_string(i);
        channel.send({pkg, "/usr/bin/" + pkg, std::string(300, 't') + pkg});
      }
    });
  }
  for (std::thread& t : senders)
    t.join();
  channel.close();
  collector.join();
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(received.size(), size_t{kSenders * kPerSender});
}

TEST(Channel, PingPong) {
  constexpr int kRounds = 100'000;
  sys::Channel<int> ping;
  sys::Channel<int> pong;
  std::thread echo([&] {
    int value;
    while (ping.receive(value))
      pong.send(value + 1);
  });
  int mismatches = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Lockstep: i = 41 must come back as 42 before the next round sends, so an answer left over
    // from an earlier round would count as a mismatch.
    ASSERT_TRUE(ping.send(i));
    int answer = -1;
    ASSERT_TRUE(pong.receive(answer));
    if (answer != i + 1) ++mismatches;
  }
  ping.close();
  echo.join();
  EXPECT_EQ(mismatches, 0);
}

// Receivers and senders that start and end in every order, the channel closed
// only once the senders are done: nobody is left waiting, nothing is lost.
TEST(Channel, RepeatedShortRunsEndCleanly) {
  for (int round = 0; round < 300; ++round) {
    sys::Channel<int> channel;
    // Atomic because three receivers may add at once.
    std::atomic<int> sum{0};
    std::vector<std::thread> receivers;
    for (int r = 0; r < 3; ++r) {
      receivers.emplace_back([&] {
        int value;
        while (channel.receive(value))
          sum += value;
      });
    }
    std::vector<std::thread> senders;
    for (int s = 1; s <= 4; ++s) {
      senders.emplace_back([&channel, s] { channel.send(s); });
    }
    for (std::thread& t : senders)
      t.join();
    // send returns when its value is taken, perhaps before the receiver has added it, so sum is
    // read after the receivers' joins as well.
    channel.close();
    for (std::thread& t : receivers)
      t.join();
    ASSERT_EQ(sum.load(), 1 + 2 + 3 + 4) << "round " << round;
  }
}

}  // namespace
