#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "atomically/stream.h"
#include "sys/thread.h"

namespace atomically {

// Compresses into another stream as one gzip member at the highest level,
// with a fixed header: no name, comment or extra field, modification time 0,
// operating system 255, extra flags 2.
//
// Level 9 is slow, so large content is cut into blocks that several threads
// deflate at once, each block of 64 KiB primed with the 32 KiB before it, as one
// deflate stream; content that fits one block gives exactly zlib's own
// stream. At most maxHeldBack() bytes of content wait to be written out.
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

  size_t maxHeldBack() const { return (maxPending() + 1) * kBlockSize; }

 private:
  struct Block;  // zlib's types stay in the .cc

  size_t maxPending() const { return 2 * static_cast<size_t>(threads_); }
  void submit(bool last);
  // Writes finished blocks out in order; waits for them all, or for the
  // oldest while too many are pending.
  void drain(bool all);
  void startWorker();
  void work();
  static void compress(Block& block);
  sys::Error writeOut(std::string_view bytes);

  Stream& out_;
  int threads_;
  std::string input_;                           // the block being filled
  std::string dictionary_;                      // the last 32 KiB before input_
  std::deque<std::unique_ptr<Block>> pending_;  // submitted, oldest first
  bool headerWritten_ = false;
  bool closed_ = false;
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;  // of the content, modulo 2^32 as in the trailer
  sys::Error error_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Block*> queue_;  // waiting for a thread
  bool stopping_ = false;
  bool allSubmitted_ = false;  // the last block is queued: idle threads end
  std::vector<sys::Thread> workers_;
};

}  // namespace atomically
