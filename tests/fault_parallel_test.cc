// Absurd reader counts: readers are started only as log files turn up, and
// once one runs, a reader that cannot be started leaves the run to those it
// has; only when not even one can start does the run stop, with a message
// naming the cause. It never aborts, never takes a signal, never hangs.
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
  RunResult runLimited(const std::vector<std::string>& limits, const std::string& parallel,
                       const std::string& logs = {}) {
    std::vector<std::string> command{"timeout", "-s", "KILL", "120", "prlimit"};
    command.insert(command.end(), limits.begin(), limits.end());
    if (::geteuid() == 0) {
      const std::vector<std::string> setpriv = testutil::setprivAs(40000 + ::getpid() % 20000);
      command.insert(command.end(), setpriv.begin(), setpriv.end());
    }
    command.insert(command.end(), {testutil::kBinary, "-logs_dir", logs.empty() ? logs_ : logs,
                                   "-output", output_, "-parallel", parallel});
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
    EXPECT_EQ(r.status, 0) << "30 log files need no more than 30 readers";
  }
}

TEST_F(Parallel, HugeCountsUnderAnAddressSpaceLimit) {
  if (testutil::kSanitized)
    GTEST_SKIP() << "sanitizer runtimes need more address space than the limit allows";
  for (const char* parallel : {"100000", "1000000", "9223372036854775807"}) {
    SCOPED_TRACE(std::string("-parallel ") + parallel);
    testutil::writeFile(output_, previous_);
    // A million threads' stacks would not fit; the readers 30 files need do.
    const RunResult r = runLimited({"--as=2147483648"}, parallel);
    expectRunOrClearRefusal(r);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Parallel, FarMoreReadersThanFiles) {
  testutil::writeFile(output_, previous_);
  const RunResult r = runLimited({"--nproc=4000:4000"}, "2000");
  expectRunOrClearRefusal(r);
  EXPECT_EQ(r.status, 0);
}

// More readers wanted than the limit lets start: the run goes on with those
// that did, and writes the same links file.
TEST_F(Parallel, ReadersThatCannotStartAreNoErrorOnceOneRuns) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run as a user no other process counts against";
  const std::string many = work_ / "many";
  std::vector<std::string> pkgs;
  for (int i = 0; i < 3000; ++i) {
    const std::string pkg = "m" + std::to_string(10000 + i);
    pkgs.push_back(pkg);
    // Long enough a read that the walk runs ahead and asks for more readers.
    std::string log(2000, 'x');
    log += "\n";
    log += alternativesLine(pkg);
    std::string path = many;
    path.append("/").append(std::to_string(i % 10)).append("/").append(pkg).append(".log");
    testutil::writeFile(path, log);
  }
  const std::string expected = linksText(pkgs);
  // 20 leaves a few readers beside the walk's helpers.
  for (const char* nproc : {"--nproc=300:300", "--nproc=20:20"}) {
    SCOPED_TRACE(nproc);
    testutil::writeFile(output_, previous_);
    const RunResult r = runLimited({nproc}, "1000", many);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tempFilesIn(out_), std::vector<std::string>{});
    EXPECT_TRUE(testutil::gunzip(testutil::readFile(output_)) == expected) << "other links";
  }
}

TEST_F(Parallel, NotOneReaderCanStart) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run as a user no other process counts against";
  testutil::writeFile(output_, previous_);
  // The process alone: every thread it starts is over the limit.
  const RunResult r = runLimited({"--nproc=1:1"}, "1000");
  expectRunOrClearRefusal(r);
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(20), "start reader thread 1 of 1000: Resource temporarily unavailable\n");
}

// Threads the run starts, as strace sees them: clone3 calls that succeeded.
int threadsStarted(const std::vector<std::string>& options, const std::string& trace) {
  std::vector<std::string> command{
      "strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace, testutil::kBinary};
  command.insert(command.end(), options.begin(), options.end());
  const RunResult r = testutil::runCommand("/usr/bin/strace", command, {"-TMPDIR"});
  EXPECT_EQ(r.status, 0) << r.err;
  int started = 0;
  for (const std::string& line : testutil::splitLines(testutil::readFile(trace))) {
    if (line.find("CLONE_THREAD") == std::string::npos) continue;
    const size_t result = line.rfind("= ");
    if (result != std::string::npos && line[result + 2] >= '1' && line[result + 2] <= '9')
      ++started;
  }
  return started;
}

TEST_F(Parallel, AFewLogFilesStartAFewReaders) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "LeakSanitizer stops a program that runs under strace";
#endif
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/strace";
  if (testutil::runCommand("/usr/bin/strace", {"strace", "-qq", "-o", "/dev/null", "/bin/true"})
          .status != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const std::string trace = work_ / "trace";
  const std::vector<std::string> options{"-logs_dir", logs_, "-output", output_};
  auto withParallel = [&](const char* parallel) {
    std::vector<std::string> all = options;
    all.insert(all.end(), {"-parallel", parallel});
    return all;
  };
  // The threads of the walk and the output, and one reader.
  const int oneReader = threadsStarted(withParallel("1"), trace);
  ASSERT_GE(oneReader, 1);
  for (const char* parallel : {"30", "20000"}) {
    SCOPED_TRACE(std::string("-parallel ") + parallel);
    const int started = threadsStarted(withParallel(parallel), trace);
    EXPECT_GE(started, oneReader);
    EXPECT_LE(started, oneReader - 1 + static_cast<int>(pkgs_.size()))
        << "more readers than the 30 log files";
  }
}

}  // namespace
