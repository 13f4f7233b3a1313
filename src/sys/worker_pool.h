#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sys/error.h"
#include "sys/ring.h"
#include "sys/thread.h"

namespace sys {

// Worker threads that take items from one bounded first-in, first-out queue.
//
// A worker is started only for an item that no idle worker will take, up to
// a maximum, so that a few items never cost many threads. Once one worker
// runs, a worker that cannot be started is no error: the pool goes on with
// the workers it has, and asks for no more. Producers hand items over in
// batches, and a worker may take several at once, so that one lock serves
// many items, and a producer waiting for room is woken once half of it is
// free; a worker never takes more than its share of the queue, so that no
// item waits behind a busy worker while another worker could take it. Every
// wait sleeps, because on a busy host the thread a spinner waits for is as
// likely as not to have no processor.
template <class T>
class WorkerPool {
 public:
  // One worker thread's end of the queue.
  class Worker {
   public:
    // Waits for the next item and moves it into out; false once the pool is
    // closed and empty. The worker counts as busy until its next take. What
    // out held goes back to the queue, for a producer to reuse (sys::Ring):
    // let go of what must not wait that long before taking the next.
    bool take(T& out) { return pool_.take(*this, out); }

   private:
    friend class WorkerPool;
    explicit Worker(WorkerPool& pool) : pool_(pool) {}
    WorkerPool& pool_;
    bool busy_ = false;
    Ring<T> held_;  // taken with the last item, not yet handed out
  };
  // The body of every worker thread: it takes items until take returns
  // false. What a worker keeps from item to item (a buffer) lives in it.
  using Work = std::function<void(Worker& worker)>;

  // A worker takes up to takeAtMost items at once. name names the threads
  // in errors: "start NAME 3 of MAX: reason".
  WorkerPool(size_t maxWorkers, size_t capacity, size_t takeAtMost, Work work, std::string name)
      : capacity_(std::max<size_t>(capacity, 1)),
        takeAtMost_(std::max<size_t>(takeAtMost, 1)),
        work_(std::move(work)),
        name_(std::move(name)),
        maxWorkers_(std::max<size_t>(maxWorkers, 1)),
        maxText_(std::to_string(maxWorkers_)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { join(); }

  // Appends every item of batch in order, waiting for room while a worker
  // runs, starts the workers they need, and empties batch. Fails when the
  // pool is closed, or when no worker runs and none can be started; the
  // items not appended are left in batch then.
  Error pushAll(std::vector<T>& batch) {
    size_t next = 0;
    Error error;
    while (next < batch.size() && !error) {
      {
        std::unique_lock lock(mutex_);
        if (items_.size() >= capacity_ && workers_ > 0 && !closed_) {
          ++waitingProducers_;
          notFull_.wait(lock,
                        [this] { return closed_ || items_.size() < capacity_ || workers_ == 0; });
          --waitingProducers_;
        }
        if (closed_) {
          error = Error::failure(name_ + " pool closed");
          break;
        }
        const size_t before = next;
        while (next < batch.size() && items_.size() < capacity_)
          items_.pushBack(batch[next++]);
        size_.store(items_.size(), std::memory_order_relaxed);
        if (next - before == 1) {
          notEmpty_.notify_one();
        } else {
          notEmpty_.notify_all();
        }
      }
      error = startWanted();
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(next));
    return error;
  }

  // Ends the stream: workers end once the queue is empty, a producer waiting
  // for room gets an error, and so does every later push.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // close(), and drops what is queued or held: workers end after the item
  // they are working on.
  void discard() {
    {
      std::lock_guard lock(mutex_);
      discarded_.store(true, std::memory_order_release);
      items_.clear();
      size_.store(0, std::memory_order_relaxed);
    }
    close();
  }

  // Closes the pool and waits for every worker to end.
  void join() {
    close();
    std::vector<Thread> threads;
    {
      // A start decided before the close is finished by now.
      std::lock_guard startLock(startMutex_);
      threads.swap(threads_);
    }
    for (Thread& thread : threads)
      thread.join();
  }

  // How many items the queue held a moment ago, without taking the lock: a
  // producer collecting a batch hands over what it has while the queue runs
  // low, rather than let its workers idle. A hint, never a promise.
  size_t sizeHint() const { return size_.load(std::memory_order_relaxed); }

 private:
  bool take(Worker& worker, T& out) {
    if (!worker.held_.empty()) {
      if (!discarded_.load(std::memory_order_acquire)) {
        worker.held_.popFront(out);
        return true;
      }
      worker.held_.clear();
    }
    std::unique_lock lock(mutex_);
    if (worker.busy_) {
      worker.busy_ = false;
      --busy_;
    }
    notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    // No share while another worker may start: what this one held would
    // wait for it although a worker of its own could take it. Then half of
    // its part of the queue, so that a worker that loses its processor holds
    // back little.
    const size_t share =
        workers_ < maxWorkers_ ? 1 : std::min(1 + items_.size() / (2 * workers_), takeAtMost_);
    items_.popFront(out);
    for (size_t i = 1; i < share; ++i)
      items_.moveFrontTo(worker.held_);
    size_.store(items_.size(), std::memory_order_relaxed);
    worker.busy_ = true;
    ++busy_;
    // Woken once half the room is free, a producer refills in one go rather
    // than an item at a time.
    const bool refill = waitingProducers_ > 0 && items_.size() <= capacity_ / 2;
    lock.unlock();
    if (refill) notFull_.notify_one();
    return true;
  }

  // Starts a worker for each queued item that no idle worker will take.
  Error startWanted() {
    std::lock_guard startLock(startMutex_);
    size_t wanted = 0;
    size_t first = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return {};
      const size_t idle = workers_ - busy_;
      const size_t unserved = items_.size() > idle ? items_.size() - idle : 0;
      wanted = std::min(unserved, maxWorkers_ - workers_);
      first = workers_;
      workers_ += wanted;
    }
    for (size_t i = 0; i < wanted; ++i) {
      Error error = threads_.emplace_back().start(
          [this] { runWorker(); }, name_ + " " + std::to_string(first + i + 1) + " of " + maxText_);
      if (!error) continue;
      threads_.pop_back();
      std::lock_guard lock(mutex_);
      workers_ -= wanted - i;
      if (workers_ == 0) return error;
      maxWorkers_ = workers_;
      return {};
    }
    return {};
  }

  void runWorker() {
    Worker worker(*this);
    work_(worker);
    std::lock_guard lock(mutex_);
    if (worker.busy_) --busy_;
    // A producer waiting for room must not wait for a worker that is gone.
    if (--workers_ == 0) notFull_.notify_all();
  }

  const size_t capacity_;
  const size_t takeAtMost_;
  const Work work_;
  const std::string name_;

  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  // Items go in and out by swapping: once it has grown, the queue allocates
  // and frees nothing under its lock, and what a worker is done with goes
  // back to the producer that made it, to be freed or reused there.
  Ring<T> items_;
  bool closed_ = false;
  std::atomic<bool> discarded_{false};  // read without the lock by a worker holding items
  std::atomic<size_t> size_{0};         // items_.size(), for sizeHint()
  size_t maxWorkers_;                   // lowered to what runs when a start fails
  const std::string maxText_;           // the maximum asked for, in errors
  size_t workers_ = 0;                  // started, or about to be, and not ended
  size_t busy_ = 0;                     // workers holding an item
  size_t waitingProducers_ = 0;         // asleep in pushAll for room

  // Held while workers are started, so that join sees every one.
  std::mutex startMutex_;
  std::vector<Thread> threads_;
};

}  // namespace sys
