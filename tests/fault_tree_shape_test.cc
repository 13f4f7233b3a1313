// Log trees of unusual shape: thousands of levels deep, a hundred thousand
// files in one directory, names holding every byte a name may hold, and
// trees walked under a small limit on open files.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using testutil::alternativesLine;
using testutil::linksText;
using testutil::RunResult;
using testutil::TempDir;

constexpr int kManyFiles = testutil::kSanitized ? 20000 : 100000;

bool writeAt(int dir, const std::string& name, const std::string& content) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && written;
}

// Removes the contents of the working directory, one level at a time, so
// that no path longer than PATH_MAX is ever needed.
void removeContentsHere() {
  for (const std::string& name : testutil::listDir(".")) {
    struct stat info;
    if (::lstat(name.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode) && ::chdir(name.c_str()) == 0) {
      removeContentsHere();
      if (::chdir("..") != 0) return;
      ::rmdir(name.c_str());
    } else {
      ::unlink(name.c_str());
    }
  }
}

// A chain of directories "d/d/.../d" under root, made and removed through
// descriptors and the working directory since its paths outgrow PATH_MAX.
class DeepChain {
 public:
  // Writes a log "a.log" at each of the levels in logsAt (0 is root itself)
  // and "z.log" at the bottom; returns false when making it failed.
  bool make(const std::string& root, int depth, const std::vector<int>& logsAt) {
    root_ = root;
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; dir >= 0; ++level) {
      if (std::count(logsAt.begin(), logsAt.end(), level) != 0 &&
          !writeAt(dir, "a.log", alternativesLine("level" + std::to_string(level)))) {
        break;
      }
      if (level == depth) {
        const bool ok = writeAt(dir, "z.log", alternativesLine("bottom"));
        ::close(dir);
        return ok;
      }
      if (::mkdirat(dir, "d", 0755) != 0) break;
      const int below = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = below;
    }
    if (dir >= 0) ::close(dir);
    return false;
  }

  // Removing the chain means going into it, and later tests run in whatever
  // working directory this leaves: without a way back the chain stays.
  ~DeepChain() {
    if (root_.empty()) return;
    const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0) {
      ADD_FAILURE() << "open .: " << std::strerror(errno);
      return;
    }
    if (::chdir(root_.c_str()) == 0) removeContentsHere();
    if (::fchdir(cwd) != 0)
      ADD_FAILURE() << "back to the working directory: " << std::strerror(errno);
    ::close(cwd);
  }

 private:
  std::string root_;
};

std::string chainPath(const std::string& root, int levels) {
  std::string path = root;
  for (int i = 0; i < levels; ++i)
    path += "/d";
  return path;
}

TEST(TreeShape, DeepestTreeThatFitsInPaths) {
  TempDir work;
  const std::string root = work / "deep";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  // The bottom log's path must stay below PATH_MAX.
  const int depth = std::min<int>(1500, static_cast<int>((PATH_MAX - 1 - root.size() - 6) / 2));
  std::vector<int> logsAt;
  std::vector<std::string> pkgs{"bottom"};
  for (int level = 0; level < depth; level += 250) {
    logsAt.push_back(level);
    pkgs.push_back("level" + std::to_string(level));
  }
  DeepChain chain;
  ASSERT_TRUE(chain.make(root, depth, logsAt));
  ASSERT_EQ(::mkdir((work / "out").c_str(), 0755), 0);
  const std::string output = work / "out/links.json.gz";

  const RunResult r = testutil::runTool({"-logs_dir", root, "-output", output}, {"-TMPDIR"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::gunzip(testutil::readFile(output)), linksText(pkgs));
}

TEST(TreeShape, TreeDeeperThanPathsCanNameFailsClearly) {
  TempDir work;
  const std::string root = work / "deep";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const int depth = 2100;  // 4200 bytes of "/d" alone
  DeepChain chain;
  ASSERT_TRUE(chain.make(root, depth, {0, 1000, 2000}));
  ASSERT_EQ(::mkdir((work / "out").c_str(), 0755), 0);
  const std::string output = work / "out/links.json.gz";
  testutil::writeFile(output, "previous", 0600);

  const RunResult r = testutil::runTool({"-logs_dir", root, "-output", output}, {"-TMPDIR"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = testutil::splitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err.substr(0, 300);
  ASSERT_TRUE(testutil::hasTimestamp(lines[0]));
  // Examining or opening the first entry whose path is too long.
  const std::string message = lines[0].substr(20);
  const bool lstat = message.starts_with("lstat ");
  EXPECT_TRUE(lstat || message.starts_with("open ")) << message.substr(0, 100);
  const std::string tail = ": File name too long";
  ASSERT_TRUE(message.ends_with(tail)) << message.substr(message.size() - 100);
  const size_t pathStart = lstat ? 6 : 5;
  const std::string path = message.substr(pathStart, message.size() - tail.size() - pathStart);
  EXPECT_GE(path.size(), size_t{PATH_MAX} - 10);
  EXPECT_LE(path.size(), size_t{PATH_MAX} + 10);
  EXPECT_TRUE(path.starts_with(chainPath(root, 1000))) << path.substr(0, 100);
  EXPECT_EQ(testutil::readFile(output), "previous");
  EXPECT_EQ(testutil::modeOf(output), 0600u);
  EXPECT_EQ(testutil::listDir(work / "out"), std::vector<std::string>{"links.json.gz"});
}

TEST(TreeShape, HundredThousandFilesInOneDirectory) {
  TempDir work;
  const std::string logs = work / "logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const int dir = ::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::vector<std::string> pkgs;
  char name[32];
  for (int i = 0; i < kManyFiles; ++i) {
    std::snprintf(name, sizeof name, "f%06d.log", i);
    std::string content = "0m0.1s INFO: nothing here\n";
    if (i % 9973 == 17) {
      pkgs.push_back("many" + std::to_string(i));
      content += alternativesLine(pkgs.back());
    }
    ASSERT_TRUE(writeAt(dir, name, content)) << name;
  }
  // Among them, names that only look like logs.
  for (const char* decoy : {"g.log.xz", "g.LOG", "g.logx", "g.lo", "glog"})
    ASSERT_TRUE(writeAt(dir, decoy, alternativesLine("decoy")));
  ::close(dir);
  ASSERT_EQ(::mkdir((work / "out").c_str(), 0755), 0);
  const std::string output = work / "out/links.json.gz";

  const RunResult r = testutil::runTool({"-logs_dir", logs, "-output", output}, {"-TMPDIR"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::gunzip(testutil::readFile(output)), linksText(pkgs));
}

TEST(TreeShape, NamesWithEveryByte) {
  TempDir work;
  const std::string logs = work / "logs";
  std::vector<std::string> pkgs;
  std::string low, high, longest;
  char pkg[8];
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    const char c = static_cast<char>(b);
    std::snprintf(pkg, sizeof pkg, "b%02x", b);
    pkgs.push_back(pkg);
    testutil::writeFile(logs + "/x" + std::string(1, c) + ".log", alternativesLine(pkg));
    (b < 0x80 ? low : high) += c;
    if (b >= 4) longest += c;
  }
  ASSERT_EQ(longest.size() + 4, 255u);  // NAME_MAX with ".log"
  for (const auto& [name, p] :
       {std::pair{low + ".log", "low"}, std::pair{high + ".log", "high"},
        std::pair{longest + ".log", "longest"}, std::pair{high + "/in.log", "in-dir"}}) {
    testutil::writeFile((logs + "/").append(name), alternativesLine(p));
    pkgs.push_back(p);
  }
  ASSERT_EQ(::mkdir((work / "out").c_str(), 0755), 0);
  const std::string output = work / "out/links.json.gz";

  const RunResult r = testutil::runTool({"-logs_dir", logs, "-output", output}, {"-TMPDIR"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::gunzip(testutil::readFile(output)), linksText(pkgs));
}

// A run needs no more descriptors than the tree's depth, the readers and a
// few: the walk gives back what it holds ahead rather than fail.
TEST(TreeShape, FewOpenFilesAreEnough) {
  if (::access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/prlimit (util-linux)";
  TempDir work;
  std::vector<std::string> wide, five;
  char name[64];
  for (int d = 0; d < 30; ++d) {
    for (int s = 0; s < 3; ++s) {
      for (int f = 0; f < 4; ++f) {
        std::snprintf(name, sizeof name, "d%02d/s%d/f%d.log", d, s, f);
        wide.push_back("w" + std::to_string(wide.size()));
        testutil::writeFile(work / "wide/" + name, alternativesLine(wide.back()));
      }
    }
  }
  for (int i = 0; i < 3 * 3 * 3 * 3 * 3; ++i) {
    std::string path = work / "five";
    for (int level = 0, rest = i; level < 5; ++level, rest /= 3)
      path += "/" + std::to_string(rest % 3);
    five.push_back("f" + std::to_string(i));
    testutil::writeFile(path + ".log", alternativesLine(five.back()));
  }
  ASSERT_EQ(::mkdir((work / "out").c_str(), 0755), 0);
  const std::string output = work / "out/links.json.gz";

  const struct {
    std::string root;
    const std::vector<std::string>& pkgs;
    int parallel;
    int openFiles;  // standard input, output and error, depth, readers, 3
  } cases[] = {
      {work / "wide", wide, 1, 16},
      {work / "wide", wide, 1, 3 + 3 + 1 + 3},
      {work / "wide", wide, 4, 3 + 3 + 4 + 3},
      {work / "five", five, 1, 16},
      {work / "five", five, 1, 3 + 5 + 1 + 3},
      {work / "five", five, 8, 3 + 5 + 8 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + ", -parallel " + std::to_string(c.parallel) + ", " +
                 std::to_string(c.openFiles) + " open files");
    for (int round = 0; round < 5; ++round) {
      ::unlink(output.c_str());
      const RunResult r = testutil::runCommand(
          "/usr/bin/prlimit",
          {"prlimit", "--nofile=" + std::to_string(c.openFiles), testutil::kBinary, "-logs_dir",
           c.root, "-output", output, "-parallel", std::to_string(c.parallel)},
          {"-TMPDIR"});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(r.err, "");
      ASSERT_EQ(testutil::gunzip(testutil::readFile(output)), linksText(c.pkgs));
    }
  }
}

}  // namespace
