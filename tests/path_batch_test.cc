/*
 * Fills one batch with paths of very different shapes and checks that indexing gives each of them
 * back unchanged, in the order added.
 */
#include "piuparts/path_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(PathBatch, PathsComeBackWholeInOrderEachFollowedByANul) {
  const std::vector<std::string> paths = {
      "logs/a.log", "", ".log", std::string(5000, 'x') + ".log", "logs/sub/b c.log", "/abs.log",
  };
  piuparts::PathBatch batch;
  EXPECT_TRUE(batch.empty());
  for (const std::string& path : paths)
    batch.add(path);
  ASSERT_EQ(batch.size(), paths.size());
  EXPECT_FALSE(batch.empty());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(batch[i], paths[i]) << i;
    // open() takes the path as it lies in the batch.
    EXPECT_EQ(batch[i].data()[batch[i].size()], '\0') << i;
    // strlen stops at the first NUL, so equal lengths also show that none lies earlier in the
    // path.
    EXPECT_EQ(std::strlen(batch[i].data()), paths[i].size()) << i;
  }
}

}  // namespace
