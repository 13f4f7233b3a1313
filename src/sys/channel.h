#pragma once

#include <mutex>
#include <utility>

#include "sys/parking.h"
#include "sys/spin_lock.h"

namespace sys {

// An unbuffered, closable queue: send returns only once a receiver has taken
// the value, and receive waits for a sender or for the close. A waiting thread
// spins briefly before it sleeps, so a hand-off between two running threads
// costs no system call.
template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until a receiver takes value. Returns false, value untaken, when the
  // channel is closed first; the run's closing order never lets that happen.
  bool send(T value) {
    std::unique_lock lock(lock_);
    if (closed_) return false;
    if (Waiter* receiver = receivers_.pop()) {
      *receiver->value = std::move(value);
      receiver->delivered = true;
      lock.unlock();
      receiver->parking.release();
      return true;
    }
    Waiter self{&value};
    senders_.push(&self);
    lock.unlock();
    self.parking.wait();
    return self.delivered;
  }

  // Waits for a value and moves it into out. Returns false once the channel is
  // closed and no sender waits.
  bool receive(T& out) {
    std::unique_lock lock(lock_);
    if (Waiter* sender = senders_.pop()) {
      out = std::move(*sender->value);
      sender->delivered = true;
      lock.unlock();
      sender->parking.release();
      return true;
    }
    if (closed_) return false;
    Waiter self{&out};
    receivers_.push(&self);
    lock.unlock();
    self.parking.wait();
    return self.delivered;
  }

  // Ends the stream: waiting receivers, and every later receive, report it.
  void close() {
    std::unique_lock lock(lock_);
    closed_ = true;
    Waiter* waiting = receivers_.takeAll();
    Waiter* senders = senders_.takeAll();
    lock.unlock();
    releaseAll(waiting);
    releaseAll(senders);
  }

 private:
  struct Waiter {
    explicit Waiter(T* slot) : value(slot) {}
    T* value;  // the sender's value, or the receiver's destination
    bool delivered = false;
    Waiter* next = nullptr;
    Parking parking;
  };

  class WaiterList {
   public:
    void push(Waiter* w) {
      (tail_ ? tail_->next : head_) = w;
      tail_ = w;
    }
    Waiter* pop() {
      Waiter* w = head_;
      if (w) {
        head_ = w->next;
        if (!head_) tail_ = nullptr;
      }
      return w;
    }
    Waiter* takeAll() {
      tail_ = nullptr;
      return std::exchange(head_, nullptr);
    }

   private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
  };

  static void releaseAll(Waiter* w) {
    while (w) {
      Waiter* next = w->next;  // read before release: w may vanish after it
      w->parking.release();
      w = next;
    }
  }

  SpinLock lock_;
  bool closed_ = false;
  WaiterList senders_;
  WaiterList receivers_;
};

}  // namespace sys
