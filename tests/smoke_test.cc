/*
 * Runs the program with no arguments and expects status 1 and one stamped line asking for -output.
 */
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

TEST(Smoke, NoArgumentsAsksForOutput) {
  const testutil::RunResult r = testutil::runTool({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(testutil::hasTimestamp(r.err)) << r.err;
  EXPECT_EQ(r.err.substr(20), "-output must be specified\n");
}

}  // namespace
