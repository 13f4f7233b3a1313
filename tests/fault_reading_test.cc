// Logs on file systems that are not plain disks: sizes that lie, reads that
// come short or fail after the data, a log swapped for a symbolic link after
// the walk examined it, a directory that lists a deleted entry (a FUSE server
// in this process, tests/fuse_fixture.h), and a log under another process's
// write lease.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuse_fixture.h"
#include "testutil.h"

namespace {

using testutil::FuseFile;
using testutil::FuseTree;

// Packages l000 to l(n-1), one alternatives line each.
std::vector<std::string> packages(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "l%03d", i);
    names.emplace_back(name);
  }
  return names;
}

std::string logOf(const std::vector<std::string>& names) {
  std::string text = "0m0.0s INFO: piuparts version 1.1.7 starting up.\n";
  for (const std::string& name : names)
    text += testutil::alternativesLine(name) + "0m1.0s DEBUG: Command ok\n";
  return text;
}

struct ToolRun {
  testutil::RunResult result;
  std::string links;  // the links file's text, or empty without one
};

ToolRun runOn(const std::string& logsDir) {
  testutil::TempDir out;
  ToolRun run;
  run.result = testutil::runTool({"-logs_dir", logsDir, "-output", out / "links.json.gz"});
  if (::access((out / "links.json.gz").c_str(), F_OK) == 0) {
    run.links = testutil::gunzip(testutil::readFile(out / "links.json.gz"));
  }
  return run;
}

// The line that reports a log's failure, without its time stamp: the
// failing call, the path and the reason.
std::string failure(const std::string& path, const std::string& call, const std::string& reason) {
  return "error processing \"" + path + "\": " + call + " " + path + ": " + reason;
}

// The diagnostics without their time stamps.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : testutil::splitLines(err)) {
    EXPECT_TRUE(testutil::hasTimestamp(line)) << line;
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return lines;
}

TEST(FuseReads, EveryLinkIsReadUntilReadGivesNothing) {
  if (const std::string why = FuseTree::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> names = packages(200);
  const std::string content = logOf(names);
  ASSERT_GT(content.size(), 10'000u);
  const std::string eio = std::strerror(EIO);
  const struct Case {
    const char* name;
    FuseFile file;
    bool readError;  // the last read fails with EIO, after all the data
  } cases[] = {
      {"size 0", {content, 0, 1000, 0, {}}, false},
      {"size 1,000", {content, 1000, 4096, 0, {}}, false},
      {"size 1,000, in one read", {content, 1000, 0, 0, {}}, false},
      {"the true size, in pieces", {content, {}, 777, 0, {}}, false},
      {"EIO after the data", {content, {}, 0, EIO, {}}, true},
      {"EIO after the data, in pieces", {content, {}, 1000, EIO, {}}, true},
  };
  FuseTree tree;
  for (size_t i = 0; i < std::size(cases); ++i)
    tree.addFile("c" + std::to_string(i) + "/x.log", cases[i].file);
  if (const std::string why = tree.mount(); !why.empty()) GTEST_SKIP() << why;

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string dir = tree.root() + "/c" + std::to_string(i);
    const ToolRun run = runOn(dir);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.links, testutil::linksText(names));
    std::vector<std::string> expected;
    if (cases[i].readError) {
      const std::string path = dir + "/x.log";
      expected.push_back(failure(path, "read", eio));
    }
    EXPECT_EQ(messages(run.result.err), expected);
  }
}

TEST(FuseReads, ALogSwappedForALinkAfterItsExaminationIsNotReadThroughIt) {
  if (const std::string why = FuseTree::unavailable(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir elsewhere;
  testutil::writeFile(elsewhere / "secret.log", testutil::alternativesLine("secret"));
  FuseTree tree;
  tree.addFile("a.log", {testutil::alternativesLine("a"), {}, 0, 0, {}});
  tree.addFile("b.log", {testutil::alternativesLine("b"), {}, 0, 0, elsewhere / "secret.log"});
  if (const std::string why = tree.mount(); !why.empty()) GTEST_SKIP() << why;

  const ToolRun run = runOn(tree.root());
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.links, testutil::linksText({"a"}));
  const std::string path = tree.root() + "/b.log";
  EXPECT_EQ(messages(run.result.err),
            std::vector<std::string>{failure(path, "open", std::strerror(ELOOP))});
  struct stat info;
  ASSERT_EQ(::lstat(path.c_str(), &info), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the fixture did not swap b.log for a link";
}

TEST(FuseWalk, EntriesWithInodeNumberZeroAreSkipped) {
  if (const std::string why = FuseTree::unavailable(); !why.empty()) GTEST_SKIP() << why;
  FuseTree tree;
  tree.addFile("logs/a.log", {testutil::alternativesLine("a"), {}, 0, 0, {}});
  tree.addDeletedEntry("logs/b.log");
  tree.addDeletedEntry("logs/sub");
  tree.addFile("logs/z/c.log", {testutil::alternativesLine("c"), {}, 0, 0, {}});
  if (const std::string why = tree.mount(); !why.empty()) GTEST_SKIP() << why;

  // The fixture's own check: the kernel hands the entries on with d_ino 0.
  const std::string logs = tree.root() + "/logs";
  std::vector<std::string> deleted;
  const int dir = ::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0) << std::strerror(errno);
  alignas(8) char buffer[4096];
  for (ssize_t n; (n = ::getdents64(dir, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += record->d_reclen;
      if (record->d_ino == 0) deleted.emplace_back(record->d_name);
    }
  }
  ::close(dir);
  ASSERT_EQ(deleted, (std::vector<std::string>{"b.log", "sub"}));

  const ToolRun run = runOn(logs);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.links, testutil::linksText({"a", "c"}));
}

// Another process takes a write lease on a log and, once the lease break
// reaches it, lets go half a second later.
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      why_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGIO);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &signals, &old);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here.
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      int failure = 0;
      if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) failure = errno;
      if (::write(ready[1], &failure, sizeof failure) != sizeof failure || failure != 0) _exit(2);
      const timespec patience{60, 0};
      if (::sigtimedwait(&signals, nullptr, &patience) != SIGIO) _exit(3);
      const timespec halfASecond{0, 500'000'000};
      ::nanosleep(&halfASecond, nullptr);
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      _exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(ready[1]);
    int failure = 0;
    if (pid_ < 0) {
      why_ = std::string("fork: ") + std::strerror(errno);
    } else if (::read(ready[0], &failure, sizeof failure) != sizeof failure) {
      why_ = "the lease holder ended before taking its lease";
    } else if (failure != 0) {
      why_ = std::string("no write lease here: ") + std::strerror(failure);
    }
    ::close(ready[0]);
  }

  ~LeaseHolder() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Why the lease could not be taken, or empty.
  const std::string& unavailable() const { return why_; }

  // 0 once the holder has seen its lease broken and let go.
  int wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string why_;
};

TEST(Leases, ALogUnderAWriteLeaseIsReadOnceTheHolderLetsGo) {
  testutil::TempDir dir;
  const std::vector<std::string> names = packages(20);
  testutil::writeFile(dir / "logs/a.log", logOf(names));
  testutil::writeFile(dir / "logs/b.log", testutil::alternativesLine("zz"));
  LeaseHolder holder(dir / "logs/a.log");
  if (!holder.unavailable().empty()) GTEST_SKIP() << holder.unavailable();

  const ToolRun run = runOn(dir / "logs");
  EXPECT_EQ(holder.wait(), 0) << "the lease holder never saw its lease broken";
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.err, "");
  std::vector<std::string> expected = names;
  expected.push_back("zz");
  EXPECT_EQ(run.links, testutil::linksText(expected));
}

}  // namespace
