#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "sys/error.h"

namespace sys {

// A joinable thread. Unlike std::thread, failing to start is an error value.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) = default;
  Thread& operator=(Thread&&) = delete;
  Thread(const Thread&) = delete;
  ~Thread() { join(); }

  // Starts body on a new thread; `what` names it in the error.
  Error start(std::function<void()> body, std::string_view what);
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// The processors this process may run on (at least 1).
int availableProcessors();

}  // namespace sys
