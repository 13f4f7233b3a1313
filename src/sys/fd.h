#pragma once

#include <sys/uio.h>

#include <span>
#include <utility>

namespace sys {

// Owns a file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close's errno (0 on success); later closes do nothing.
  int close();
  // Closes, ignoring the result: a guard's close has no one to report to.
  void reset();

 private:
  int fd_ = -1;
};

// Gives the calling thread a descriptor table of its own, holding only
// descriptors 0, 1 and 2 of the table it shared: its opens and closes then
// take no lock that the process's other threads take. Returns false, the
// table still shared, where the kernel or a system call filter refuses, and
// under ThreadSanitizer.
bool ownDescriptorTable();

// Retries on EINTR; returns what ::read returns.
long readRetrying(int fd, char* buffer, unsigned long size);
// Writes all of data, retrying short writes and EINTR; returns 0 or an errno.
int writeAll(int fd, const char* data, unsigned long size);
// The same for pieces written as one, in order; they may be changed.
int writeAll(int fd, std::span<iovec> pieces);

}  // namespace sys
