// Resource limits met during a run. A file-size limit must fail the run
// with the write's error, never kill it half-way and leave the temporary
// file; a processor-time soft limit must not stop it at all.

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output_faults.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;
using testutil::tempFilesIn;

constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// Runs the program under prlimit with limit (as "--fsize=8192"), with the
// limit signals at their default action whatever this process does with
// them: an ignored signal stays ignored across exec, which would hide the
// program's own handling.
RunResult runLimited(const std::string& limit, const std::vector<std::string>& options) {
  std::vector<std::string> command = {
      "env", "--default-signal=SIGXFSZ,SIGXCPU", kPrlimit, limit, "--", testutil::kBinary};
  command.insert(command.end(), options.begin(), options.end());
  return testutil::runCommand(kEnv, command, {"-TMPDIR"});
}

// Why the limits cannot be set here, or empty.
std::string missingTools() {
  if (::access(kPrlimit, X_OK) != 0) return "needs prlimit (util-linux)";
  const RunResult r = testutil::runCommand(
      kEnv, {"env", "--default-signal=SIGXFSZ", kPrlimit, "--fsize=8192", "--", "/bin/true"});
  if (r.status != 0) return "env --default-signal or prlimit failed: " + r.err;
  return "";
}

TEST(Limits, FileSizeLimitFailsTheWriteAndKeepsThePreviousFile) {
  if (const std::string missing = missingTools(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir work;
  const std::string output = work / "out/links.json.gz";
  testutil::writeFile(output, "");
  const std::string previous = testutil::makePrevious(work, output);
  ASSERT_LT(previous.size(), 8192u);
  // About 160 KB of JSON that compresses to well over 8 KiB.
  testutil::writeIncompressibleTree(work / "logs", 2000);

  const RunResult r = runLimited("--fsize=8192", {"-logs_dir", work / "logs", "-output", output});
  testutil::expectFailedKeepingPrevious(r, {"write"}, work / "out", "File too large", output,
                                        previous);
}

// The processor time of the children this process has waited for.
double childSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Four logs of megabytes bytes in all, of lines full of the same clause,
// which cost the readers far more than plain lines do.
void writeBusyTree(const std::string& dir, size_t megabytes) {
  std::string line =
      "  LOG-ALTERNATIVES: dpkg=busy: piuparts=busy=1: /usr/bin/update-alternatives "
      "--install /usr/bin/busy busy /usr/lib/busy 1";
  for (int i = 0; i < 300; ++i)
    line += " --slave /usr/bin/b b /usr/lib/b";
  line += '\n';
  std::string text;
  while (text.size() + line.size() <= (megabytes << 20) / 4)
    text += line;
  for (int file = 0; file < 4; ++file)
    testutil::writeFile(dir + "/f" + std::to_string(file) + ".log", text);
}

TEST(Limits, ProcessorTimeSoftLimitDoesNotStopTheRun) {
  if (const std::string missing = missingTools(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir work;
  const std::string output = work / "links.json.gz";
  // Grow the tree until a run takes twice the soft limit, whatever the build
  // and the machine; then the limited run surely meets it.
  std::string expected;
  double seconds = 0;
  for (size_t megabytes = testutil::kSanitized ? 2 : 8; megabytes <= 512; megabytes *= 2) {
    testutil::removeTree(work / "logs");
    writeBusyTree(work / "logs", megabytes);
    const double before = childSeconds();
    const RunResult r = testutil::runTool({"-logs_dir", work / "logs", "-output", output});
    seconds = childSeconds() - before;
    ASSERT_EQ(r.status, 0) << r.err;
    expected = testutil::readFile(output);
    if (seconds >= 2) break;
  }
  ASSERT_GE(seconds, 2) << "no tree up to 512 MB takes 2 processor seconds";
  ASSERT_EQ(::unlink(output.c_str()), 0);

  const RunResult r = runLimited("--cpu=1:100", {"-logs_dir", work / "logs", "-output", output});
  EXPECT_EQ(r.status, 0) << "a run of " << seconds << " processor seconds";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testutil::readFile(output) == expected) << "the links file differs";
  EXPECT_EQ(tempFilesIn(work.path()), std::vector<std::string>{});
}

}  // namespace
