#include "sys/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

uintptr_t pageOf(uintptr_t address) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return address & ~(page - 1);
}

// Writes 64 KiB deep in the calling thread's stack; returns an address there.
__attribute__((noinline)) uintptr_t touchStack() {
  volatile char deep[64 * 1024];
  for (size_t i = 0; i < sizeof deep; i += 512)
    deep[i] = 1;
  return reinterpret_cast<uintptr_t>(&deep[sizeof deep / 2]);
}

size_t stackSizeOfThisThread() {
  pthread_attr_t attr;
  size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    static_cast<void>(::pthread_attr_getstacksize(&attr, &size));
    ::pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(Thread, GetsTheStackTheLibraryWouldGive) {
  pthread_attr_t defaults;
  ASSERT_EQ(::pthread_getattr_default_np(&defaults), 0);
  size_t expected = 0;
  ASSERT_EQ(::pthread_attr_getstacksize(&defaults, &expected), 0);
  ::pthread_attr_destroy(&defaults);

  size_t seen = 0;
  {
    sys::Thread thread;
    ASSERT_FALSE(thread.start([&seen] { seen = stackSizeOfThisThread(); }, "test thread"));
  }
  // The library keeps its thread descriptor at the top of a given stack.
  EXPECT_GE(seen + 64 * 1024, expected);
  EXPECT_LE(seen, expected);
}

// An ended thread's stack keeps its pages, for dropping them would interrupt
// every processor the process runs on, and the next thread runs on it.
TEST(Thread, AnEndedThreadsStackIsKeptForTheNext) {
  uintptr_t first = 0;
  {
    sys::Thread thread;
    ASSERT_FALSE(thread.start([&first] { first = touchStack(); }, "test thread"));
  }
  unsigned char resident = 0;
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(pageOf(first)), 1, &resident), 0)
      << "the stack was unmapped";
  EXPECT_EQ(resident & 1, 1) << "the stack's pages were dropped";

  uintptr_t second = 0;
  {
    sys::Thread thread;
    ASSERT_FALSE(thread.start([&second] { second = touchStack(); }, "test thread"));
  }
  EXPECT_EQ(second, first);
}

}  // namespace
