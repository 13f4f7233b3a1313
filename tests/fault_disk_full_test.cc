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
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output_faults.h"
#include "testutil.h"

namespace {

using testutil::alternativesLine;
using testutil::expectFailedKeepingPrevious;
using testutil::makePrevious;
using testutil::RunResult;
using testutil::TempDir;
using testutil::tempFilesIn;
using testutil::writeIncompressibleTree;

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
