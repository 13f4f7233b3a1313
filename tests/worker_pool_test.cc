#include "sys/worker_pool.h"

#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "sys/fd.h"
#include "sys/scope_exit.h"
#include "testutil.h"

namespace {

using Pool = sys::WorkerPool<int>;

// Long enough for a thread that should wait to have run past the point where
// it would have returned if it did not. A correct pool passes whatever the
// machine's speed; a wrong one is caught on all but a stalled machine.
void letOthersRun() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Waits until done() holds, for up to a minute: something that must happen,
// however slow the machine. Whether it did.
template <class Done>
bool eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Whether thread tid of this process sleeps on a futex within object: on
// the pool's own lock or conditions, not on one inside the C library or a
// sanitizer's runtime (a thread start may wait for the new thread). While no
// other thread uses the pool, a producer that has queued what fits sleeps
// there only in the wait for room, and a worker that has done its item only
// in the wait for the next: seeing it there is seeing it wait, however slow
// the host.
template <class Object>
bool waitsInside(pid_t tid, const Object& object) {
  const std::string call =
      testutil::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  uintptr_t address = 0;
  if (std::sscanf(call.c_str(), "%ld %" SCNxPTR, &number, &address) != 2) return false;
  const auto begin = reinterpret_cast<uintptr_t>(&object);
  return number == SYS_futex && address >= begin && address < begin + sizeof object;
}

std::vector<int> range(int from, int to) {
  std::vector<int> values;
  for (int i = from; i < to; ++i)
    values.push_back(i);
  return values;
}

// Holds every worker that takes an item until opened, and keeps what they took.
class Gate {
 public:
  void pass(int item) {
    std::unique_lock lock(mutex_);
    taken_.push_back(item);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until n items have been taken; false if they were not within a
  // minute, so that a pool that strands an item fails the test, not its
  // time limit. Callers go on either way: the workers wait at the gate.
  [[nodiscard]] bool awaitTaken(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return taken_.size() >= n; });
  }
  std::vector<int> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<int> taken_;
};

// Every worker waits until released, then takes its items through gate.
Pool::Work throughOnceReleased(const std::shared_future<void>& released, Gate& gate) {
  return [released, &gate](Pool::Worker& worker) {
    released.wait();
    for (int item; worker.take(item);)
      gate.pass(item);
  };
}

// Every worker takes its items through gate; started counts the workers.
Pool::Work through(Gate& gate, std::atomic<size_t>& started) {
  return [&gate, &started](Pool::Worker& worker) {
    ++started;
    for (int item; worker.take(item);)
      gate.pass(item);
  };
}

TEST(WorkerPool, OneWorkerTakesItemsInOrder) {
  std::vector<std::unique_ptr<int>> received;
  sys::WorkerPool<std::unique_ptr<int>> pool(
      1, 8, 4,
      [&received](sys::WorkerPool<std::unique_ptr<int>>::Worker& worker) {
        for (std::unique_ptr<int> item; worker.take(item);)
          received.push_back(std::move(item));
      },
      "test thread");
  std::vector<std::unique_ptr<int>> batch;
  batch.reserve(5);
  for (int i = 0; i < 5; ++i)
    batch.push_back(std::make_unique<int>(i));
  const sys::Error error = pool.pushAll(batch);
  ASSERT_FALSE(error) << error.text();
  EXPECT_TRUE(batch.empty());
  pool.join();
  ASSERT_EQ(received.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(received[static_cast<size_t>(i)], nullptr);
    EXPECT_EQ(*received[static_cast<size_t>(i)], i);
  }
  EXPECT_EQ(pool.sizeHint(), 0u);
}

// Items that every worker holds on to: each one no busy worker can take
// needs a worker of its own, up to the maximum, and no more. A worker that
// took more than its share would strand an item that another could take.
TEST(WorkerPool, StartsAWorkerOnlyForAnItemNoWorkerIsFreeFor) {
  const struct {
    const char* name;
    size_t maxWorkers;
    std::vector<size_t> batches;  // items pushed at a time
    size_t workers;
  } cases[] = {
      {"none pushed", 10, {}, 0},
      {"one item", 10, {1}, 1},
      {"three one at a time", 10, {1, 1, 1}, 3},
      {"three at once", 10, {3}, 3},
      {"eight at once", 8, {8}, 8},
      {"more items than the maximum", 4, {3, 3}, 4},
      {"one worker at most", 1, {5}, 1},
      {"a huge maximum", size_t{1} << 62, {2, 5}, 7},
  };
  for (const auto& c : cases) {
    // Whether a worker takes before the others have started is chance:
    // rounds give a fault many chances to show.
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      Gate gate;
      std::atomic<size_t> started{0};
      Pool pool(c.maxWorkers, 64, 16, through(gate, started), "test thread");
      const sys::ScopeExit openBeforeJoin([&gate] { gate.open(); });
      int next = 0;
      size_t pushed = 0;
      for (const size_t n : c.batches) {
        std::vector<int> batch = range(next, next + static_cast<int>(n));
        next += static_cast<int>(n);
        pushed += n;
        ASSERT_FALSE(pool.pushAll(batch));
        // Each batch finds the workers before it busy at the gate.
        ASSERT_TRUE(gate.awaitTaken(std::min(pushed, c.workers)));
      }
      EXPECT_EQ(started.load(), c.workers);
      gate.open();
      pool.join();
      std::vector<int> taken = gate.taken();
      std::sort(taken.begin(), taken.end());
      EXPECT_EQ(taken, range(0, next));
    }
  }
}

// A worker takes no share while another may still start for what it would
// hold. The window is the moment between a push and its starts: the idle
// worker and the pushing thread share one processor, and the pusher runs at
// the idle policy, so that the woken worker takes before the pusher starts
// any other.
TEST(WorkerPool, NoShareWhileAnotherWorkerMayStart) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &all))
    ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  std::mutex mutex;
  std::vector<std::pair<int, size_t>> takes;  // item, items left in the queue
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Pool* self = nullptr;
  std::atomic<pid_t> firstId{0};
  Pool pool(
      4, 64, 16,
      [&](Pool::Worker& worker) {
        pid_t none = 0;
        firstId.compare_exchange_strong(none, ::gettid());
        for (int item; worker.take(item);) {
          {
            std::lock_guard lock(mutex);
            takes.emplace_back(item, self->sizeHint());
          }
          if (item != 0) released.wait();
        }
      },
      "test thread");
  self = &pool;
  const sys::ScopeExit releaseBeforeJoin([&release] { release.set_value(); });

  // The first worker starts on that processor, and goes idle after item 0.
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
  std::vector<int> first{0};
  const sys::Error pushed = pool.pushAll(first);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof all, &all), 0);
  ASSERT_FALSE(pushed);
  const auto taken = [&](size_t n) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return takes.size() >= n;
    });
  };
  ASSERT_TRUE(taken(1));
  ASSERT_TRUE(eventually([&] { return waitsInside(firstId.load(), pool); })) << "idle after 0";

  std::thread pusher([&] {
    const sched_param lowest{};
    const int pinned = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    const int idle = ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &lowest);
    EXPECT_EQ(pinned, 0) << std::strerror(pinned);
    EXPECT_EQ(idle, 0) << std::strerror(idle);
    std::vector<int> batch = range(1, 9);
    EXPECT_FALSE(pool.pushAll(batch));
  });
  pusher.join();
  ASSERT_TRUE(taken(2));

  std::lock_guard lock(mutex);
  EXPECT_EQ(takes[1].first, 1);
  // 7 if it took item 1 alone, 6 if the others had started by then.
  EXPECT_GE(takes[1].second, 6u) << "took a share while other workers could start";
}

TEST(WorkerPool, AnIdleWorkerTakesTheNextItem) {
  std::atomic<int> done{0};
  std::atomic<size_t> started{0};
  std::atomic<pid_t> workerId{0};
  Pool pool(
      10, 8, 16,
      [&](Pool::Worker& worker) {
        workerId.store(::gettid());
        ++started;
        for (int item; worker.take(item);)
          ++done;
      },
      "test thread");
  for (int i = 0; i < 5; ++i) {
    std::vector<int> one{i};
    ASSERT_FALSE(pool.pushAll(one));
    ASSERT_TRUE(eventually([&] { return done.load() > i && waitsInside(workerId.load(), pool); }))
        << "back asleep in take";
  }
  EXPECT_EQ(started.load(), 1u);
}

// From a long queue a worker takes at once half of its part of the queue,
// up to its most, and what it holds is handed out in order.
TEST(WorkerPool, AWorkerTakesSeveralItemsAtOnce) {
  const struct {
    size_t most;
    size_t left;  // of 10 items, once the worker took its first
  } cases[] = {
      {4, 6},   // its most: 0 to 3
      {16, 4},  // half of the 10: 0 to 5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("at most " + std::to_string(c.most));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Gate gate;
    Pool pool(1, 64, c.most, throughOnceReleased(released, gate), "test thread");
    std::vector<int> batch = range(0, 10);
    ASSERT_FALSE(pool.pushAll(batch));
    release.set_value();
    const sys::ScopeExit openBeforeJoin([&gate] { gate.open(); });
    ASSERT_TRUE(gate.awaitTaken(1));
    EXPECT_EQ(pool.sizeHint(), c.left);
    gate.open();
    pool.join();
    EXPECT_EQ(gate.taken(), range(0, 10));
  }
}

TEST(WorkerPool, PushWaitsForRoomAndKeepsOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> received;
  Pool pool(
      1, 2, 16,
      [&](Pool::Worker& worker) {
        released.wait();
        for (int item; worker.take(item);)
          received.push_back(item);
      },
      "test thread");
  std::vector<int> batch = range(0, 6);
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_FALSE(pool.pushAll(batch));
    returned.store(true);
  });
  letOthersRun();
  EXPECT_FALSE(returned.load()) << "six items went into room for two";
  EXPECT_LE(pool.sizeHint(), 2u);
  release.set_value();
  producer.join();
  pool.join();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(received, range(0, 6));
}

// A producer waiting for room refills once half of it is free, in one go,
// rather than being woken for every item a worker takes.
TEST(WorkerPool, AWaitingProducerRefillsOnceHalfTheRoomIsFree) {
  std::counting_semaphore<1024> allowed(0);  // takes the worker may make
  std::atomic<int> took{0};
  std::vector<int> received;
  Pool pool(
      1, 8, 1,
      [&](Pool::Worker& worker) {
        for (int item; (allowed.acquire(), worker.take(item));) {
          received.push_back(item);
          took.fetch_add(1);
        }
      },
      "test thread");
  auto tookAtLeast = [&](int n) { return eventually([&] { return took.load() >= n; }); };
  std::vector<int> batch = range(0, 12);
  std::atomic<pid_t> producerId{0};
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    producerId.store(::gettid());
    EXPECT_FALSE(pool.pushAll(batch));
    returned.store(true);
  });
  const sys::ScopeExit unblock([&] {  // whatever failed: no thread left waiting
    pool.discard();
    allowed.release(100);
    if (producer.joinable()) producer.join();
  });
  ASSERT_TRUE(eventually([&] { return pool.sizeHint() == 8; })) << "the first eight queued";
  // Before the first take: a producer still on its way to the wait would
  // find room for one and refill without ever waiting.
  ASSERT_TRUE(
      eventually([&] { return producerId.load() != 0 && waitsInside(producerId.load(), pool); }));

  allowed.release(1);
  ASSERT_TRUE(tookAtLeast(1));
  letOthersRun();
  ASSERT_EQ(pool.sizeHint(), 7u) << "refilled with half the room taken";
  allowed.release(3);
  ASSERT_TRUE(tookAtLeast(4));
  ASSERT_TRUE(eventually([&] { return returned.load(); }))
      << "not woken with half the room free";  // the last four fit once four are free
  producer.join();
  EXPECT_EQ(pool.sizeHint(), 8u);
  EXPECT_TRUE(batch.empty());

  allowed.release(9);  // the other eight, and the take that ends
  pool.join();
  EXPECT_EQ(received, range(0, 12));
}

TEST(WorkerPool, JoinEndsIdleWorkersAndDrainsWhatIsQueued) {
  Gate gate;
  std::atomic<size_t> started{0};
  Pool pool(3, 16, 1, through(gate, started), "test thread");
  std::vector<int> batch = range(0, 10);
  ASSERT_FALSE(pool.pushAll(batch));
  EXPECT_TRUE(gate.awaitTaken(3));
  EXPECT_EQ(started.load(), 3u);
  std::thread joiner([&] { pool.join(); });
  letOthersRun();
  gate.open();
  joiner.join();
  std::vector<int> taken = gate.taken();
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, range(0, 10));

  // Workers asleep on an empty queue end too.
  std::atomic<int> ended{0};
  {
    Pool idle(
        4, 4, 1,
        [&ended](Pool::Worker& worker) {
          for (int item; worker.take(item);) {
          }
          ++ended;
        },
        "test thread");
    std::vector<int> four = range(0, 4);
    ASSERT_FALSE(idle.pushAll(four));
    letOthersRun();
  }
  EXPECT_EQ(ended.load(), 4);
}

TEST(WorkerPool, CloseReleasesAWaitingProducerWithWhatIsLeft) {
  Gate gate;
  std::atomic<size_t> started{0};
  Pool pool(1, 2, 1, through(gate, started), "test thread");
  const sys::ScopeExit openBeforeJoin([&gate] { gate.open(); });
  std::vector<int> batch = range(0, 6);
  std::promise<bool> pushed;
  std::atomic<pid_t> producerId{0};
  std::thread producer([&] {
    producerId.store(::gettid());
    pushed.set_value(static_cast<bool>(pool.pushAll(batch)));
  });
  EXPECT_TRUE(gate.awaitTaken(1));  // the worker holds 0, the queue holds 1 and 2
  // The take that freed room for 2 woke the producer first: back in the
  // wait, it waits for room for 3.
  EXPECT_TRUE(
      eventually([&] { return pool.sizeHint() == 2 && waitsInside(producerId.load(), pool); }));
  pool.close();
  EXPECT_TRUE(pushed.get_future().get()) << "a push into a closed pool succeeded";
  producer.join();
  EXPECT_EQ(batch, range(3, 6));
  std::vector<int> late{9};
  const sys::Error error = pool.pushAll(late);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "test thread pool closed");
  EXPECT_EQ(late, std::vector<int>{9});
  gate.open();
  pool.join();
  EXPECT_EQ(gate.taken(), range(0, 3));
}

// What is queued and what a worker took with its item alike.
TEST(WorkerPool, DiscardDropsWhatIsQueuedAndHeld) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Gate gate;
  Pool pool(1, 16, 4, throughOnceReleased(released, gate), "test thread");
  const sys::ScopeExit openBeforeJoin([&gate] { gate.open(); });
  std::vector<int> batch = range(0, 8);
  ASSERT_FALSE(pool.pushAll(batch));
  release.set_value();
  EXPECT_TRUE(gate.awaitTaken(1));
  ASSERT_EQ(pool.sizeHint(), 4u) << "the worker holds 1, 2 and 3 besides 0";
  pool.discard();
  EXPECT_EQ(pool.sizeHint(), 0u);
  std::vector<int> late{9};
  EXPECT_TRUE(pool.pushAll(late));
  gate.open();
  pool.join();
  EXPECT_EQ(gate.taken(), std::vector<int>{0}) << "only the item a worker was at";
}

// Many producers and workers through a small queue: every item arrives
// exactly once, and each producer's items arrive in its order.
TEST(WorkerPool, ManyProducersAndWorkers) {
  constexpr int kProducers = 4;
  constexpr int kWorkers = 8;
  constexpr int kItems = 20000;  // per producer
  std::mutex mutex;
  std::vector<std::vector<int>> received;
  Pool pool(
      kWorkers, 16, 4,
      [&](Pool::Worker& worker) {
        std::vector<int> mine;
        for (int item; worker.take(item);)
          mine.push_back(item);
        std::lock_guard lock(mutex);
        received.push_back(std::move(mine));
      },
      "test thread");
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<int> batch;
      for (int i = 0; i < kItems; ++i) {
        batch.push_back(p * kItems + i);
        // Batches of every size from 1 to 37.
        if (batch.size() > static_cast<size_t>(i % 37)) {
          ASSERT_FALSE(pool.pushAll(batch));
        }
      }
      ASSERT_FALSE(pool.pushAll(batch));
    });
  }
  for (std::thread& t : producers)
    t.join();
  pool.join();

  EXPECT_LE(received.size(), static_cast<size_t>(kWorkers));
  std::vector<int> seen(size_t{kProducers} * kItems, 0);
  for (const std::vector<int>& values : received) {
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

// What a pool did in a child process under a process-count limit.
struct Limited {
  std::string error;   // "" when the first push succeeded
  size_t workers = 0;  // after the first push
  size_t later = 0;    // after the second, with the limit lifted
  size_t taken = 0;
  size_t left = 0;  // in the first batch
};

// In a child process under a process-count limit, as a user of its own (no
// limit binds root): at most `threads` threads may run beside the main one
// (sanitizer runtimes may take some). Pushes eight items that workers hold
// until all are pushed; then lifts the limit and pushes eight more.
Limited underThreadLimit(rlim_t threads) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {std::string("pipe: ") + std::strerror(errno)};
  const pid_t child = ::fork();
  if (child < 0) return {std::string("fork: ") + std::strerror(errno)};
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string report;
    const uid_t id = 40000 + static_cast<uid_t>(::getpid() % 20000);
    const rlimit limit{threads + 1, threads + 100};
    const rlimit lifted{threads + 100, threads + 100};
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
        ::setresuid(id, id, id) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0) {
      report = std::string("dropping privileges: ") + std::strerror(errno) + "\n0 0 0 0";
    } else {
      Gate gate;
      std::atomic<size_t> started{0};
      testutil::startRuntimeThreads();
      const size_t threadsBefore = testutil::threadCount();
      Pool pool(8, 16, 1, through(gate, started), "test thread");
      std::vector<int> batch = range(0, 8);
      const sys::Error error = pool.pushAll(batch);
      // Each worker started has its thread once the push returns, and takes
      // one of the eight to the gate, however late it runs.
      if (!error) static_cast<void>(gate.awaitTaken(testutil::threadCount() - threadsBefore));
      const size_t workers = started.load();
      size_t later = workers;
      if (!error && ::setrlimit(RLIMIT_NPROC, &lifted) == 0) {
        std::vector<int> more = range(8, 16);
        static_cast<void>(pool.pushAll(more));
        letOthersRun();
        later = started.load();
      }
      gate.open();
      pool.join();
      report = (error ? error.text() : "") + "\n" + std::to_string(workers) + " " +
               std::to_string(later) + " " + std::to_string(gate.taken().size()) + " " +
               std::to_string(batch.size());
    }
    // A short or failed report shows as a wrong one in the parent.
    static_cast<void>(sys::writeAll(pipeFds[1], report.data(), report.size()));
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  const std::string report = testutil::readAll(pipeFds[0]);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Limited limited;
  const size_t newline = report.find('\n');
  limited.error = report.substr(0, newline);
  if (newline != std::string::npos &&
      std::sscanf(report.c_str() + newline + 1, "%zu %zu %zu %zu", &limited.workers, &limited.later,
                  &limited.taken, &limited.left) != 4)
    limited.error = "unreadable report: " + report;
  return limited;
}

TEST(WorkerPool, AWorkerThatCannotStartIsNoErrorWhileOneRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user no one else counts against";
  const Limited some = underThreadLimit(3);
  EXPECT_EQ(some.error, "");
  EXPECT_GE(some.workers, 1u);
  EXPECT_LE(some.workers, 3u);
  EXPECT_EQ(some.later, some.workers) << "once a start failed, the pool asks for no more";
  EXPECT_EQ(some.taken, 16u) << "the workers that started took every item";
  EXPECT_EQ(some.left, 0u);
  // Not even one: the error names the thread; the items stay queued.
  const Limited none = underThreadLimit(0);
  EXPECT_EQ(none.error, "start test thread 1 of 8: Resource temporarily unavailable");
  EXPECT_EQ(none.workers, 0u);
  EXPECT_EQ(none.taken, 0u);
}

}  // namespace
