/*
 * Checks a buffering writer by what reaches its descriptor. Content is read back from a regular
 * file; the number and size of write calls are seen through a packet socket; failures come from
 * /dev/full, a read-only descriptor and a closed one. The content and batching tests run the same
 * table through writeInPieces, and both flush before the final comparison, since bytes short of a
 * full buffer stay in memory until then.
 */
#include "atomically/buffered_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/fd.h"
#include "testutil.h"

namespace {

using atomically::BufferedFile;
constexpr size_t kBuffer = BufferedFile::kBufferSize;

// Writes text in pieces of the given sizes, cycling through the sizes.
sys::Error writeInPieces(BufferedFile& file, std::string_view text,
                         const std::vector<size_t>& sizes) {
  // The last piece is cut to what remains: 7 bytes in sizes {3, 1} go as 3, 1, 3. sizes must not
  // be empty, and a list of zeros would never end.
  for (size_t k = 0; !text.empty(); ++k) {
    const size_t n = std::min(sizes[k % sizes.size()], text.size());
    if (sys::Error error = file.write(text.substr(0, n))) return error;
    text.remove_prefix(n);
  }
  return {};
}

// Cycles through 23 characters and moves up by one for each 4096 bytes, so that blocks written out
// of order show: byte 0 is 'a', byte 4096 is 'a' + 2 + 1 = 'd'.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + i % 23 + i / 4096);
  return text;
}

struct PieceCase {
  const char* name;
  size_t total;
  std::vector<size_t> pieces;
};

// Several totals sit one below, at and one above the buffer size, where a wrong comparison would
// lose a byte or write too early or too late.
const PieceCase kPieceCases[] = {
    {"nothing", 0, {1}},
    {"one byte", 1, {1}},
    {"one short of the buffer, in bytes", kBuffer - 1, {1}},
    {"exactly the buffer, in bytes", kBuffer, {1}},
    {"one past the buffer, in bytes", kBuffer + 1, {1}},
    {"the buffer in one write", kBuffer, {kBuffer}},
    {"one past the buffer in one write", kBuffer + 1, {kBuffer + 1}},
    {"a byte, then a large write", 1 + 3 * kBuffer, {1, 3 * kBuffer}},
    {"short of the buffer, then two", kBuffer + 1, {kBuffer - 1, 2}},
    {"odd pieces", 5 * kBuffer + 17, {3, 5000, 3, 4093, 1}},
    {"pieces of 100", 10000, {100}},
    {"two buffers exactly", 2 * kBuffer, {kBuffer / 2}},
};

TEST(BufferedFile, ContentSurvivesEveryWayOfCuttingIt) {
  for (const PieceCase& c : kPieceCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir / "file";
    sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    const std::string text = pattern(c.total);
    BufferedFile file(fd.get(), path);
    ASSERT_FALSE(writeInPieces(file, text, c.pieces));
    ASSERT_FALSE(file.flush());
    ASSERT_FALSE(file.flush()) << "a second flush is harmless";
    EXPECT_TRUE(testutil::readFile(path) == text) << "content differs";
  }
}

// The sizes of the write(2) calls a socket of message packets received.
std::vector<size_t> messages(int fd) {
  std::vector<size_t> sizes;
  // A packet longer than this buffer would be cut and counted short, hence the 1 MiB.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    // Without MSG_DONTWAIT the call would block once the queued packets are read; with it recv
    // returns -1 and the loop ends.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    sizes.push_back(static_cast<size_t>(n));
  }
  return sizes;
}

TEST(BufferedFile, BatchesSmallWritesIntoFullBuffers) {
  for (const PieceCase& c : kPieceCases) {
    SCOPED_TRACE(c.name);
    // Each write(2) on a packet socket arrives as one message.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    sys::Fd writer(pair[0]), reader(pair[1]);
    // The same thread writes and reads, so the socket must hold the packets unread; a full send
    // buffer would block the write for good.
    const int big = 1 << 20;
    ASSERT_EQ(::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);

    BufferedFile file(writer.get(), "socket");
    const std::string text = pattern(c.total);
    ASSERT_FALSE(writeInPieces(file, text, c.pieces));
    const std::vector<size_t> beforeFlush = messages(reader.get());
    ASSERT_FALSE(file.flush());
    std::vector<size_t> sizes = beforeFlush;
    for (size_t n : messages(reader.get()))
      sizes.push_back(n);

    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), c.total);
    if (c.total < kBuffer) {
      EXPECT_TRUE(beforeFlush.empty()) << "less than a buffer is held until the flush";
    }
    // Only the last write may be short of a full buffer.
    for (size_t i = 0; i + 1 < sizes.size(); ++i)
      EXPECT_GE(sizes[i], kBuffer) << "write " << i << " of " << sizes.size();
    // Rounded up: kBuffer + 1 bytes allow two calls, and a total of 0 allows none, so flushing an
    // empty buffer must not write.
    const size_t atMost = (c.total + kBuffer - 1) / kBuffer;
    EXPECT_LE(sizes.size(), atMost) << "more write calls than full buffers";
  }
}

TEST(BufferedFile, WriteErrorNamesThePathAndSticks) {
  testutil::TempDir dir;
  const std::string readOnly = dir / "read-only";
  testutil::writeFile(readOnly, "");
  struct Case {
    const char* name;
    std::string path;
    int flags;
    std::vector<size_t> writes;  // the first error may come from any of them
    int errnum;
  };
  const Case cases[] = {
      {"full device, small write then flush", "/dev/full", O_WRONLY, {10}, ENOSPC},
      {"full device, large write", "/dev/full", O_WRONLY, {3 * kBuffer}, ENOSPC},
      {"full device, buffer filled", "/dev/full", O_WRONLY, {kBuffer - 1, 1, 5}, ENOSPC},
      {"file opened for reading only", readOnly, O_RDONLY, {kBuffer + 1}, EBADF},
      {"file opened for reading only, small write", readOnly, O_RDONLY, {1}, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::Fd fd(::open(c.path.c_str(), c.flags | O_CLOEXEC));
    if (!fd.valid() && c.path == "/dev/full") GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(fd.valid()) << c.path << ": " << std::strerror(errno);
    const std::string expected = "write " + c.path + ": " + std::strerror(c.errnum);
    BufferedFile file(fd.get(), c.path);
    sys::Error first;
    // An error may show late: 10 bytes can sit in the buffer unnoticed, so if no write fails, the
    // flush below must.
    for (size_t size : c.writes) {
      first = file.write(std::string(size, 'w'));
      if (first) break;
    }
    if (!first) first = file.flush();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.text(), expected);
    // A single byte would normally just be buffered; the first error has to be remembered for this
    // to fail with the same text.
    const sys::Error later = file.write("x");
    ASSERT_TRUE(later);
    EXPECT_EQ(later.text(), expected);
    const sys::Error flushed = file.flush();
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed.text(), expected);
  }
}

TEST(BufferedFile, NothingIsWrittenAfterAnError) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  sys::Fd writer(pair[0]), reader(pair[1]);
  // A closed descriptor fails with EBADF; its number is then handed to a
  // working one, so any later write the file still made would arrive.
  const int broken = ::dup(writer.get());
  ASSERT_GE(broken, 0);
  BufferedFile file(broken, "socket");
  ASSERT_EQ(::close(broken), 0);
  // A full buffer's worth, so that the write reaches the descriptor now rather than at the flush.
  ASSERT_TRUE(file.write(std::string(kBuffer, 'a')));
  const int reused = ::dup(writer.get());
  // dup returns the lowest free number, which is the one just closed. Unless the two match, the
  // checks below prove nothing.
  ASSERT_EQ(reused, broken);
  EXPECT_TRUE(file.write(std::string(kBuffer, 'b')));
  EXPECT_TRUE(file.flush());
  ::close(reused);
  EXPECT_TRUE(messages(reader.get()).empty());
}

}  // namespace
