#include "piuparts/distill/distill_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "sys/fd.h"
#include "sys/retry.h"

namespace piuparts {

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// O_NONBLOCK: a FIFO put in the file's place since the walk saw it must not
// block the reader forever; it is refused after the open. O_NOFOLLOW: nor may
// a symbolic link put there be read through.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

// How long the kernel gives a lease holder to let go before it breaks the
// lease itself.
seconds leaseBreakTime() {
  static const seconds time = [] {
    long value = 45;  // the kernel's default
    sys::Fd fd(::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC));
    char text[32];
    const long n = fd.valid() ? sys::readRetrying(fd.get(), text, sizeof text - 1) : -1;
    if (n > 0) {
      text[n] = '\0';
      value = std::strtol(text, nullptr, 10);
    }
    return seconds(std::clamp<long>(value, 0, 3600));
  }();
  return time;
}

// Opens path, and retries with growing pauses while the open fails with
// `retried`, until it succeeds, fails otherwise, or `patience` has passed.
int openRetrying(const std::string& path, int retried, steady_clock::duration patience) {
  int fd = -1;
  int openErrno = retried;
  static_cast<void>(sys::retryWithPauses(patience, [&] {
    fd = ::open(path.c_str(), kOpenFlags);
    openErrno = errno;
    return fd >= 0 || openErrno != retried;
  }));
  errno = openErrno;
  return fd;
}

}  // namespace

sys::Error distillFile(const std::string& path, LineReader& reader, const Emit& emit) {
  int opened = openRetrying(path, EMFILE, sys::kDescriptorPatience);
  // Under O_NONBLOCK an open that a write lease holds back fails with
  // EWOULDBLOCK, having started the lease break; the open without it would
  // wait for the break. That wait is done here, so that every other open
  // stays one system call and a FIFO is still never waited for.
  if (opened < 0 && errno == EWOULDBLOCK) {
    opened = openRetrying(path, EWOULDBLOCK, leaseBreakTime() + seconds(1));
  }
  sys::Fd fd(opened);
  if (!fd.valid()) return sys::Error::fromErrno("open", path, errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return sys::Error::fromErrno("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return sys::Error::failure("open " + path + ": not a regular file");
  return reader.readLines(fd.get(), path,
                          [&emit](std::string_view line) { distillLine(line, emit); });
}

}  // namespace piuparts
