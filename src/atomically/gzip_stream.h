#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "atomically/stream.h"
#include "sys/worker_pool.h"

namespace atomically {

// Compresses into another stream as one gzip member at the highest level,
// with a fixed header: no name, comment or extra field, modification time 0,
// operating system 255, extra flags 2.
//
// Level 9 is slow, so large content is cut into blocks that several threads
// deflate at once, each block of 64 KiB primed with the 32 KiB before it, as
// one deflate stream; content that fits one block gives exactly zlib's own
// stream. The writing thread deflates a block itself when no other has taken
// it by the time it is next to be written out, so only a few blocks of
// content wait to be written out.
class GzipStream final : public Stream {
 public:
  static constexpr size_t kBlockSize = size_t{64} * 1024;

  // threads 0: up to one per processor the calling thread may run on (at
  // most 24), one started for each block handed out; on one processor the
  // calling thread compresses alone.
  explicit GzipStream(Stream& out, int threads = 0);
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() override;  // stops the threads; whatever is unwritten is dropped

  // An error of the underlying stream may surface at a later write or at the close.
  sys::Error write(std::string_view data) override;
  // Ends the deflate stream and writes the trailer. Later calls do nothing.
  sys::Error close();

 private:
  struct Block;  // zlib's types stay in the .cc
  using Blocks = sys::WorkerPool<std::shared_ptr<Block>>;

  void submit(bool last);
  // Writes finished blocks out in order; all of them, or the oldest while
  // too many are pending.
  void drain(bool all);
  sys::Error writeOut(std::string_view bytes);

  Stream& out_;
  size_t mostPending_;
  std::string input_;                           // the block being filled
  std::string dictionary_;                      // the last 32 KiB before input_
  std::deque<std::shared_ptr<Block>> pending_;  // submitted, oldest first
  bool headerWritten_ = false;
  bool closed_ = false;
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;  // of the content, modulo 2^32 as in the trailer
  sys::Error error_;
  std::unique_ptr<Blocks> threads_;  // none on one processor
};

}  // namespace atomically
