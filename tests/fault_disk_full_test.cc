// The output's file system runs out of room while the links file is written:
// the run must fail with the failing call's text, keep the previous file and
// leave no temporary file behind.

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using testutil::alternativesLine;
using testutil::RunResult;
using testutil::TempDir;
using testutil::tempFilesIn;

// A tmpfs for one test. The first one moves this process into a mount
// namespace of its own, so a test that dies leaves no mount on the machine.
class ScratchMount {
 public:
  ScratchMount(const std::string& path, const std::string& options) : path_(path) {
    static const bool isolated = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!isolated) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    ::mkdir(path.c_str(), 0755);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = "mount tmpfs " + path + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// A log tree whose links file compresses badly: random hexadecimal paths.
void writeIncompressibleTree(const std::string& dir, int records) {
  std::mt19937_64 random(records);
  char hex[40];
  for (int file = 0; file < 4; ++file) {
    std::string text = "0m1.0s INFO: Running scripts post_install\n";
    for (int i = file; i < records; i += 4) {
      std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(random()),
                    static_cast<unsigned long long>(random()));
      const std::string h = hex;
      text += alternativesLine("p" + std::to_string(i), "/usr/bin/" + h.substr(0, 16),
                               "/opt/" + h.substr(16));
    }
    testutil::writeFile(dir + "/f" + std::to_string(file) + ".log", text);
  }
}

// Writes into a new file until the file system refuses; returns that errno.
int fillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const std::string block(4096, 'f');
  int errnum = 0;
  while (errnum == 0) {
    if (::write(fd, block.data(), block.size()) < 0) errnum = errno;
  }
  ::close(fd);
  return errnum;
}

// The run failed with one stamped line naming the temporary file and reason,
// the previous links file is still there byte for byte, and no temporary
// file is left in either directory.
void expectFailedKeepingPrevious(const RunResult& r, const std::vector<std::string>& ops,
                                 const std::string& tempDir, std::string_view reason,
                                 const std::string& output, const std::string& previous) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = testutil::splitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  ASSERT_TRUE(testutil::hasTimestamp(lines[0])) << lines[0];
  const std::string message = lines[0].substr(20);
  bool named = false;
  for (const std::string& op : ops)
    named = named ||
            testutil::namesTempFile(message, op + " " + tempDir + "/", ": " + std::string(reason));
  EXPECT_TRUE(named) << message;
  EXPECT_EQ(testutil::readFile(output), previous);
  EXPECT_EQ(testutil::gunzip(testutil::readFile(output)),
            "[{\"binpackage\":\"old\",\"from\":\"/old\",\"to\":\"/old-target\"}]\n");
  const std::string outputDir = output.substr(0, output.rfind('/'));
  EXPECT_EQ(tempFilesIn(outputDir), std::vector<std::string>{});
  EXPECT_EQ(tempFilesIn(tempDir), std::vector<std::string>{});
}

// A previous links file, made by the program itself from a one-link tree.
std::string makePrevious(const TempDir& work, const std::string& output) {
  testutil::writeFile(work / "old/a.log", alternativesLine("old", "/old", "/old-target"));
  const RunResult r =
      testutil::runTool({"-logs_dir", work / "old", "-output", output}, {"-TMPDIR"});
  EXPECT_EQ(r.status, 0) << r.err;
  return testutil::readFile(output);
}

constexpr const char* kNeedsMount = "needs to mount a tmpfs (root, in a mount namespace): ";

TEST(DiskFull, LinksFileBiggerThanTheFreeSpace) {
  struct Case {
    const char* name;
    const char* tmpdir;  // relative to the mount; nullptr: TMPDIR unset
  };
  const Case cases[] = {
      {"temporary file beside the output", nullptr},
      {"TMPDIR empty, so beside the output", ""},
      {"TMPDIR on the same full file system", "tmp"},
  };
  TempDir work;
  writeIncompressibleTree(work / "logs", 20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mnt = work / "mnt";
    ScratchMount mount(mnt, "size=256k,mode=0755");
    if (!mount.mounted()) GTEST_SKIP() << kNeedsMount << mount.error();
    ::mkdir((mnt + "/out").c_str(), 0755);
    const std::string output = mnt + "/out/links.json.gz";
    const std::string previous = makePrevious(work, output);

    std::string tempDir = mnt + "/out";
    std::vector<std::string> env{"-TMPDIR"};
    if (c.tmpdir != nullptr) {
      env = {std::string("TMPDIR=") + (*c.tmpdir ? mnt + "/" + c.tmpdir : "")};
      if (*c.tmpdir) {
        tempDir = mnt + "/" + c.tmpdir;
        ::mkdir(tempDir.c_str(), 0755);
      }
    }
    const RunResult r = testutil::runTool({"-logs_dir", work / "logs", "-output", output}, env);
    // Whichever step meets the full disk first names the temporary file.
    expectFailedKeepingPrevious(r, {"write", "sync", "close"}, tempDir, "No space left on device",
                                output, previous);
  }
}

TEST(DiskFull, NoRoomEvenForAnEmptyList) {
  TempDir work;
  ::mkdir((work / "empty").c_str(), 0755);
  const std::string mnt = work / "mnt";
  ScratchMount mount(mnt, "size=64k,mode=0755");
  if (!mount.mounted()) GTEST_SKIP() << kNeedsMount << mount.error();
  const std::string output = mnt + "/links.json.gz";
  const std::string previous = makePrevious(work, output);
  ASSERT_EQ(fillUp(mnt + "/filler"), ENOSPC);

  const RunResult r =
      testutil::runTool({"-logs_dir", work / "empty", "-output", output}, {"-TMPDIR"});
  expectFailedKeepingPrevious(r, {"write", "sync", "close"}, mnt, "No space left on device", output,
                              previous);

  // Once there is room again the same run succeeds.
  ASSERT_EQ(::unlink((mnt + "/filler").c_str()), 0);
  const RunResult again =
      testutil::runTool({"-logs_dir", work / "empty", "-output", output}, {"-TMPDIR"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(testutil::gunzip(testutil::readFile(output)), "[]\n");
  EXPECT_EQ(tempFilesIn(mnt), std::vector<std::string>{});
}

TEST(DiskFull, NoInodeLeftForTheTemporaryFile) {
  TempDir work;
  testutil::writeFile(work / "logs/a.log", alternativesLine("new", "/new", "/new-target"));
  const std::string mnt = work / "mnt";
  ScratchMount mount(mnt, "size=1m,nr_inodes=8,mode=0755");
  if (!mount.mounted()) GTEST_SKIP() << kNeedsMount << mount.error();
  const std::string output = mnt + "/links.json.gz";
  const std::string previous = makePrevious(work, output);
  for (int i = 0; i < 100; ++i) {
    const std::string filler = mnt + "/filler" + std::to_string(i);
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << filler;
      break;
    }
    ::close(fd);
  }

  const RunResult r =
      testutil::runTool({"-logs_dir", work / "logs", "-output", output}, {"-TMPDIR"});
  expectFailedKeepingPrevious(r, {"open"}, mnt, "No space left on device", output, previous);
}

}  // namespace
