#pragma once

#include <zlib.h>

#include <array>

#include "atomically/stream.h"

namespace atomically {

// Compresses into another stream as one gzip member at the highest level,
// with a fixed header: no name, comment or extra field, modification time 0,
// operating system 255. Nothing is held beyond zlib's own window.
class GzipStream final : public Stream {
 public:
  explicit GzipStream(Stream& out) : out_(out) {}
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() override;

  sys::Error init();
  sys::Error write(std::string_view data) override;
  // Ends the deflate stream and writes the trailer. Later calls do nothing.
  sys::Error close();

 private:
  sys::Error deflateInto(int flush);

  Stream& out_;
  z_stream z_{};
  gz_header header_{};
  bool initialised_ = false;
  bool closed_ = false;
  sys::Error error_;
  std::array<unsigned char, 16 * 1024> chunk_;
};

}  // namespace atomically
