// Memory runs out during a run (an address-space limit): wherever an
// allocation fails, on whichever thread, the run must end with status 1 and
// the stamped line "out of memory", keep the previous links file and leave
// no temporary file; never abort.

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "output_faults.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;
using testutil::tempFilesIn;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr size_t kMiB = size_t{1} << 20;
// The failures a run under too little memory may end with.
bool isCleanFailure(std::string_view message) {
  if (message == "out of memory" || message == "gzip: init: insufficient memory") return true;
  return message.starts_with("start ") && message.find(" thread ") != std::string_view::npos &&
         (message.ends_with(": Resource temporarily unavailable") ||
          message.ends_with(": Cannot allocate memory"));
}

TEST(Memory, AddressSpaceLimitEndsTheRunCleanly) {
  if (testutil::kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space and report a failed "
                    "allocation themselves";
  }
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
  TempDir work;
  testutil::writeIncompressibleTree(work / "logs", 100000);
  const std::string output = work / "out/links.json.gz";
  testutil::writeFile(output, "");
  const std::string previous = testutil::makePrevious(work, output);
  ASSERT_EQ(
      testutil::runTool({"-logs_dir", work / "logs", "-output", work / "expected.json.gz"}).status,
      0);
  const std::string expected = testutil::readFile(work / "expected.json.gz");

  int succeeded = 0;
  std::map<std::string, int> failures;  // by message
  // Whether the run under limit either put the new file in place or failed
  // cleanly; which of the two, in ok.
  const auto runUnder = [&](size_t limit, bool& ok) {
    SCOPED_TRACE("address space " + std::to_string(limit / 1024) + " KiB");
    testutil::writeFile(output, previous);
    const RunResult r =
        testutil::runCommand(kPrlimit,
                             {"prlimit", "--as=" + std::to_string(limit), "--", testutil::kBinary,
                              "-parallel", "4", "-logs_dir", work / "logs", "-output", output},
                             {"-TMPDIR"});
    ok = r.status == 0;
    EXPECT_EQ(tempFilesIn(work / "out"), std::vector<std::string>{});
    if (ok) {
      ++succeeded;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(testutil::readFile(output) == expected) << "not the new links file";
      return;
    }
    // The failures that come back as values keep their own texts: a thread
    // that cannot start, the compressor's state ("gzip: init: insufficient
    // memory").
    const std::string message = testutil::fatalMessage(r);
    EXPECT_TRUE(isCleanFailure(message)) << message;
    ++failures[message];
    EXPECT_EQ(testutil::readFile(output), previous);
  };

  // The least address space a run needs, to a MiB; then a little less, where
  // the allocations that fail are the last ones a run makes.
  size_t fails = 16 * kMiB, suffices = 2048 * kMiB;
  bool ok = false;
  runUnder(fails, ok);
  ASSERT_FALSE(ok) << "a run fits in " << fails / kMiB << " MiB";
  runUnder(suffices, ok);
  ASSERT_TRUE(ok) << "a run needs more than " << suffices / kMiB << " MiB";
  while (suffices - fails > kMiB) {
    const size_t middle = fails + (suffices - fails) / 2;
    runUnder(middle, ok);
    (ok ? suffices : fails) = middle;
  }
  for (size_t less = 1; less <= 8; ++less)
    runUnder(suffices - less * kMiB / 2, ok);
  std::printf("runs under an address-space limit: %d put the file in place; failed:", succeeded);
  for (const auto& [message, count] : failures)
    std::printf(" %d with \"%s\";", count, message.c_str());
  std::printf("\n");
  EXPECT_GT(failures["out of memory"], 0);
}

}  // namespace
