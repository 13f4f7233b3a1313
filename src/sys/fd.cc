#include "sys/fd.h"

#include <errno.h>
#include <linux/close_range.h>
#include <unistd.h>

namespace sys {

int Fd::close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close fails, so never retry it.
  int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

void Fd::reset() {
  static_cast<void>(close());
}

bool ownDescriptorTable() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer knows a descriptor by its number alone: an open in one
  // table and a close of the same number in another look like a race on one
  // file.
  return false;
#else
  return ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0;
#endif
}

long readRetrying(int fd, char* buffer, unsigned long size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int writeAll(int fd, const char* data, unsigned long size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<unsigned long>(n);
  }
  return 0;
}

int writeAll(int fd, std::span<iovec> pieces) {
  while (!pieces.empty()) {
    ssize_t n = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Past the pieces written whole, into the one written in part.
    for (; !pieces.empty() && static_cast<size_t>(n) >= pieces.front().iov_len;
         pieces = pieces.subspan(1))
      n -= static_cast<ssize_t>(pieces.front().iov_len);
    if (!pieces.empty()) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + n;
      pieces.front().iov_len -= static_cast<size_t>(n);
    }
  }
  return 0;
}

}  // namespace sys
