#include "piuparts/distill/distill_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "distill_fixtures.h"
#include "piuparts/distill/line_reader.h"
#include "testutil.h"

namespace {

using piuparts::distillFile;
using piuparts::LineReader;
using piuparts::link;
using piuparts::LinkView;
using testutil::Distilled;
using testutil::distillWith;
using testutil::kAfter;
using testutil::kAfterLine;
using testutil::kBefore;
using testutil::kBeforeLine;

TEST(DistillFile, SendsEveryRecordInFileOrder) {
  testutil::TempDir dir;
  const std::string path = dir / "a.log";
  testutil::writeFile(path, kBeforeLine + "x\n" +
                                "LOG-ALTERNATIVES: dpkg=m: piuparts=m=1: --install /m m /tm 1 "
                                "--slave /n n /tn --slave /o o /to\n" +
                                kBeforeLine + kAfterLine);
  LineReader reader;
  const Distilled got = distillWith(reader, path);
  EXPECT_FALSE(got.error) << got.error.text();
  const std::vector<link> expected = {
      kBefore, {"m", "/m", "/tm"}, {"m", "/n", "/tn"}, {"m", "/o", "/to"}, kBefore, kAfter};
  EXPECT_EQ(got.records, expected);
}

TEST(DistillFile, WhatIsNotARegularFileIsRefusedAndNamed) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "real/x.log", kBeforeLine);
  ASSERT_EQ(::mkdir((dir / "d.log").c_str(), 0755), 0);
  // What the walk saw as a log may be a symbolic link by the time it is
  // opened: its target is never read, whatever it is.
  ASSERT_TRUE(testutil::makeSymlink(dir / "real/x.log", dir / "link.log"));
  ASSERT_TRUE(testutil::makeSymlink("real", dir / "dir-link.log"));
  ASSERT_TRUE(testutil::makeSymlink("nowhere", dir / "dangling.log"));
  const std::string loop = std::strerror(ELOOP);
  const struct {
    const char* name;
    std::string error;
  } cases[] = {
      {"missing.log", "open " + dir / "missing.log" + ": " + std::strerror(ENOENT)},
      {"d.log", "open " + dir / "d.log" + ": not a regular file"},
      {"link.log", "open " + dir / "link.log" + ": " + loop},
      {"dir-link.log", "open " + dir / "dir-link.log" + ": " + loop},
      {"dangling.log", "open " + dir / "dangling.log" + ": " + loop},
  };
  LineReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Distilled got = distillWith(reader, dir / c.name);
    EXPECT_EQ(got.error.text(), c.error);
    EXPECT_TRUE(got.records.empty());
  }
}

TEST(DistillFile, LinksBeforeTheLastElementAreFollowed) {
  // A -logs_dir given as a link, or holding one, is followed on purpose.
  testutil::TempDir dir;
  testutil::writeFile(dir / "real/sub/x.log", kBeforeLine);
  ASSERT_TRUE(testutil::makeSymlink("real", dir / "logs"));
  LineReader reader;
  const Distilled got = distillWith(reader, dir / "logs/sub/x.log");
  EXPECT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.records, std::vector<link>{kBefore});
}

TEST(DistillFile, FifoIsRefusedWithoutBlocking) {
  testutil::TempDir dir;
  const std::string path = dir / "x.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);

  // Only a guard against a hang: if the call still waits for a writer after
  // this long, open the FIFO so that it can return, and fail.
  std::mutex mutex;
  std::condition_variable returned;
  bool finished = false;
  bool hadToUnblock = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!returned.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
      hadToUnblock = true;
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });

  LineReader reader;
  const Distilled got = distillWith(reader, path);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  returned.notify_one();
  guard.join();

  EXPECT_FALSE(hadToUnblock) << "distillFile waited for a writer on a FIFO";
  EXPECT_EQ(got.error.text(), "open " + path + ": not a regular file");
  EXPECT_TRUE(got.records.empty());
}

// The process's mapped address space now, as the kernel counts it against
// RLIMIT_AS.
rlim_t currentAddressSpace() {
  const std::string status = testutil::readFile("/proc/self/status");
  const size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7)) * 1024;
}

// With every descriptor taken, a log is read once one is given back, within
// a second; if none is, the open's error says so.
TEST(DistillFile, WaitsForAFreeDescriptor) {
  testutil::TempDir dir;
  const std::string path = dir / "a.log";
  testutil::writeFile(path, kBeforeLine);
  LineReader reader;
  // Once unlimited: the sanitizers' runtime may open a file the first time
  // it checks something.
  ASSERT_FALSE(distillWith(reader, path).error);

  for (const bool givenBack : {true, false}) {
    SCOPED_TRACE(givenBack ? "one given back after 50 ms" : "none given back");
    Distilled got;
    std::chrono::steady_clock::duration waited{};
    int dupErrno = 0;
    bool gaveBack = false;
    {
      const testutil::DescriptorLimit limit(256);
      const testutil::DescriptorHog hog(givenBack ? 1 : 0, std::chrono::milliseconds(50));
      const auto began = std::chrono::steady_clock::now();
      got = distillWith(reader, path);
      waited = std::chrono::steady_clock::now() - began;
      dupErrno = hog.errnum();
      gaveBack = givenBack && hog.taken() > 0;
    }

    ASSERT_EQ(dupErrno, EMFILE);
    ASSERT_EQ(gaveBack, givenBack);
    if (givenBack) {
      EXPECT_FALSE(got.error) << got.error.text();
      EXPECT_EQ(got.records, std::vector<link>{kBefore});
    } else {
      EXPECT_EQ(got.error.text(), "open " + path + ": Too many open files");
      EXPECT_GE(waited, std::chrono::seconds(1));
    }
  }
}

// Under a limit on address space that another thread fills for a moment, a
// reader's first log waits for its buffer rather than fail.
TEST(DistillFile, WaitsForAddressSpaceHeldElsewhere) {
  if (testutil::kSanitized) GTEST_SKIP() << "sanitizer runtimes reserve far more than the limit";
  testutil::TempDir dir;
  const std::string path = dir / "a.log";
  testutil::writeFile(path, kBeforeLine);
  // Everything the test itself needs is made before the space runs out: a
  // thread or a vector growing then would fail, and not the reader.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  std::vector<std::pair<void*, size_t>> held;
  held.reserve(4096);
  std::atomic<bool> filled{false};
  std::thread giver([&held, &filled] {
    filled.wait(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& [p, size] : held)
      ::munmap(p, size);
  });

  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(currentAddressSpace() + (rlim_t{64} << 20), saved.rlim_max);
  const bool lowered = ::setrlimit(RLIMIT_AS, &low) == 0;
  const int lowerErrno = lowered ? 0 : errno;
  // Every free byte of it, given back 50 ms later.
  for (size_t size = size_t{64} << 20; lowered && size >= 4096; size /= 2) {
    for (void* p;
         held.size() < held.capacity() &&
         (p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) != MAP_FAILED;)
      held.emplace_back(p, size);
  }
  const bool full =
      lowered && ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED;
  filled.store(true);
  filled.notify_one();
  LineReader reader;  // no buffer yet
  const Distilled got = distillWith(reader, path);
  giver.join();
  ASSERT_TRUE(lowered) << std::strerror(lowerErrno);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);

  ASSERT_TRUE(full) << "address space was left free";
  EXPECT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.records, std::vector<link>{kBefore});
}

}  // namespace
