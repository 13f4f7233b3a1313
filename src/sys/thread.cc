#include "sys/thread.h"

#include <errno.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sys {

namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Every stack's layout: a guard page, then what the C library would give a
// thread by the stack limit.
struct StackLayout {
  size_t guard;
  size_t usable;
};

const StackLayout& stackLayout() {
  static const StackLayout layout = [] {
    size_t usable = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      static_cast<void>(::pthread_attr_getstacksize(&attr, &usable));
      ::pthread_attr_destroy(&attr);
    }
    if (usable < static_cast<size_t>(PTHREAD_STACK_MIN)) usable = size_t{8} << 20;
    return StackLayout{static_cast<size_t>(::sysconf(_SC_PAGESIZE)), usable};
  }();
  return layout;
}

// Stacks of threads that have ended, for the next ones to start on. Unmapped,
// each would interrupt every processor the process runs on, as the C
// library's own stacks do when it drops their pages as their threads end.
// Kept until the process ends: as many as ever ran at once.
class SpareStacks {
 public:
  void* take() {
    std::lock_guard lock(mutex_);
    if (stacks_.empty()) return nullptr;
    void* stack = stacks_.back();
    stacks_.pop_back();
    return stack;
  }
  void giveBack(void* stack) {
    std::lock_guard lock(mutex_);
    stacks_.push_back(stack);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> stacks_;
};

SpareStacks& spareStacks() {
  static auto* spare = new SpareStacks;  // never destroyed: in use up to the end
  return *spare;
}

void* mapStack() {
  const StackLayout& layout = stackLayout();
  void* stack = ::mmap(nullptr, layout.guard + layout.usable, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return nullptr;
  if (::mprotect(stack, layout.guard, PROT_NONE) != 0) {
    ::munmap(stack, layout.guard + layout.usable);
    return nullptr;
  }
  return stack;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_),
      running_(std::exchange(other.running_, false)),
      stack_(std::exchange(other.stack_, nullptr)) {}

Thread::~Thread() {
  join();
  if (stack_ != nullptr) spareStacks().giveBack(stack_);
}

Error Thread::start(std::function<void()> body, std::string_view what) {
  const auto failed = [what](int errnum) {
    return Error::failure("start " + std::string(what) + ": " + errnoText(errnum));
  };
  if (stack_ == nullptr) stack_ = spareStacks().take();
  if (stack_ == nullptr) stack_ = mapStack();
  // The C library's own answer when it cannot map a stack.
  if (stack_ == nullptr) return failed(EAGAIN);
  const StackLayout& layout = stackLayout();
  pthread_attr_t attr;
  if (const int result = ::pthread_attr_init(&attr); result != 0) return failed(result);
  static_cast<void>(
      ::pthread_attr_setstack(&attr, static_cast<char*>(stack_) + layout.guard, layout.usable));
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const int result = ::pthread_create(&handle_, &attr, runBody, owned.get());
  ::pthread_attr_destroy(&attr);
  if (result != 0) return failed(result);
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
