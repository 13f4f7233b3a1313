// Log trees of unusual shape: thousands of levels deep, a hundred thousand
// files in one directory, names holding every byte a name may hold.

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
using testutil::tempFilesIn;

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
  const int depth = std::min<int>(1500, (PATH_MAX - 1 - root.size() - 6) / 2);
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
  testutil::writeFile(output, "previous");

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
  EXPECT_EQ(tempFilesIn(work / "out"), std::vector<std::string>{});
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
    testutil::writeFile(logs + "/" + name, alternativesLine(p));
    pkgs.push_back(p);
  }
  ASSERT_EQ(::mkdir((work / "out").c_str(), 0755), 0);
  const std::string output = work / "out/links.json.gz";

  const RunResult r = testutil::runTool({"-logs_dir", logs, "-output", output}, {"-TMPDIR"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::gunzip(testutil::readFile(output)), linksText(pkgs));
}

}  // namespace
