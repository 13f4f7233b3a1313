#include "piuparts/walk/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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
    testutil::writeFile(root + "/" + name, "");
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<Visit> expected = {{root, 'd', ""}};
  for (const std::string& name : names)
    expected.push_back({root + "/" + name, 'f', ""});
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

TEST(WalkTree, RootThatIsNotADirectoryIsTheOnlyEntry) {
  testutil::TempDir tmp;
  testutil::writeFile(tmp / "logs/x.log", "");
  testutil::writeFile(tmp / "file.log", "");
  makeSymlink(tmp / "logs", tmp / "dirlink");
  makeSymlink(tmp / "logs/x.log", tmp / "filelink.log");
  ASSERT_EQ(::mkfifo((tmp / "fifo.log").c_str(), 0644), 0);

  const struct {
    const char* name;
    std::string root;
    std::vector<Visit> expected;
  } cases[] = {
      {"regular file", tmp / "file.log", {{tmp / "file.log", 'f', ""}}},
      {"symbolic link to a directory", tmp / "dirlink", {{tmp / "dirlink", 'l', ""}}},
      {"symbolic link to a file", tmp / "filelink.log", {{tmp / "filelink.log", 'l', ""}}},
      {"FIFO", tmp / "fifo.log", {{tmp / "fifo.log", 'o', ""}}},
      // A trailing "/" makes the system follow the link.
      {"symbolic link to a directory, with a trailing slash",
       tmp / "dirlink/",
       {{tmp / "dirlink/", 'd', ""}, {tmp / "dirlink/x.log", 'f', ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked got = walk(c.root, 4);
    EXPECT_FALSE(got.result) << got.result.text();
    EXPECT_EQ(got.visits, c.expected);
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
// Without helper threads an entry is examined, and a directory read, only
// when the walk reaches it, so changes made meanwhile show. Helper threads
// examine and read ahead by design; then a change may or may not show, but
// the walk still ends, in order, without a crash.
TEST(WalkTree, EntriesAreExaminedWhenReached) {
  const struct {
    const char* name;
    std::function<void(const std::string& root)> change;  // made while visiting root/a
    std::function<std::vector<Visit>(const std::string& root)> expected;
  } cases[] = {
      {"a later file removed",
       [](const std::string& root) { ASSERT_EQ(::unlink((root + "/b").c_str()), 0); },
       [](const std::string& root) {
         return std::vector<Visit>{{root + "/b", '-', noEntry("lstat", root + "/b")},
                                   {root + "/c", 'd', ""},
                                   {root + "/c/old", 'f', ""}};
       }},
      {"a later file replaced by a directory",
       [](const std::string& root) {
         ASSERT_EQ(::unlink((root + "/b").c_str()), 0);
         testutil::writeFile(root + "/b/inner", "");
       },
       [](const std::string& root) {
         return std::vector<Visit>{{root + "/b", 'd', ""},
                                   {root + "/b/inner", 'f', ""},
                                   {root + "/c", 'd', ""},
                                   {root + "/c/old", 'f', ""}};
       }},
      {"a later directory removed",
       [](const std::string& root) { testutil::removeTree(root + "/c"); },
       [](const std::string& root) {
         return std::vector<Visit>{{root + "/b", 'f', ""},
                                   {root + "/c", '-', noEntry("lstat", root + "/c")}};
       }},
      {"a file added to a later directory",
       [](const std::string& root) { testutil::writeFile(root + "/c/new", ""); },
       [](const std::string& root) {
         return std::vector<Visit>{{root + "/b", 'f', ""},
                                   {root + "/c", 'd', ""},
                                   {root + "/c/new", 'f', ""},
                                   {root + "/c/old", 'f', ""}};
       }},
      {"a file removed from a later directory",
       [](const std::string& root) { ASSERT_EQ(::unlink((root + "/c/old").c_str()), 0); },
       [](const std::string& root) {
         return std::vector<Visit>{{root + "/b", 'f', ""}, {root + "/c", 'd', ""}};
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
      std::vector<Visit> expected = {{root, 'd', ""}, {root + "/a", 'f', ""}};
      if (examiners > 0) {
        ASSERT_GE(got.visits.size(), expected.size());
        EXPECT_EQ(std::vector<Visit>(got.visits.begin(), got.visits.begin() + 2), expected);
        continue;
      }
      EXPECT_FALSE(got.result) << got.result.text();
      for (Visit& v : c.expected(root))
        expected.push_back(std::move(v));
      EXPECT_EQ(got.visits, expected);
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

// Lowers the soft limit on open descriptors for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit low = saved_;
    low.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0) << std::strerror(errno);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(WalkTree, DeepTreeHoldsFewDescriptors) {
  testutil::TempDir tmp;
  const std::string root = tmp / "deep";
  makeDir(root);
  // Each level holds a subdirectory that sorts before a file.
  const int depth = 600;
  makeChain(root, "d", depth);

  {
    // Far fewer descriptors than levels: a walk that keeps one open per level fails.
    const DescriptorLimit limit(128);
    for (const int examiners : {0, 1, 4}) {
      SCOPED_TRACE(std::to_string(examiners) + " examiner threads");
      const Walked got = walk(root, examiners);
      EXPECT_FALSE(got.result) << got.result.text();
      const auto failed = std::find_if(got.visits.begin(), got.visits.end(),
                                       [](const Visit& v) { return !v.error.empty(); });
      if (failed != got.visits.end())
        ADD_FAILURE() << "at depth " << (failed - got.visits.begin()) << ": " << failed->error;
      EXPECT_EQ(got.visits.size(), size_t{1 + 2 * depth});
    }
  }
  removeChain(root, "d", depth);
}

}  // namespace
