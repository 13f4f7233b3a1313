#include "sys/mapped_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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
