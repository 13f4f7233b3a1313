#include "sys/mapped_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pair {
  std::uint64_t a;
  std::uint64_t b;
};

// Growing across many pages, by single elements and by runs longer than
// what is mapped, keeps every element in order.
TEST(MappedVector, GrowsKeepingItsElements) {
  for (const size_t run : {size_t{1}, size_t{7}, size_t{5000}}) {
    SCOPED_TRACE("runs of " + std::to_string(run));
    sys::MappedVector<Pair> v;
    EXPECT_TRUE(v.empty());
    std::vector<Pair> batch(run);
    std::uint64_t next = 0;
    while (v.size() < 100000) {
      for (Pair& p : batch) {
        p = {next, ~next};
        ++next;
      }
      ASSERT_TRUE(v.append(batch.data(), batch.size()));
    }
    ASSERT_EQ(v.size(), next);
    for (std::uint64_t i = 0; i < next; ++i) {
      ASSERT_EQ(v[i].a, i);
      ASSERT_EQ(v[i].b, ~i);
    }
    EXPECT_EQ(v.end() - v.begin(), static_cast<std::ptrdiff_t>(next));
  }
}

long residentAnonymousKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// A large array gives its memory back to the system when it is freed, on
// whichever thread built it, every time: the walk's helpers build listings
// as large as the largest directory, and each kept would stay that large.
// glibc's heap keeps such memory from the second time on.
TEST(MappedVector, LargeArraysGiveTheirMemoryBack) {
  const long before = residentAnonymousKiB();
  ASSERT_GT(before, 0);
  for (int round = 1; round <= 3; ++round) {
    std::thread([] {
      sys::MappedVector<char> v;
      const std::string page(4096, 'x');
      while (v.size() < (size_t{16} << 20))
        ASSERT_TRUE(v.append(page.data(), page.size()));
    }).join();
    EXPECT_LT(residentAnonymousKiB() - before, 4 * 1024) << "after round " << round;
  }
}

// Memory that cannot be had is a refusal, with the vector as it was.
TEST(MappedVector, RefusesWhatCannotBeMapped) {
  sys::MappedVector<char> v;
  ASSERT_TRUE(v.pushBack('x'));
  const char* huge = v.data();
  EXPECT_FALSE(v.append(huge, size_t{1} << 62));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 'x');
  ASSERT_TRUE(v.pushBack('y'));
  EXPECT_EQ(std::string(v.data(), v.size()), "xy");
}

}  // namespace
