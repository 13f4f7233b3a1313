// Log files nobody would write on purpose: lines at and past the length cap,
// one endless line, millions of lines, binary data, thousands of clauses,
// megabytes of white space. Each must give the right links, or one error for
// that file, with memory that does not follow the input.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using piuparts::link;
using testutil::alternativesLine;
using testutil::linkOf;
using testutil::parseLinks;
using testutil::randomBytes;
using testutil::TempDir;

constexpr int kShortLines = testutil::kSanitized ? 1000000 : 5000000;

constexpr size_t kCap = 5242880;  // 5 MiB: the longest line read is one byte less
constexpr size_t kMiB = 1 << 20;
// With one reader the line buffer is capped at 5 MiB; the rest is the program itself.
constexpr long kRssBoundKiB = 48 * 1024;

// An alternatives line of exactly `length` bytes without its "\n", padded
// after its only clause.
std::string lineOfLength(size_t length, const std::string& pkg) {
  const link l = linkOf(pkg);
  std::string line = "LOG-ALTERNATIVES: dpkg=" + pkg + ": piuparts=" + pkg + "=1: --install " +
                     l.From + " name " + l.To + " 1 ";
  line.resize(length, 'x');
  return line;
}

struct Measured {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
  long maxRssKiB = 0;
};

// Runs the program with TMPDIR unset and measures its peak resident set; a
// run that outlasts two minutes is killed. A forked child starts with a copy
// of the test's resident pages, which its peak then includes, so the test's
// free memory goes back to the system first.
Measured runMeasured(const std::vector<std::string>& options, const std::string& errPath) {
  Measured m;
  testutil::ToolExec exec(options);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (err < 0 || null < 0) {
    ADD_FAILURE() << "open " << errPath << " or /dev/null: " << std::strerror(errno);
    return m;
  }
  // Not posix_spawn: a child sharing our memory until exec would be charged
  // with our peak, not its own.
  ::malloc_trim(0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execve(testutil::kBinary, exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(err);
  ::close(null);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return m;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "wait4: " << std::strerror(errno);
      return m;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "still running after two minutes";
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.maxRssKiB = usage.ru_maxrss;
  m.err = testutil::readFile(errPath);
  return m;
}

struct Case {
  const char* name;
  std::function<std::string()> content;
  std::vector<link> links;  // besides the other file's
  int tooLongLine;          // the line that stops the file, or 0 when it is read through
};

// Short lines of every kind but one that counts, and now and then one that does.
std::string manyShortLines(int count) {
  const char* const fillers[] = {
      "0m1.0s INFO: x\n", "\n",   " \r\n", "LOG-ALTERNATIVES:\n", "LOG-ALTERNATIVES: dpkg=\n",
      "  Setting up x\n", "\t\n",
  };
  std::string text;
  text.reserve(static_cast<size_t>(count) * 12);
  for (int i = 0; i < count; ++i) {
    if (i % 1000000 == 500000) {
      text += alternativesLine(linkOf("short" + std::to_string(i)));
    } else {
      text += fillers[i % std::size(fillers)];
    }
  }
  return text;
}

std::vector<link> shortLineLinks(int count) {
  std::vector<link> links;
  for (int i = 500000; i < count; i += 1000000)
    links.push_back(linkOf("short" + std::to_string(i)));
  return links;
}

// Random data with whole alternatives lines, broken ones, and lines whose
// paths hold a NUL and a byte that is not UTF-8.
std::string randomWithFragments() {
  std::string text;
  for (int i = 0; i < 64; ++i) {
    text += randomBytes(32 * 1024, 100 + i);
    text += "\n" + alternativesLine(linkOf("frag" + std::to_string(i)));
    text += "LOG-ALTERN" + randomBytes(100, 200 + i);
    text += "\nLOG-ALTERNATIVES: " + randomBytes(100, 300 + i);
    text += "\nLOG-ALTERNATIVES: dpkg=" + randomBytes(100, 400 + i);
  }
  text += "\nLOG-ALTERNATIVES: dpkg=odd: piuparts=odd=1: --install /a";
  text += std::string(1, '\0') + "b name /x\xffy 1\n";
  return text;
}

std::string manyClauses(int slaves) {
  std::string line =
      "LOG-ALTERNATIVES: dpkg=many: piuparts=many=1: "
      "/usr/bin/update-alternatives --install /l/0 n0 /t/0 50";
  for (int i = 1; i <= slaves; ++i)
    line +=
        " --slave /l/" + std::to_string(i) + " s" + std::to_string(i) + " /t/" + std::to_string(i);
  for (int i = 1; i <= 100; ++i)  // repeated clauses collapse into one record each
    line +=
        " --slave /l/" + std::to_string(i) + " s" + std::to_string(i) + " /t/" + std::to_string(i);
  return line + "\n";
}

std::vector<link> manyClauseLinks(int slaves) {
  std::vector<link> links;
  for (int i = 0; i <= slaves; ++i)
    links.push_back({"many", "/l/" + std::to_string(i), "/t/" + std::to_string(i)});
  return links;
}

// Every kind of white space the trimming knows, the multi-byte ones included.
std::string whiteSpace(size_t size) {
  const char* const spaces[] = {
      " ",           "\t",       "\v",           "\f",           "\r",           "\xE3\x80\x80",
      "\xC2\xA0",    "\xC2\x85", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE1\x9A\x80",
      "\xE2\x81\x9F"};
  std::string text;
  for (size_t i = 0; text.size() < size; ++i)
    text += spaces[i % std::size(spaces)];
  return text;
}

std::vector<Case> cases() {
  const std::string a = alternativesLine(linkOf("a"));
  const std::string c = alternativesLine(linkOf("c"));
  return {
      {"line one byte under the cap, then more",
       [=] { return a + lineOfLength(kCap - 1, "big") + "\n" + c; },
       {linkOf("a"), linkOf("big"), linkOf("c")},
       0},
      {"line one byte under the cap, last, without newline",
       [=] { return a + lineOfLength(kCap - 1, "big"); },
       {linkOf("a"), linkOf("big")},
       0},
      {"line one byte under the cap counting its carriage return",
       [=] { return a + lineOfLength(kCap - 2, "big") + "\r\n" + c; },
       {linkOf("a"), linkOf("big"), linkOf("c")},
       0},
      {"line of the cap",
       [=] { return a + lineOfLength(kCap, "big") + "\n" + c; },
       {linkOf("a")},
       2},
      {"line of the cap, last, without newline",
       [=] { return a + lineOfLength(kCap, "big"); },
       {linkOf("a")},
       2},
      {"line of the cap counting its carriage return",
       [=] { return a + lineOfLength(kCap - 1, "big") + "\r\n" + c; },
       {linkOf("a")},
       2},
      {"64 MiB line without newline",
       [=] { return a + std::string(64 * kMiB, 'x'); },
       {linkOf("a")},
       2},
      {"64 MiB alternatives line without newline",
       [=] { return a + lineOfLength(64 * kMiB, "huge"); },
       {linkOf("a")},
       2},
      {"64 MiB of blanks", [=] { return a + std::string(64 * kMiB, ' ') + c; }, {linkOf("a")}, 2},
      {"millions of short lines", [] { return manyShortLines(kShortLines); },
       shortLineLinks(kShortLines), 0},
      {"random bytes", [] { return randomBytes(4 * kMiB, 1); }, {}, 0},
      {"random bytes with alternatives lines in between", randomWithFragments,
       [] {
         std::vector<link> links;
         for (int i = 0; i < 64; ++i)
           links.push_back(linkOf("frag" + std::to_string(i)));
         // The NUL stands as it is; the stray byte is replaced in the JSON text.
         links.push_back({"odd", std::string("/a\0b", 4), "/x\xEF\xBF\xBDy"});
         return links;
       }(),
       0},
      {"5000 slave clauses", [] { return manyClauses(5000); }, manyClauseLinks(5000), 0},
      {"3 MiB of white space around an alternatives line",
       [=] { return whiteSpace(3 * kMiB) + a.substr(2, a.size() - 3) + whiteSpace(kMiB) + "\n"; },
       {linkOf("a")},
       0},
      {"6 MiB of white space before an alternatives line",
       [=] { return c + whiteSpace(6 * kMiB) + a; },
       {linkOf("c")},
       2},
      {"a broken multi-byte space before the prefix",
       [=] { return " \xE3\x80" + a.substr(2) + c; },
       {linkOf("c")},
       0},
  };
}

TEST(HostileLogs, EachFileGivesItsLinksOrOneErrorInBoundedMemory) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    TempDir work;
    const std::string logs = work / "logs";
    const std::string path = logs + "/hostile.log";
    testutil::writeFile(path, k.content());
    testutil::writeFile(logs + "/other.log", alternativesLine(linkOf("other")));
    ASSERT_EQ(::mkdir((work / "out").c_str(), 0755), 0);
    const std::string output = work / "out/links.json.gz";

    const Measured m =
        runMeasured({"-logs_dir", logs, "-output", output, "-parallel", "1"}, work / "stderr");
    std::printf("%-60s peak RSS %6ld KiB\n", k.name, m.maxRssKiB);
    ASSERT_EQ(m.status, 0) << m.err;
    if (k.tooLongLine == 0) {
      EXPECT_EQ(m.err, "");
    } else {
      ASSERT_TRUE(testutil::hasTimestamp(m.err)) << m.err;
      EXPECT_EQ(m.err.substr(20), "error processing \"" + path + "\": read " + path + ": line " +
                                      std::to_string(k.tooLongLine) +
                                      " is too long (more than 5242879 bytes)\n");
    }
    std::vector<link> expected = k.links;
    expected.push_back(linkOf("other"));
    std::sort(expected.begin(), expected.end(), piuparts::byPkg{});
    std::vector<link> found = parseLinks(testutil::gunzip(testutil::readFile(output)));
    std::sort(found.begin(), found.end(), piuparts::byPkg{});
    EXPECT_EQ(found.size(), expected.size());
    const auto [f, e] = std::mismatch(found.begin(), found.end(), expected.begin(), expected.end());
    if (f != found.end() || e != expected.end()) {
      ADD_FAILURE() << "first difference: found "
                    << (f != found.end() ? f->Pkg + " " + f->From + " " + f->To : "nothing")
                    << ", expected "
                    << (e != expected.end() ? e->Pkg + " " + e->From + " " + e->To : "nothing");
    }
    if (!testutil::kSanitized) {
      EXPECT_LT(m.maxRssKiB, kRssBoundKiB);
    }
  }
}

}  // namespace
