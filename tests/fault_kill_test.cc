// A run killed at any moment (SIGKILL: no handler, no clean-up) must leave at
// the output path either the previous links file or the complete new one.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using testutil::alternativesLine;
using testutil::linkJson;
using testutil::TempDir;
using testutil::tempFilesIn;

constexpr int kRecords = testutil::kSanitized ? 40000 : 100000;
constexpr int kKills = testutil::kSanitized ? 20 : 50;

// Writes a tree of `records` distinct links, one package each, with random
// paths so that compressing them takes a while; returns the links file text
// a complete run must produce.
std::string writeBigTree(const std::string& dir, int records) {
  std::mt19937_64 random(7);
  std::vector<std::string> texts(20);
  std::string json = "[";
  char pkg[16], hex[40];
  for (int i = 0; i < records; ++i) {
    std::snprintf(pkg, sizeof pkg, "p%07d", i);  // fixed width: byte order is numeric order
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    const std::string h = hex;
    const std::string from = "/usr/bin/" + h.substr(0, 16);
    const std::string to = "/opt/" + h.substr(16);
    texts[i % texts.size()] += alternativesLine(pkg, from, to);
    json += (i == 0 ? "" : ",") + linkJson(pkg, from, to);
  }
  for (size_t f = 0; f < texts.size(); ++f)
    testutil::writeFile(dir + "/f" + std::to_string(f) + ".log", texts[f]);
  return json + "]\n";
}

// Starts the program detached from our pipes, TMPDIR unset.
pid_t startTool(const std::vector<std::string>& options) {
  testutil::ToolExec exec(options);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, testutil::kBinary, &actions, nullptr, exec.argv(), exec.envp());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "spawn " << testutil::kBinary;
  return spawned == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(Kill, OutputIsAlwaysTheOldOrTheNewCompleteFile) {
  TempDir work;
  const std::string expectedNew = writeBigTree(work / "logs", kRecords);
  testutil::writeFile(work / "old/a.log", alternativesLine("old", "/old", "/old-target"));
  const std::string outDir = work / "out";
  const std::string output = outDir + "/links.json.gz";
  ASSERT_EQ(::mkdir(outDir.c_str(), 0755), 0);
  ASSERT_EQ(testutil::runTool({"-logs_dir", work / "old", "-output", output}, {"-TMPDIR"}).status,
            0);
  const std::string oldBytes = testutil::readFile(output);
  const std::vector<std::string> options{"-logs_dir", work / "logs", "-output", output};

  // One undisturbed run gives the new file and the time a run takes here.
  const Clock::time_point start = Clock::now();
  const pid_t calibration = startTool(options);
  ASSERT_GT(calibration, 0);
  const int calibrationStatus = waitFor(calibration);
  const Clock::duration runTime = Clock::now() - start;
  ASSERT_TRUE(WIFEXITED(calibrationStatus) && WEXITSTATUS(calibrationStatus) == 0);
  const std::string newBytes = testutil::readFile(output);
  ASSERT_EQ(testutil::gunzip(newBytes), expectedNew);
  ASSERT_NE(newBytes, oldBytes);

  int sawOld = 0, sawNew = 0, leftTemps = 0;
  for (int i = 0; i < kKills; ++i) {
    // Spread from at once to a little past a whole run.
    const auto delay = runTime * 3 * i / (2 * (kKills - 1));
    SCOPED_TRACE(
        "kill after " +
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) +
        " us");
    testutil::writeFile(output, oldBytes);
    const pid_t pid = startTool(options);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    const int status = waitFor(pid);
    // Killed, or done before the signal came.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

    const std::string now = testutil::readFile(output);
    if (now == oldBytes) {
      ++sawOld;
    } else if (now == newBytes) {
      ++sawNew;
    } else {
      ADD_FAILURE() << "output is neither the old nor the new file: " << now.size() << " bytes";
    }
    // Nothing runs on SIGKILL, so a temporary file may stay; count, then clear.
    for (const std::string& temp : tempFilesIn(outDir)) {
      ++leftTemps;
      ::unlink((outDir + "/" + temp).c_str());
    }
  }
  std::printf(
      "%d kills over %lld ms runs: old file %d times, new file %d times, %d temporary "
      "files left\n",
      kKills,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(runTime).count()),
      sawOld, sawNew, leftTemps);
  RecordProperty("sawOld", sawOld);
  RecordProperty("sawNew", sawNew);
  RecordProperty("leftTemps", leftTemps);
}

}  // namespace
