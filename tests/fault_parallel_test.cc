// Absurd reader counts: the run either works or stops with a message naming
// the cause; it never aborts, never takes a signal, never hangs.
//
// A million threads would take every process id on the machine and starve
// whatever else runs there, so the huge counts run under a resource limit
// that makes thread creation fail the same way far sooner.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using testutil::alternativesLine;
using testutil::linksText;
using testutil::RunResult;
using testutil::TempDir;
using testutil::tempFilesIn;

class Parallel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
    for (int i = 0; i < 30; ++i) {
      const std::string pkg = "p" + std::to_string(10 + i);
      pkgs_.push_back(pkg);
      testutil::writeFile(logs_ + "/" + std::to_string(i % 3) + "/" + pkg + ".log",
                          alternativesLine(pkg));
    }
    testutil::writeFile(work_ / "old/a.log", alternativesLine("old"));
    ASSERT_EQ(
        testutil::runTool({"-logs_dir", work_ / "old", "-output", output_}, {"-TMPDIR"}).status, 0);
    previous_ = testutil::readFile(output_);
  }

  // The program under `timeout`, with limits set by prlimit. As root, which
  // no process-count limit binds, it runs as a user id of this test's own:
  // the limit counts every process of the user, and nobody else's may count.
  RunResult runLimited(const std::vector<std::string>& limits, const std::string& parallel) {
    std::vector<std::string> command{"timeout", "-s", "KILL", "120", "prlimit"};
    command.insert(command.end(), limits.begin(), limits.end());
    if (::geteuid() == 0) {
      const std::vector<std::string> setpriv = testutil::setprivAs(40000 + ::getpid() % 20000);
      command.insert(command.end(), setpriv.begin(), setpriv.end());
    }
    command.insert(command.end(), {testutil::kBinary, "-logs_dir", logs_, "-output", output_,
                                   "-parallel", parallel});
    return testutil::runCommand("/usr/bin/timeout", command, {"-TMPDIR"});
  }

  // A good run, or one stamped message about the thread that could not start,
  // with the previous file kept. Never a signal.
  void expectRunOrClearRefusal(const RunResult& r) {
    ASSERT_NE(r.status, 137) << "killed after 120 s";
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tempFilesIn(out_), std::vector<std::string>{});
    if (r.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(testutil::gunzip(testutil::readFile(output_)), linksText(pkgs_));
      return;
    }
    ASSERT_EQ(testutil::splitLines(r.err).size(), 1u) << r.err;
    ASSERT_TRUE(testutil::hasTimestamp(r.err)) << r.err;
    EXPECT_TRUE(r.err.ends_with(": Resource temporarily unavailable\n")) << r.err;
    EXPECT_NE(r.err.find("thread"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::readFile(output_), previous_);
  }

  TempDir work_;
  const std::string logs_ = work_ / "logs";
  const std::string out_ = work_ / "out";
  const std::string output_ = out_ + "/links.json.gz";
  std::vector<std::string> pkgs_;
  std::string previous_;
};

TEST_F(Parallel, HugeCountsUnderAProcessLimit) {
  for (const char* parallel : {"100000", "1000000", "9223372036854775807", "0x7fffffffffffffff"}) {
    SCOPED_TRACE(std::string("-parallel ") + parallel);
    testutil::writeFile(output_, previous_);
    const RunResult r = runLimited({"--nproc=300:300"}, parallel);
    expectRunOrClearRefusal(r);
    // 300 tasks cannot hold this many readers: the refusal is the only outcome.
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(Parallel, HugeCountsUnderAnAddressSpaceLimit) {
  if (testutil::kSanitized)
    GTEST_SKIP() << "sanitizer runtimes need more address space than the limit allows";
  for (const char* parallel : {"100000", "1000000", "9223372036854775807"}) {
    SCOPED_TRACE(std::string("-parallel ") + parallel);
    testutil::writeFile(output_, previous_);
    // Thread stacks run out of address space long before a million threads.
    const RunResult r = runLimited({"--as=2147483648"}, parallel);
    expectRunOrClearRefusal(r);
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(Parallel, FarMoreReadersThanFiles) {
  testutil::writeFile(output_, previous_);
  const RunResult r = runLimited({"--nproc=4000:4000"}, "2000");
  expectRunOrClearRefusal(r);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
