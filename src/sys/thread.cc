#include "sys/thread.h"

#include <sched.h>

#include <memory>
#include <utility>

namespace sys {

namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), running_(std::exchange(other.running_, false)) {}

Thread::~Thread() {
  join();
}

Error Thread::start(std::function<void()> body, std::string_view what) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const int result = ::pthread_create(&handle_, nullptr, runBody, owned.get());
  if (result != 0) return Error::failure("start " + std::string(what) + ": " + errnoText(result));
  static_cast<void>(owned.release());  // the thread owns it now
  running_ = true;
  return {};
}

void Thread::join() {
  if (running_) {
    ::pthread_join(handle_, nullptr);
    running_ = false;
  }
}

int availableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

}  // namespace sys
