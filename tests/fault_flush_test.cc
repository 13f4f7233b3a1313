// The links file reaches the disk before it takes the place of the previous
// one: without the flush, a crash soon after the rename can leave an empty
// file where both the old and the new one were. Seen from outside through
// strace: the order of the system calls, and a flush that fails.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output_faults.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

constexpr const char* kStrace = "/usr/bin/strace";
// Every call that may create, write, flush, close or rename the temporary file.
constexpr const char* kTraced =
    "trace=open,openat,creat,write,writev,pwrite64,pwritev,fsync,fdatasync,close,rename,renameat,"
    "renameat2";
// LeakSanitizer cannot run under a tracer; the other builds ignore this.
const std::vector<std::string> kTracedEnv = {"-TMPDIR", "ASAN_OPTIONS=detect_leaks=0"};
const std::string kSampleTree = std::string(testutil::kSourceDir) + "/examples/logs";

// Why strace cannot trace here, or empty.
std::string cannotTrace() {
  if (::access(kStrace, X_OK) != 0) return "needs strace (scripts/install-deps --test)";
  const RunResult r = testutil::runCommand(kStrace, {"strace", "-o", "/dev/null", "/bin/true"});
  if (r.status != 0) return "strace cannot trace here: " + r.err;
  return "";
}

struct Call {
  double time;
  std::string name;
  std::string args;
  long result;
};

// One line of strace -ttt: "TIME NAME(ARGS) = RESULT ...", or nothing for
// any other line (signals, exits).
std::optional<Call> parseCall(const std::string& text) {
  const size_t blank = text.find(' ');
  const size_t open = text.find('(');
  const size_t equals = text.rfind(" = ");  // strace pads before it
  const size_t close = equals == std::string::npos ? equals : text.rfind(')', equals);
  if (blank == std::string::npos || open == std::string::npos || close == std::string::npos ||
      !(blank < open && open < close))
    return std::nullopt;
  char* end = nullptr;
  const double time = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + blank) return std::nullopt;
  const char* result = text.c_str() + equals + 3;
  const long value = std::strtol(result, &end, 10);
  if (end == result) return std::nullopt;
  return Call{time, text.substr(blank + 1, open - blank - 1),
              text.substr(open + 1, close - open - 1), value};
}

// The calls of every thread, in the order they were made; strace -ff wrote
// one file per thread, prefix.PID.
std::vector<Call> readTrace(const std::string& dir, const std::string& prefix) {
  std::vector<Call> calls;
  for (const std::string& name : testutil::listDir(dir)) {
    if (!name.starts_with(prefix + ".")) continue;
    std::string path = dir;
    path += '/';
    path += name;
    for (const std::string& text : testutil::splitLines(testutil::readFile(path))) {
      if (std::optional<Call> call = parseCall(text)) calls.push_back(std::move(*call));
    }
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const Call& a, const Call& b) { return a.time < b.time; });
  return calls;
}

bool onFd(const Call& call, long fd) {
  return call.args.starts_with(std::to_string(fd) + ",") || call.args == std::to_string(fd);
}

TEST(Flush, TemporaryFileIsSyncedAfterItsLastWriteAndBeforeTheRename) {
  if (const std::string missing = cannotTrace(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir work;
  const std::string output = work / "links.json.gz";
  testutil::writeFile(output, "previous");
  const RunResult r =
      testutil::runCommand(kStrace,
                           {"strace", "-ff", "-ttt", "-qq", "-o", work / "trace", "-e", kTraced,
                            testutil::kBinary, "-logs_dir", kSampleTree, "-output", output},
                           kTracedEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Call> calls = readTrace(work.path(), "trace");

  // The temporary file's creation, and the descriptor it got.
  std::string quotedStart = "\"";
  quotedStart += work.path();
  quotedStart += "/quelvar-";
  size_t open = calls.size();
  std::string tempPath;
  for (size_t i = 0; i < calls.size() && open == calls.size(); ++i) {
    const std::string& args = calls[i].args;
    const size_t at = args.find(quotedStart);
    if (calls[i].result < 0 || at == std::string::npos || args.find("O_CREAT") == std::string::npos)
      continue;
    open = i;
    tempPath = args.substr(at + 1, args.find('"', at + 1) - at - 1);
  }
  ASSERT_LT(open, calls.size()) << "no temporary file created";
  const long fd = calls[open].result;

  size_t lastWrite = 0, sync = 0, close = 0, rename = 0;
  for (size_t i = open + 1; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (close == 0 && onFd(c, fd)) {
      if (c.name.starts_with("write") || c.name.starts_with("pwrite")) lastWrite = i;
      if ((c.name == "fsync" || c.name == "fdatasync") && c.result == 0) sync = i;
      if (c.name == "close") close = i;
    }
    if (c.name.starts_with("rename") && c.result == 0 &&
        c.args.find('"' + tempPath + '"') != std::string::npos &&
        c.args.find('"' + output + '"') != std::string::npos)
      rename = i;
  }
  ASSERT_GT(lastWrite, 0u) << "nothing written to " << tempPath;
  ASSERT_GT(rename, 0u) << tempPath << " never renamed to " << output;
  EXPECT_GT(sync, lastWrite) << "no flush of " << tempPath << " after its last write";
  EXPECT_LT(sync, rename) << "the flush must come before the rename";
  EXPECT_EQ(testutil::tempFilesIn(work.path()), std::vector<std::string>{});
}

// The rename is on disk only once the directory that holds the new name is:
// the destination's own, cleaned, wherever TMPDIR put the temporary file.
TEST(Flush, DestinationsDirectoryIsSyncedAfterTheRename) {
  if (const std::string missing = cannotTrace(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir work;
  testutil::writeFile(work / "out/links.json.gz", "previous");
  ::mkdir((work / "tmp").c_str(), 0755);
  struct Case {
    const char* name;
    std::string output;
    std::string tmpdir;  // empty: unset
  };
  const Case cases[] = {
      {"temporary file beside the output", work / "out/links.json.gz", ""},
      {"temporary file in TMPDIR on the same file system", work / "out/links.json.gz",
       work / "tmp"},
      {"directory written with doubled separators and dots", work.path() + "//out/./links.json.gz",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::removeTree(work / "trace");
    ::mkdir((work / "trace").c_str(), 0755);
    std::vector<std::string> env = kTracedEnv;
    if (!c.tmpdir.empty()) env.push_back("TMPDIR=" + c.tmpdir);
    const RunResult r =
        testutil::runCommand(kStrace,
                             {"strace", "-ff", "-ttt", "-qq", "-o", work / "trace/t", "-e", kTraced,
                              testutil::kBinary, "-logs_dir", kSampleTree, "-output", c.output},
                             env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Call> calls = readTrace(work / "trace", "t");
    size_t rename = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name.starts_with("rename") && calls[i].result == 0) rename = i;
    }
    ASSERT_LT(rename, calls.size()) << "no rename";
    const std::string opened = "\"" + work / "out" + "\"";
    long dirFd = -1;
    bool synced = false;
    for (size_t i = rename + 1; i < calls.size(); ++i) {
      const Call& call = calls[i];
      if (call.name.starts_with("open") && call.args.find(opened) != std::string::npos &&
          call.args.find("O_DIRECTORY") != std::string::npos && call.result >= 0)
        dirFd = call.result;
      if (dirFd >= 0 && call.name == "fsync" && onFd(call, dirFd) && call.result == 0)
        synced = true;
    }
    EXPECT_TRUE(synced) << "no flush of " << work / "out"
                        << " after the rename";
    EXPECT_EQ(testutil::gunzip(testutil::readFile(work / "out/links.json.gz")).substr(0, 2), "[{");
  }
}

// The directory's flush fails after the new file is in place: the run fails,
// naming the directory; where the file system has no such flush (EINVAL),
// the run goes on.
TEST(Flush, FailedSyncOfTheDirectory) {
  if (const std::string missing = cannotTrace(); !missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* error;
    std::string message;  // empty: the run succeeds
  };
  const Case cases[] = {{"EIO", "Input/output error"}, {"EINVAL", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir work;
    const std::string output = work / "out/links.json.gz";
    testutil::writeFile(output, "");
    testutil::makePrevious(work, output);
    // The first flush is the temporary file's, the second the directory's.
    const RunResult r =
        testutil::runCommand(kStrace,
                             {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                              std::string("inject=fsync:error=") + c.error + ":when=2",
                              testutil::kBinary, "-logs_dir", kSampleTree, "-output", output},
                             kTracedEnv);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(testutil::fatalMessage(r), "fsync " + work / "out" + ": " + c.message);
    }
    // Either way the new file is in place, alone.
    EXPECT_NE(testutil::gunzip(testutil::readFile(output)).find("\"binpackage\":\"nano\""),
              std::string::npos);
    EXPECT_EQ(testutil::listDir(work / "out"), std::vector<std::string>{"links.json.gz"});
  }
}

TEST(Flush, FailedSyncFailsTheRunAndKeepsThePreviousFile) {
  if (const std::string missing = cannotTrace(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir work;
  const std::string output = work / "out/links.json.gz";
  testutil::writeFile(output, "");
  const std::string previous = testutil::makePrevious(work, output);
  const RunResult r =
      testutil::runCommand(kStrace,
                           {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync",
                            "-e", "inject=fsync,fdatasync:error=EIO", testutil::kBinary,
                            "-logs_dir", kSampleTree, "-output", output},
                           kTracedEnv);
  testutil::expectFailedKeepingPrevious(r, {"sync"}, work / "out", "Input/output error", output,
                                        previous);
}

}  // namespace
