/*
 * Turns the exceptions of a failed thread start into an Error, and counts the processors in the
 * calling thread's affinity mask.
 */
#include "sys/thread.h"

#include <errno.h>
#include <sched.h>

#include <new>
#include <string>
#include <system_error>

namespace sys {

Error Thread::start(std::function<void()> body, std::string_view what) {
  int errnum = 0;
  try {
    // Assigning over a still joinable thread_ calls std::terminate, so join before starting again.
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    errnum = e.code().value();
  } catch (const std::bad_alloc&) {
    errnum = ENOMEM;
  }
  if (errnum == 0) return {};
  return Error::failure("start " + std::string(what) + ": " + errnoText(errnum));
}

int availableProcessors() {
  cpu_set_t set;
  // Fails, giving 1, where the kernel's mask is larger than cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

}  // namespace sys
