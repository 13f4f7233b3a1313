#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace sys {

// A closable first-in, first-out queue that holds at most `capacity` items.
// Producers hand items over in batches, so that one lock and at most one
// wake-up serve many items; every wait sleeps, because on a busy host the
// thread a spinner waits for is as likely as not to have no processor.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends every item of batch in order, waiting for room as needed, and
  // empties batch. Returns false, with the items not yet appended left in
  // batch, when the queue is closed first.
  bool pushAll(std::vector<T>& batch) {
    size_t next = 0;
    bool open = true;
    {
      std::unique_lock lock(mutex_);
      while (next < batch.size()) {
        if (closed_) {
          open = false;
          break;
        }
        if (items_.size() >= capacity_) {
          ++waitingProducers_;
          wakeConsumers(lock);
          notFull_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
          --waitingProducers_;
          continue;
        }
        items_.push_back(std::move(batch[next++]));
        size_.store(items_.size(), std::memory_order_relaxed);
      }
      wakeConsumers(lock);
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(next));
    return open;
  }

  // Waits for an item and moves it into out. Returns false once the queue is
  // closed and empty.
  bool pop(T& out) {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !closed_) {
      ++waitingConsumers_;
      notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
      --waitingConsumers_;
    }
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    // Woken only once half the room is free, a producer refills in one go
    // instead of once per item.
    if (waitingProducers_ > 0 && items_.size() <= capacity_ / 2) notFull_.notify_one();
    return true;
  }

  // Ends the stream: waiting consumers, once the queue is empty, and waiting
  // producers return false, and so does every later call.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // How many items the queue held a moment ago, without taking the lock: a
  // producer collecting a batch hands over what it has while the queue runs
  // low, rather than let its consumers idle. A hint, never a promise.
  size_t sizeHint() const { return size_.load(std::memory_order_relaxed); }

 private:
  // Wakes as many waiting consumers as there are items for them.
  void wakeConsumers(std::unique_lock<std::mutex>&) {
    const auto waiting = static_cast<size_t>(waitingConsumers_);
    if (waiting == 0 || items_.empty()) return;
    if (items_.size() >= waiting) {
      notEmpty_.notify_all();
    } else {
      for (size_t i = 0; i < items_.size(); ++i)
        notEmpty_.notify_one();
    }
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
  std::atomic<size_t> size_{0};  // items_.size(), for sizeHint()
  int waitingConsumers_ = 0;
  int waitingProducers_ = 0;
};

}  // namespace sys
