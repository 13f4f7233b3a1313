#include "piuparts/walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "piuparts/walk/listing.h"
#include "sys/scope_exit.h"
#include "testutil.h"

namespace {

using piuparts::FileInfo;
using piuparts::walkTree;
using testutil::makeSymlink;

// One call of the visit function, reduced to what a test compares.
struct Visit {
  std::string path;
  char type;  // 'd', 'f', 'l' (symbolic link), 'o' (other), '-' (no file information)
  std::string error;

  friend bool operator==(const Visit&, const Visit&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Visit& v) {
    os << "{" << ::testing::PrintToString(v.path) << ", '" << v.type << "'";
    if (!v.error.empty()) os << ", " << ::testing::PrintToString(v.error);
    return os << "}";
  }
};

char typeOf(const FileInfo* info) {
  if (info == nullptr) return '-';
  if (S_ISDIR(info->mode)) return 'd';
  if (S_ISREG(info->mode)) return 'f';
  if (S_ISLNK(info->mode)) return 'l';
  return 'o';
}

// Runs the walk, recording every visit. `react` may act on a visit and
// returns what the visit returns; by default the walk goes on past errors.
using React = std::function<sys::Error(const Visit&)>;

struct Walked {
  std::vector<Visit> visits;
  sys::Error result;
};

Walked walk(const std::string& root, int examiners, const React& react = nullptr) {
  Walked out;
  out.result = walkTree(
      root,
      [&](const std::string& path, const FileInfo* info, const sys::Error& err) -> sys::Error {
        out.visits.push_back({path, typeOf(info), err ? err.text() : ""});
        if (react) return react(out.visits.back());
        return {};
      },
      examiners);
  return out;
}

const int kExaminerCounts[] = {0, 1, 4, 16};

void makeDir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

std::string noEntry(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(ENOENT);
}

TEST(WalkTree, ByteOrderDepthFirstDirectoryBeforeItsEntries) {
  testutil::TempDir tmp;
  const std::string root = tmp / "logs";
  for (const char* name :
       {"b", "a", "B", "Z", "a.log", "~", ".hidden", "-dash", " blank", "\xc3\xa9t\xc3\xa9", "\xff",
        "d-x", "d.log", "d/x", "d/y/z", "d/y/.log"}) {
    testutil::writeFile(root + "/" + name, "");
  }
  makeDir(root + "/empty");
  makeSymlink("a", root + "/link");

  // Each directory's names in byte order, unsigned: "d" and its entries
  // come before "d-x" although '/' sorts after '-'.
  const std::vector<Visit> expected = {
      {root, 'd', ""},
      {root + "/ blank", 'f', ""},
      {root + "/-dash", 'f', ""},
      {root + "/.hidden", 'f', ""},
      {root + "/B", 'f', ""},
      {root + "/Z", 'f', ""},
      {root + "/a", 'f', ""},
      {root + "/a.log", 'f', ""},
      {root + "/b", 'f', ""},
      {root + "/d", 'd', ""},
      {root + "/d/x", 'f', ""},
      {root + "/d/y", 'd', ""},
      {root + "/d/y/.log", 'f', ""},
      {root + "/d/y/z", 'f', ""},
      {root + "/d-x", 'f', ""},
      {root + "/d.log", 'f', ""},
      {root + "/empty", 'd', ""},
      {root + "/link", 'l', ""},
      {root + "/~", 'f', ""},
      {root + "/\xc3\xa9t\xc3\xa9", 'f', ""},
      {root + "/\xff", 'f', ""},
  };
  for (const int examiners : kExaminerCounts) {
    SCOPED_TRACE(std::to_string(examiners) + " examiner threads");
    const Walked got = walk(root, examiners);
    EXPECT_FALSE(got.result) << got.result.text();
    EXPECT_EQ(got.visits, expected);
  }
}

TEST(WalkTree, LargeDirectoryInByteOrder) {
  testutil::TempDir tmp;
  const std::string root = tmp / "many";
  makeDir(root);
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    // Long names, so that reading them takes several directory reads.
    std::string name = std::to_string((i * 7919) % 3000) + std::string(60, 'n');
    name += static_cast<char>(0x80 + i % 0x7f);
    testutil::writeFile((root + "/").append(name), "");
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<Visit> expected = {{root, 'd', ""}};
  for (const std::string& name : names)
    expected.push_back({(root + "/").append(name), 'f', ""});
  for (const int examiners : kExaminerCounts) {
    SCOPED_TRACE(std::to_string(examiners) + " examiner threads");
    const Walked got = walk(root, examiners);
    EXPECT_FALSE(got.result) << got.result.text();
    EXPECT_TRUE(got.visits == expected) << "visits out of order or missing";
  }
}

// The same directory named relative to the working directory: "../" up to
// the file system's root, then the absolute path without its leading "/".
std::string relativeFromHere(const std::string& absolute) {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  std::string up;
  for (const char* p = cwd; *p != '\0'; ++p) {
    if (*p == '/' && p[1] != '\0') up += "../";
  }
  return up + absolute.substr(1);
}

// Walks root, a directory holding x.log and sub/y.log, with and without
// examiner threads: the root comes as given, every entry as prefix + its
// path below the root.
void expectLogsTreeWalk(const std::string& root, const std::string& prefix) {
  const std::vector<Visit> expected = {
      {root, 'd', ""},
      {prefix + "sub", 'd', ""},
      {prefix + "sub/y.log", 'f', ""},
      {prefix + "x.log", 'f', ""},
  };
  for (const int examiners : {0, 4}) {
    SCOPED_TRACE(std::to_string(examiners) + " examiner threads");
    const Walked got = walk(root, examiners);
    EXPECT_FALSE(got.result) << got.result.text();
    EXPECT_EQ(got.visits, expected);
  }
}

TEST(WalkTree, RootPassedUnchangedEntriesCleaned) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp / "logs/x.log", "");
  testutil::writeFile(tmp / "logs/sub/y.log", "");
  const std::string logs = tmp / "logs";
  const std::string relative = relativeFromHere(logs);
  ASSERT_FALSE(relative.empty());
  const struct {
    std::string root;
    std::string entries;  // the prefix of every entry's path
  } cases[] = {
      {logs, logs},
      {logs + "/", logs},
      {logs + "//", logs},
      {tmp.path() + "/./logs", logs},
      {tmp.path() + "//logs/.", logs},
      {logs + "/sub/..", logs},
      {relative, relative},
      {"./" + relative + "/", relative},
      {"./" + relative + "/sub/../", relative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("root " + c.root);
    expectLogsTreeWalk(c.root, c.entries + "/");
  }
}

// Roots spelt from inside the tree, as a user who runs the program in the
// log directory would: "./x.log" cleaned is "x.log".
TEST(WalkTree, RootsSpeltFromTheWorkingDirectory) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp / "a/logs/x.log", "");
  testutil::writeFile(tmp / "a/logs/sub/y.log", "");
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  sys::ScopeExit restore([&saved] { EXPECT_EQ(::chdir(saved), 0); });
  const struct {
    std::string cwd;  // below tmp
    std::string root;
    std::string entries;  // the prefix of every entry's path, "" for none
  } cases[] = {
      {"a/logs", ".", ""},         {"a/logs", "./", ""},        {"a/logs", ".//", ""},
      {"a/logs", "./sub/..", ""},  {"a/logs/sub", "..", "../"}, {"", "a/logs", "a/logs/"},
      {"", "./a/logs", "a/logs/"}, {"", "a//logs", "a/logs/"},  {"a", "./logs/", "logs/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("root " + c.root + " in " + (c.cwd.empty() ? "." : c.cwd));
    ASSERT_EQ(::chdir((tmp / c.cwd).c_str()), 0) << std::strerror(errno);
    expectLogsTreeWalk(c.root, c.entries);
  }
}

// The file system's root: its entries' paths have one "/".
TEST(Listing, EntriesOfTheFileSystemRoot) {
  piuparts::Listing listing;
  ASSERT_FALSE(listing.read("/"));
  ASSERT_GT(listing.size(), 0u);
  for (size_t i = 0; i < listing.size(); ++i) {
    const std::string path = listing.entryPath(i);
    EXPECT_EQ(path.rfind('/'), 0u) << path;
    EXPECT_GT(path.size(), 1u);
  }
}

std::string error(const std::string& op, const std::string& path, int errnum) {
  return op + " " + path + ": " + std::strerror(errnum);
}

// A root link is followed, once, and keeps its spelling; a root that is
// neither a directory nor a log file is an error.
TEST(WalkTree, WhatTheRootNames) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp / "logs/x.log", "");
  testutil::writeFile(tmp / "file.log", "");
  testutil::writeFile(tmp / "file.txt", "");
  makeSymlink(tmp / "logs", tmp / "dirlink");
  makeSymlink(tmp / "dirlink", tmp / "linklink");
  makeSymlink(tmp / "file.log", tmp / "filelink.log");
  makeSymlink(tmp / "missing", tmp / "dangling");
  ASSERT_EQ(::mkfifo((tmp / "fifo.log").c_str(), 0644), 0);

  const struct {
    const char* name;
    std::string root;
    std::vector<Visit> expected;
  } cases[] = {
      {"regular .log file", tmp / "file.log", {{tmp / "file.log", 'f', ""}}},
      {"other regular file",
       tmp / "file.txt",
       {{tmp / "file.txt", 'f', error("open", tmp / "file.txt", ENOTDIR)}}},
      {"character device", "/dev/null", {{"/dev/null", 'o', error("open", "/dev/null", ENOTDIR)}}},
      {"FIFO named .log",
       tmp / "fifo.log",
       {{tmp / "fifo.log", 'o', error("open", tmp / "fifo.log", ENOTDIR)}}},
      {"symbolic link to a directory",
       tmp / "dirlink",
       {{tmp / "dirlink", 'd', ""}, {tmp / "dirlink/x.log", 'f', ""}}},
      {"symbolic link to a directory, with a trailing slash",
       tmp / "dirlink/",
       {{tmp / "dirlink/", 'd', ""}, {tmp / "dirlink/x.log", 'f', ""}}},
      {"symbolic link to a symbolic link to a directory",
       tmp / "linklink",
       {{tmp / "linklink", 'd', ""}, {tmp / "linklink/x.log", 'f', ""}}},
      {"symbolic link to a .log file",
       tmp / "filelink.log",
       {{tmp / "filelink.log", 'f', error("open", tmp / "filelink.log", ENOTDIR)}}},
      {"dangling symbolic link",
       tmp / "dangling",
       {{tmp / "dangling", '-', error("stat", tmp / "dangling", ENOENT)}}},
  };
  for (const auto& c : cases) {
    for (const int examiners : {0, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(examiners) + " examiner threads");
      const Walked got = walk(c.root, examiners);
      EXPECT_FALSE(got.result) << got.result.text();
      EXPECT_EQ(got.visits, c.expected);
    }
  }
}

// Entries are named and examined by the cleaned path: after "link/.." that
// is not where the kernel found the root, and it is the cleaned path that
// counts, for each entry and every directory below.
TEST(WalkTree, EntriesExaminedByTheirCleanedPath) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp / "real/b/x.log", "");
  testutil::writeFile(tmp / "real/b/sub/y.log", "");
  makeDir(tmp / "real/sub");
  makeSymlink("real/sub", tmp / "link");
  testutil::writeFile(tmp / "secret/x.log", "");
  testutil::writeFile(tmp / "b/sub/other.log", "");
  makeSymlink("../secret/x.log", tmp / "b/x.log");
  testutil::writeFile(tmp / "c/x.log", "");

  const std::string root = tmp / "link/../b";
  const std::string cleaned = tmp / "b";
  // The kernel lists real/b; the names are examined in b.
  const std::vector<Visit> throughLink = {
      {root, 'd', ""},
      {cleaned + "/sub", 'd', ""},
      {cleaned + "/sub/other.log", 'f', ""},
      {cleaned + "/x.log", 'l', ""},
  };
  // ".." after a directory that is no link: the same tree either way.
  const std::vector<Visit> plain = {
      {tmp / "real/sub/../b", 'd', ""},
      {tmp / "real/b/sub", 'd', ""},
      {tmp / "real/b/sub/y.log", 'f', ""},
      {tmp / "real/b/x.log", 'f', ""},
  };
  for (const int examiners : kExaminerCounts) {
    SCOPED_TRACE(std::to_string(examiners) + " examiner threads");
    Walked got = walk(root, examiners);
    EXPECT_FALSE(got.result) << got.result.text();
    EXPECT_EQ(got.visits, throughLink);
    got = walk(tmp / "real/sub/../b", examiners);
    EXPECT_FALSE(got.result) << got.result.text();
    EXPECT_EQ(got.visits, plain);
  }

  testutil::removeTree(tmp / "b");
  for (const int examiners : kExaminerCounts) {
    SCOPED_TRACE(std::to_string(examiners) + " examiner threads, b/ removed");
    const Walked got = walk(root, examiners);
    EXPECT_EQ(got.visits, (std::vector<Visit>{
                              {root, 'd', ""},
                              {cleaned + "/sub", '-', noEntry("lstat", cleaned + "/sub")},
                              {cleaned + "/x.log", '-', noEntry("lstat", cleaned + "/x.log")},
                          }));
  }
}

TEST(WalkTree, MissingRoot) {
  testutil::TempDir tmp;
  const std::string root = tmp / "missing";
  const std::vector<Visit> expected = {{root, '-', noEntry("lstat", root)}};

  // The visit's error is the walk's.
  const Walked stopped =
      walk(root, 4, [](const Visit& v) { return sys::Error::failure("stopped at " + v.path); });
  EXPECT_EQ(stopped.visits, expected);
  ASSERT_TRUE(stopped.result);
  EXPECT_EQ(stopped.result.text(), "stopped at " + root);

  // A visit that lets the error pass ends the walk without one.
  const Walked passed = walk(root, 4);
  EXPECT_EQ(passed.visits, expected);
  EXPECT_FALSE(passed.result) << passed.result.text();

  // A missing directory on the way gives the same.
  const Walked inner = walk(tmp / "missing/deeper", 4);
  EXPECT_EQ(inner.visits, std::vector<Visit>({{tmp / "missing/deeper", '-',
                                               noEntry("lstat", tmp / "missing/deeper")}}));
}

TEST(WalkTree, SymbolicLinksInsideTheTreeAreNotFollowed) {
  testutil::TempDir tmp;
  const std::string root = tmp / "logs";
  testutil::writeFile(root + "/real/a.log", "");
  testutil::writeFile(tmp / "outside/b.log", "");
  makeSymlink(root + "/real/a.log", root + "/a.log");
  makeSymlink(tmp / "outside", root + "/outside");
  makeSymlink("missing", root + "/dangling.log");
  makeSymlink(".", root + "/self");
  const std::vector<Visit> expected = {
      {root, 'd', ""},
      {root + "/a.log", 'l', ""},
      {root + "/dangling.log", 'l', ""},
      {root + "/outside", 'l', ""},
      {root + "/real", 'd', ""},
      {root + "/real/a.log", 'f', ""},
      {root + "/self", 'l', ""},
  };
  for (const int examiners : {0, 4}) {
    SCOPED_TRACE(std::to_string(examiners) + " examiner threads");
    const Walked got = walk(root, examiners);
    EXPECT_FALSE(got.result) << got.result.text();
    EXPECT_EQ(got.visits, expected);
  }
}

TEST(WalkTree, VisitErrorEndsTheWalkAtOnce) {
  testutil::TempDir tmp;
  const std::string root = tmp / "logs";
  for (const char* name : {"a", "b", "c/x", "c/y", "d"})
    testutil::writeFile(root + "/" + name, "");
  const struct {
    const char* name;
    std::string stopAt;
    std::vector<Visit> expected;
  } cases[] = {
      {"at the root", root, {{root, 'd', ""}}},
      {"at a file", root + "/b", {{root, 'd', ""}, {root + "/a", 'f', ""}, {root + "/b", 'f', ""}}},
      {"at a directory: its entries are not visited",
       root + "/c",
       {{root, 'd', ""}, {root + "/a", 'f', ""}, {root + "/b", 'f', ""}, {root + "/c", 'd', ""}}},
      {"at a directory's first entry",
       root + "/c/x",
       {{root, 'd', ""},
        {root + "/a", 'f', ""},
        {root + "/b", 'f', ""},
        {root + "/c", 'd', ""},
        {root + "/c/x", 'f', ""}}},
  };
  for (const auto& c : cases) {
    for (const int examiners : {0, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(examiners) + " examiner threads");
      const Walked got = walk(root, examiners, [&c](const Visit& v) -> sys::Error {
        if (v.path == c.stopAt) return sys::Error::failure("stop " + v.path);
        return {};
      });
      EXPECT_EQ(got.visits, c.expected);
      ASSERT_TRUE(got.result);
      EXPECT_EQ(got.result.text(), "stop " + c.stopAt);
    }
  }
}

// An entry is examined when the walk reaches it, a directory read when the
// walk enters it: what changes in the tree before then is what the walk sees.
// Without helper threads that is exactly so. Helper threads examine entries
// and read directories ahead by design, so a change made meanwhile may or may
// not show; each outcome lists what the walk may see, each entry examined or
// each directory read before or after the change.
TEST(WalkTree, EntriesAreExaminedWhenReached) {
  using Visits = std::vector<Visit>;
  using Outcomes = std::function<std::vector<Visits>(const std::string& root)>;
  const struct {
    const char* name;
    std::function<void(const std::string& root)> change;  // made while visiting root/a
    Outcomes outcomes;                                    // the first is what the walk sees alone
  } cases[] = {
      {"a later file removed",
       [](const std::string& root) { ASSERT_EQ(::unlink((root + "/b").c_str()), 0); },
       [](const std::string& root) -> std::vector<Visits> {
         const Visits rest = {{root + "/c", 'd', ""}, {root + "/c/old", 'f', ""}};
         return {Visits{{root + "/b", '-', noEntry("lstat", root + "/b")}, rest[0], rest[1]},
                 Visits{{root + "/b", 'f', ""}, rest[0], rest[1]}};
       }},
      {"a later file replaced by a directory",
       [](const std::string& root) {
         ASSERT_EQ(::unlink((root + "/b").c_str()), 0);
         testutil::writeFile(root + "/b/inner", "");
       },
       [](const std::string& root) -> std::vector<Visits> {
         const Visits rest = {{root + "/c", 'd', ""}, {root + "/c/old", 'f', ""}};
         // Examined ahead between the unlink and the mkdir, b is missing;
         // read ahead before its file is written, it is empty.
         return {Visits{{root + "/b", 'd', ""}, {root + "/b/inner", 'f', ""}, rest[0], rest[1]},
                 Visits{{root + "/b", 'f', ""}, rest[0], rest[1]},
                 Visits{{root + "/b", '-', noEntry("lstat", root + "/b")}, rest[0], rest[1]},
                 Visits{{root + "/b", 'd', ""}, rest[0], rest[1]}};
       }},
      {"a later directory removed",
       [](const std::string& root) { testutil::removeTree(root + "/c"); },
       [](const std::string& root) -> std::vector<Visits> {
         const Visit b = {root + "/b", 'f', ""};
         return {Visits{b, {root + "/c", '-', noEntry("lstat", root + "/c")}},
                 Visits{b, {root + "/c", 'd', noEntry("open", root + "/c")}},
                 Visits{b, {root + "/c", 'd', noEntry("readdirent", root + "/c")}},
                 Visits{b, {root + "/c", 'd', ""}},
                 Visits{b, {root + "/c", 'd', ""}, {root + "/c/old", 'f', ""}},
                 Visits{b,
                        {root + "/c", 'd', ""},
                        {root + "/c/old", '-', noEntry("lstat", root + "/c/old")}}};
       }},
      {"a file added to a later directory",
       [](const std::string& root) { testutil::writeFile(root + "/c/new", ""); },
       [](const std::string& root) -> std::vector<Visits> {
         const Visits before = {{root + "/b", 'f', ""}, {root + "/c", 'd', ""}};
         Visits after = before;
         after.push_back({root + "/c/new", 'f', ""});
         after.push_back({root + "/c/old", 'f', ""});
         Visits ahead = before;
         ahead.push_back({root + "/c/old", 'f', ""});
         return {after, ahead};
       }},
      {"a file removed from a later directory",
       [](const std::string& root) { ASSERT_EQ(::unlink((root + "/c/old").c_str()), 0); },
       [](const std::string& root) -> std::vector<Visits> {
         const Visits before = {{root + "/b", 'f', ""}, {root + "/c", 'd', ""}};
         Visits readAhead = before;
         readAhead.push_back({root + "/c/old", '-', noEntry("lstat", root + "/c/old")});
         Visits examinedAhead = before;
         examinedAhead.push_back({root + "/c/old", 'f', ""});
         return {before, readAhead, examinedAhead};
       }},
  };
  for (const auto& c : cases) {
    for (const int examiners : kExaminerCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(examiners) + " examiner threads");
      testutil::TempDir tmp;
      const std::string root = tmp / "logs";
      testutil::writeFile(root + "/a", "");
      testutil::writeFile(root + "/b", "");
      testutil::writeFile(root + "/c/old", "");
      const Walked got = walk(root, examiners, [&](const Visit& v) -> sys::Error {
        if (v.path == root + "/a") c.change(root);
        return {};
      });
      EXPECT_FALSE(got.result) << got.result.text();
      std::vector<Visits> outcomes = c.outcomes(root);
      if (examiners == 0) outcomes.resize(1);
      for (Visits& outcome : outcomes)
        outcome.insert(outcome.begin(), {{root, 'd', ""}, {root + "/a", 'f', ""}});
      EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), got.visits), outcomes.end())
          << ::testing::PrintToString(got.visits) << " is none of\n"
          << ::testing::PrintToString(outcomes);
    }
  }
}

// Creates a chain of `depth` directories named `name` under root, each also
// holding an empty file "f", without ever using a path longer than one name.
void makeChain(const std::string& root, const std::string& name, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0)
        << "level " << i << ": " << std::strerror(errno);
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << "level " << i << ": " << std::strerror(errno);
    fd = next;
  }
  ::close(fd);
}

// Removes what makeChain made, bottom up, again without long paths.
void removeChain(const std::string& root, const std::string& name, int depth) {
  std::vector<int> fds = {::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i < depth && fds.back() >= 0; ++i)
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = fds.size(); i-- > 0;) {
    if (fds[i] < 0) continue;
    ::unlinkat(fds[i], "f", 0);
    if (i + 1 < fds.size()) ::unlinkat(fds[i], name.c_str(), AT_REMOVEDIR);
    ::close(fds[i]);
  }
}

TEST(WalkTree, PathsTooLongToExamineByName) {
  testutil::TempDir tmp;
  const std::string root = tmp / "deep";
  makeDir(root);
  const std::string name(200, 'n');
  const int depth = PATH_MAX / 201 + 2;
  makeChain(root, name, depth);

  for (const int examiners : {0, 4}) {
    SCOPED_TRACE(std::to_string(examiners) + " examiner threads");
    const Walked got = walk(root, examiners);
    EXPECT_FALSE(got.result) << got.result.text();
    // Each entry is reported as examining it by name reports it.
    size_t tooLong = 0;
    for (const Visit& v : got.visits) {
      struct stat info;
      if (::lstat(v.path.c_str(), &info) == 0) {
        const FileInfo byName{info.st_mode};
        EXPECT_EQ(v.type, typeOf(&byName)) << v.path.size() << " bytes";
        EXPECT_EQ(v.error, "");
      } else {
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_EQ(v, (Visit{v.path, '-', "lstat " + v.path + ": " + std::strerror(ENAMETOOLONG)}));
        ++tooLong;
      }
    }
    // The chain was cut where its paths became too long, and not entered there.
    EXPECT_GE(tooLong, 1u);
    for (const Visit& v : got.visits)
      EXPECT_LT(v.path.size(), size_t{PATH_MAX} + name.size() + 1);
  }
  removeChain(root, name, depth);
}

// Descriptors open in this process now, but for the one that lists them.
rlim_t openDescriptors() {
  return testutil::listDir("/proc/self/fd").size() - 1;
}

// Under a limit that leaves one descriptor, the walk must give back whatever
// it holds ahead (listings kept open for their examination, a directory read
// ahead) before each directory it opens, and still walk every entry.
TEST(WalkTree, OneSpareDescriptorIsEnough) {
  testutil::TempDir tmp;
  const struct {
    const char* name;
    std::string root;
    std::function<void(const std::string& root)> make;
    size_t visits;
  } shapes[] = {
      {"600 levels, a subdirectory before a file on each", tmp / "chain",
       [](const std::string& root) {
         makeDir(root);
         makeChain(root, "d", 600);
       },
       1 + 2 * 600},
      {"30 x 3 x 4", tmp / "wide",
       [](const std::string& root) {
         for (int d = 0; d < 30; ++d)
           for (int s = 0; s < 3; ++s)
             for (int f = 0; f < 4; ++f)
               testutil::writeFile(root + "/d" + std::to_string(d) + "/s" + std::to_string(s) +
                                       "/f" + std::to_string(f) + ".log",
                                   "");
       },
       1 + 30 + 30 * 3 + 30 * 3 * 4},
      {"five deep, three ways", tmp / "five",
       [](const std::string& root) {
         for (int i = 0; i < 243; ++i) {
           std::string path = root;
           for (int level = 0, rest = i; level < 5; ++level, rest /= 3)
             path += "/" + std::to_string(rest % 3);
           testutil::writeFile(path + ".log", "");
         }
       },
       1 + 3 + 9 + 27 + 81 + 243},
      {"40 levels of 300 entries, the subdirectory first", tmp / "deepwide",
       [](const std::string& root) {
         std::string dir = root;
         for (int level = 0; level < 40; ++level, dir += "/a")
           for (int f = 0; f < 299; ++f)
             testutil::writeFile(dir + "/f" + std::to_string(f) + ".log", "");
         makeDir(dir);
       },
       1 + 40 * 300},
  };
  for (const auto& shape : shapes) {
    shape.make(shape.root);
    for (const int examiners : {0, 1, 4}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(examiners) +
                   " examiner threads");
      // The sanitizers' runtime opens a pipe the first time it checks a
      // type; one walk without the limit lets it do so before there is no
      // room for one.
      EXPECT_EQ(walk(shape.root, examiners).visits.size(), shape.visits);
      const testutil::DescriptorLimit limit(openDescriptors() + 1);
      const Walked got = walk(shape.root, examiners);
      EXPECT_FALSE(got.result) << got.result.text();
      const auto failed = std::find_if(got.visits.begin(), got.visits.end(),
                                       [](const Visit& v) { return !v.error.empty(); });
      if (failed != got.visits.end())
        ADD_FAILURE() << "at visit " << (failed - got.visits.begin()) << ": " << failed->error;
      EXPECT_EQ(got.visits.size(), shape.visits);
    }
  }
  removeChain(tmp / "chain", "d", 600);
}

// Every descriptor to spare is held elsewhere for a moment, as the C library
// holds one for a file of its own now and then: the walk waits for one
// rather than fail the directory.
TEST(WalkTree, WaitsForADescriptorHeldElsewhere) {
  testutil::TempDir tmp;
  const std::string root = tmp / "logs";
  testutil::writeFile(root + "/a/b.log", "");
  testutil::writeFile(root + "/c.log", "");
  for (const int examiners : {0, 4}) {
    SCOPED_TRACE(std::to_string(examiners) + " examiner threads");
    EXPECT_EQ(walk(root, examiners).visits.size(), 4u);
    const testutil::DescriptorLimit limit(openDescriptors() + 4);
    const testutil::DescriptorHog hog(testutil::DescriptorHog::kAll, std::chrono::milliseconds(50));
    const int another = ::dup(STDERR_FILENO);
    const int anotherErrno = errno;
    if (another >= 0) ::close(another);
    const Walked got = walk(root, examiners);

    ASSERT_GT(hog.taken(), 0u) << "the holder found no descriptor to hold";
    ASSERT_EQ(hog.errnum(), EMFILE);
    ASSERT_EQ(another, -1) << "a descriptor was free";
    ASSERT_EQ(anotherErrno, EMFILE);
    EXPECT_FALSE(got.result) << got.result.text();
    EXPECT_EQ(got.visits, (std::vector<Visit>{{root, 'd', ""},
                                              {root + "/a", 'd', ""},
                                              {root + "/a/b.log", 'f', ""},
                                              {root + "/c.log", 'f', ""}}));
  }
}

// Entries the directory marks deleted (inode 0, as a FUSE server may give
// them) are no entries.
TEST(Listing, DeletedEntriesAreSkipped) {
  alignas(8) char buffer[4096] = {};
  size_t used = 0;
  for (const auto& [ino, name] : {std::pair{7, "b.log"}, std::pair{0, "gone.log"},
                                  std::pair{9, "."}, std::pair{8, "a.log"}, std::pair{0, "x"}}) {
    auto* record = reinterpret_cast<struct dirent64*>(buffer + used);
    record->d_ino = static_cast<ino64_t>(ino);
    record->d_type = DT_REG;
    std::strcpy(record->d_name, name);
    record->d_reclen = static_cast<unsigned short>(
        (offsetof(struct dirent64, d_name) + std::strlen(name) + 1 + 7) / 8 * 8);
    used += record->d_reclen;
  }
  piuparts::Listing listing;
  ASSERT_EQ(listing.addRecords(buffer, used), 0);
  listing.sort();
  std::vector<std::string> names;
  for (size_t i = 0; i < listing.size(); ++i)
    names.push_back(listing.entryPath(i));
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.log"}));
}

}  // namespace
