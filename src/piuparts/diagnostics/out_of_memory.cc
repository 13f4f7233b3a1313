#include "piuparts/diagnostics/out_of_memory.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <new>

#include "atomically/pending_temp_file.h"
#include "piuparts/diagnostics/log.h"

namespace piuparts {

namespace {

std::atomic<bool> ending{false};

// Allocates nothing: an allocation here would fail and call it again.
[[noreturn]] void outOfMemory() {
  // Threads that run out together end the process once, with one line.
  if (ending.exchange(true)) {
    for (;;)
      ::pause();
  }
  atomically::removePendingTempFile();
  log("out of memory");
  ::_exit(1);
}

}  // namespace

void endRunWhenOutOfMemory() {
  // The time zone is read, and its rules allocated, before memory runs out.
  ::tzset();
  std::set_new_handler(outOfMemory);
}

}  // namespace piuparts
