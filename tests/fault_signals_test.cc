// Signals that stop a run (systemctl stop, a unit's time-out, timeout(1),
// Ctrl-C) must not leave its temporary file beside the output, and the run
// must still end by the signal; a standard error whose reader has gone must
// not end the run at all.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output_faults.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using testutil::TempDir;
using testutil::tempFilesIn;

constexpr const char* kStrace = "/usr/bin/strace";

// Why strace cannot slow the program's calls here, or empty.
std::string cannotTrace() {
  if (::access(kStrace, X_OK) != 0) return "needs strace (scripts/install-deps --test)";
  const testutil::RunResult r =
      testutil::runCommand(kStrace, {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                     "-e", "inject=fsync:delay_enter=1000:when=1", "/bin/true"});
  if (r.status != 0) return "strace cannot inject delays here: " + r.err;
  return "";
}

// Starts command with standard input and output on /dev/null, standard
// error on errFd, TMPDIR unset, and the signals a test sends at their
// default action: an ignored one stays ignored across exec (a background
// job of a shell ignores SIGINT), which would hide the program's handling.
pid_t spawn(const std::vector<std::string>& command, int errFd) {
  std::vector<char*> argv;
  for (const std::string& a : command)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer cannot be traced
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("TMPDIR=") && !entry.starts_with("ASAN_OPTIONS="))
      env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (errFd < 0) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
    sigaddset(&defaults, signal);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "spawn " << argv[0] << ": " << std::strerror(spawned);
  return spawned == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The process strace started, once there is one.
pid_t tracee(pid_t strace) {
  const std::string children =
      "/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children";
  std::ifstream in(children);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::sigabbrev_np(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The run is held in its output phase: the temporary file's flush waits a
// second before it starts. Once that file is there, the signal is sent.
TEST(Signals, StopSignalInTheOutputPhaseRemovesTheTemporaryFile) {
  if (const std::string missing = cannotTrace(); !missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    int signal;
    bool ends;  // the run ends by it; otherwise it goes on to put the new file in place
  };
  const Case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGPIPE, false}};
  TempDir work;
  testutil::writeFile(work / "logs/a.log", testutil::alternativesLine("new"));
  const std::string outDir = work / "out";
  const std::string output = outDir + "/links.json.gz";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SIG") + ::sigabbrev_np(c.signal));
    testutil::removeTree(outDir);
    testutil::writeFile(output, "");
    const std::string previous = testutil::makePrevious(work, output);

    const pid_t strace = spawn({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                "inject=fsync:delay_enter=1000000:when=1", testutil::kBinary,
                                "-logs_dir", work / "logs", "-output", output},
                               -1);
    ASSERT_GT(strace, 0);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (tempFilesIn(outDir).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool created = !tempFilesIn(outDir).empty();
    // Well inside the second the flush is held for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t tool = tracee(strace);
    EXPECT_TRUE(created) << "no temporary file appeared in " << outDir;
    EXPECT_GT(tool, 0);
    if (tool > 0) ::kill(tool, c.signal);
    // strace ends as its tracee did.
    const int status = waitFor(strace);

    if (c.ends) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << describe(status);
      EXPECT_EQ(testutil::readFile(output), previous) << "the previous file is kept";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
      EXPECT_EQ(testutil::gunzip(testutil::readFile(output)), testutil::linksText({"new"}));
    }
    EXPECT_EQ(tempFilesIn(outDir), std::vector<std::string>{});
  }
}

// A log's message meets a pipe nobody reads any more (2>&1 | head -1, a log
// collector that crashed): the run goes on and the links file is refreshed.
TEST(Signals, StandardErrorWithoutAReaderDoesNotEndTheRun) {
  TempDir work;
  testutil::writeFile(work / "logs/a.log", testutil::alternativesLine("new"));
  // Reported as too long: a message for standard error.
  testutil::writeFile(work / "logs/b.log", std::string(6 << 20, 'x') + "\n");
  const std::string output = work / "out/links.json.gz";
  testutil::writeFile(output, "");
  testutil::makePrevious(work, output);
  // With a reader, the run does report on standard error.
  ASSERT_NE(testutil::runTool({"-logs_dir", work / "logs", "-output", work / "seen.json.gz"}).err,
            "");
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ::close(pipeFds[0]);
  const pid_t pid =
      spawn({testutil::kBinary, "-logs_dir", work / "logs", "-output", output}, pipeFds[1]);
  ::close(pipeFds[1]);
  ASSERT_GT(pid, 0);
  const int status = waitFor(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
  EXPECT_EQ(testutil::gunzip(testutil::readFile(output)), testutil::linksText({"new"}));
  EXPECT_EQ(tempFilesIn(work / "out"), std::vector<std::string>{});
}

}  // namespace
