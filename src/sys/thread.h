#pragma once

#include <pthread.h>

#include <functional>

#include "sys/error.h"

namespace sys {

// A joinable thread. Unlike std::thread, failing to start is an error value.
// Its stack is the program's own, given to the next thread to start once
// the Thread is destroyed (see thread.cc).
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&&) = delete;
  Thread(const Thread&) = delete;
  ~Thread();  // joins a thread still running

  // Starts body on a new thread; `what` names it in the error.
  Error start(std::function<void()> body, std::string_view what);
  void join();

 private:
  pthread_t handle_{};
  bool running_ = false;
  void* stack_ = nullptr;  // its guard page first
};

// The processors this process may run on (at least 1).
int availableProcessors();

}  // namespace sys
