#include "atomically/gzip_stream.h"

#include <limits>
#include <string>

namespace atomically {

namespace {

sys::Error zlibError(const char* what, int code, const z_stream& z) {
  std::string text = "gzip: ";
  text += what;
  text += ": ";
  text += z.msg ? z.msg : zError(code);
  return sys::Error::failure(std::move(text));
}

}  // namespace

GzipStream::~GzipStream() {
  if (initialised_) deflateEnd(&z_);
}

sys::Error GzipStream::init() {
  // windowBits 15 + 16: a gzip wrapper around the deflate stream.
  int code = deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return error_ = zlibError("init", code, z_);
  initialised_ = true;
  header_.os = 255;  // no operating system named; every other field zero
  code = deflateSetHeader(&z_, &header_);
  if (code != Z_OK) return error_ = zlibError("header", code, z_);
  return {};
}

sys::Error GzipStream::write(std::string_view data) {
  if (error_) return error_;
  if (closed_) return error_ = sys::Error::failure("gzip: write after close");
  while (!data.empty()) {
    // avail_in is 32 bits wide: feed very large writes in pieces.
    const size_t piece = std::min<size_t>(data.size(), std::numeric_limits<uInt>::max());
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(piece);
    if (sys::Error error = deflateInto(Z_NO_FLUSH)) return error;
    data.remove_prefix(piece);
  }
  return {};
}

sys::Error GzipStream::close() {
  if (error_ || closed_) return error_;
  closed_ = true;
  z_.next_in = nullptr;
  z_.avail_in = 0;
  return deflateInto(Z_FINISH);
}

sys::Error GzipStream::deflateInto(int flush) {
  for (;;) {
    z_.next_out = chunk_.data();
    z_.avail_out = static_cast<uInt>(chunk_.size());
    const int code = deflate(&z_, flush);
    if (code == Z_STREAM_ERROR) return error_ = zlibError("deflate", code, z_);
    const size_t produced = chunk_.size() - z_.avail_out;
    if (produced > 0) {
      const std::string_view bytes(reinterpret_cast<const char*>(chunk_.data()), produced);
      if (sys::Error error = out_.write(bytes)) return error_ = error;
    }
    if (flush == Z_FINISH ? code == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) {
      return {};
    }
  }
}

}  // namespace atomically
