#include "piuparts/diagnostics/out_of_memory.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "atomically/pending_temp_file.h"
#include "sys/fd.h"
#include "testutil.h"

// The sanitizers bring operator new of their own, and report an allocation
// that fails rather than call the new-handler.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DISTILL_OWN_OPERATOR_NEW 1

namespace {
// While set, every allocation fails; one made by the new-handler itself
// ends the process with status 3.
std::atomic<bool> refuse{false};
std::atomic<int> inHandler{0};
// Out of line: inlined into a delete expression, free() draws a warning.
[[gnu::noinline]] void release(void* p) {
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  for (;;) {
    if (!refuse.load()) {
      if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    if (inHandler.fetch_add(1) > 0) {
      static const char kMessage[] = "allocated while out of memory\n";
      static_cast<void>(sys::writeAll(STDERR_FILENO, kMessage, sizeof kMessage - 1));
      ::_exit(3);
    }
    handler();
    inHandler.fetch_sub(1);
  }
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
#endif

namespace {

using testutil::listDir;
using testutil::TempDir;

constexpr const char* kStampedOutOfMemory =
    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} out of memory\n$";

// An allocation that fails: every one while refused where operator new is
// ours; else, where it is a sanitizer's, which may not reach the handler,
// the handler that operator new calls on a failure, called directly.
void failAnAllocation() {
#ifdef DISTILL_OWN_OPERATOR_NEW
  refuse = true;
  static_cast<void>(new std::string(100, 'x'));
#else
  std::get_new_handler()();
#endif
}

TEST(OutOfMemoryDeathTest, EndsTheRunCleanlyFromAnyThread) {
  for (const bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "on another thread" : "on the main thread");
    TempDir dir;
    testutil::writeFile(dir / "links.json.gz", "previous");
    EXPECT_EXIT(
        {
          piuparts::endRunWhenOutOfMemory();
          atomically::PendingTempFile file;
          file.name(dir / "quelvar-1");
          testutil::writeFile(dir / "quelvar-1", "partial");
          if (otherThread) {
            std::thread(failAnAllocation).join();
          } else {
            failAnAllocation();
          }
          ::_exit(0);
        },
        ::testing::ExitedWithCode(1), kStampedOutOfMemory);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"links.json.gz"});
  }
}

TEST(OutOfMemoryDeathTest, AFailedNothrowAllocationEndsTheRunToo) {
#ifndef DISTILL_OWN_OPERATOR_NEW
  GTEST_SKIP() << "the sanitizers' operator new does not call the new-handler";
#else
  EXPECT_EXIT(
      {
        piuparts::endRunWhenOutOfMemory();
        refuse = true;
        static_cast<void>(::operator new(64, std::nothrow));
        ::_exit(0);
      },
      ::testing::ExitedWithCode(1), kStampedOutOfMemory);
#endif
}

}  // namespace
