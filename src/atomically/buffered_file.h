#pragma once

#include <array>
#include <string>

#include "atomically/stream.h"

namespace atomically {

// Batches writes to a file descriptor through a 4096-byte buffer.
class BufferedFile final : public Stream {
 public:
  static constexpr size_t kBufferSize = 4096;

  // path names the file in error texts; fd stays owned by the caller.
  BufferedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  sys::Error write(std::string_view data) override;
  // Writes out what the buffer holds.
  sys::Error flush();

 private:
  sys::Error writeOut(const char* data, size_t size);

  int fd_;
  std::string path_;
  std::array<char, kBufferSize> buffer_;
  size_t used_ = 0;
  sys::Error error_;  // the first failure, repeated from then on
};

}  // namespace atomically
