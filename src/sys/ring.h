#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace sys {

// A first-in, first-out queue in a circular buffer that grows and never
// shrinks. Items go in and out by swapping, so that a slot keeps the spent
// value it was given and the next item put there takes it back out: once the
// buffer has grown to the most it holds, neither end allocates or frees. A
// queue under a lock thus never waits on the allocator's locks inside its
// own, and strings handed from one thread to another go back to the thread
// that made them, to be freed or reused there.
template <class T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends item; item is left with a spent value or an empty one.
  void pushBack(T& item) {
    if (size_ == slots_.size()) grow();
    std::swap(slots_[(head_ + size_) % slots_.size()], item);
    ++size_;
  }
  // Moves the first item into out, whose old value stays behind to be reused.
  void popFront(T& out) {
    std::swap(slots_[head_], out);
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  // Moves the first item to the back of `to`; the spent value that `to` had
  // in that slot is left here, to be reused like any other.
  void moveFrontTo(Ring& to) {
    to.pushBack(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  // Drops every item and every spent value.
  void clear() {
    for (T& slot : slots_)
      slot = T{};
    head_ = size_ = 0;
  }

 private:
  void grow() {
    std::vector<T> slots(std::max<size_t>(16, 2 * slots_.size()));
    for (size_t i = 0; i < size_; ++i)
      slots[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(slots);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace sys
