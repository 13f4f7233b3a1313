/*
 * Gathers small writes in one buffer and hands large ones straight to the descriptor. The first
 * failure sticks, and the caller must flush at the end, since destruction writes nothing out.
 */
#include "atomically/buffered_file.h"

#include <cstring>

#include "sys/fd.h"

namespace atomically {

sys::Error BufferedFile::write(std::string_view data) {
  if (error_) return error_;
  while (!data.empty()) {
    if (used_ == 0 && data.size() >= kBufferSize) {
      // Nothing to batch with: write large pieces straight through.
      return writeOut(data.data(), data.size());
    }
    // With 4000 bytes held and 5000 given, 96 fill the buffer and the other 4904 then go straight
    // through.
    const size_t n = std::min(data.size(), kBufferSize - used_);
    std::memcpy(buffer_.data() + used_, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
    if (used_ == kBufferSize) {
      if (sys::Error error = flush()) return error;
    }
  }
  return {};
}

sys::Error BufferedFile::flush() {
  if (error_ || used_ == 0) return error_;
  const size_t n = std::exchange(used_, 0);
  return writeOut(buffer_.data(), n);
}

sys::Error BufferedFile::writeOut(const char* data, size_t size) {
  if (int errnum = sys::writeAll(fd_, data, size); errnum != 0) {
    error_ = sys::Error::fromErrno("write", path_, errnum);
  }
  return error_;
}

}  // namespace atomically
