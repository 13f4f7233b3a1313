#include "sys/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// What a reader thread relies on: its own table keeps the standard three,
// drops the rest of the shared one, and neither its opens nor its closes
// touch the descriptors of the threads that still share it.
TEST(OwnDescriptorTable, KeepsTheStandardThreeAndLeavesTheSharedTableAlone) {
  sys::Fd shared(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(shared.valid());
  ASSERT_GT(shared.get(), 2);

  bool owned = false;
  bool standardThreeOpen = false;
  bool sharedOneOpen = true;
  int ownOne = -1;
  bool ownOneStillOpen = false;
  std::thread([&] {
    owned = sys::ownDescriptorTable();
    standardThreeOpen = isOpen(0) && isOpen(1) && isOpen(2);
    sharedOneOpen = isOpen(shared.get());
    // Its table holds only 0, 1 and 2, so the next number is 3.
    ownOne = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ownOneStillOpen = isOpen(ownOne);
    if (ownOne >= 0) ::close(ownOne);
  }).join();
  if (!owned) GTEST_SKIP() << "no table of its own here (refused, or ThreadSanitizer)";

  EXPECT_TRUE(standardThreeOpen);
  EXPECT_FALSE(sharedOneOpen) << "the thread's table holds the shared table's other descriptors";
  EXPECT_EQ(ownOne, 3);
  EXPECT_TRUE(ownOneStillOpen);
  EXPECT_TRUE(isOpen(shared.get())) << "the thread's table change closed a shared descriptor";
  char byte;
  EXPECT_EQ(::read(shared.get(), &byte, 1), 0) << "the shared descriptor no longer reads /dev/null";
}

}  // namespace
