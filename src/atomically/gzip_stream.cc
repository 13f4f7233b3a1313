#include "atomically/gzip_stream.h"

#include <zlib.h>

#include <algorithm>

#include "sys/thread.h"

namespace atomically {

namespace {

constexpr size_t kDictionarySize = size_t{32} * 1024;  // deflate's window
// More would only hold more blocks back: a links file of a whole archive
// is about a hundred blocks.
constexpr int kMaxThreads = 24;

// ID1 ID2, deflate, no flags, modification time 0, extra flags 2 (the
// highest level), operating system 255.
constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 2, '\xff'};

sys::Error zlibError(const char* what, int code, const z_stream& z) {
  std::string text = "gzip: ";
  text += what;
  text += ": ";
  text += z.msg ? z.msg : zError(code);
  return sys::Error::failure(std::move(text));
}

void appendLittleEndian32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

struct GzipStream::Block {
  std::string input;
  std::string dictionary;  // the content just before input
  bool last = false;
  std::string output;  // raw deflate
  uLong crc = 0;
  sys::Error error;
  bool done = false;
};

GzipStream::GzipStream(Stream& out, int threads)
    : out_(out),
      threads_(threads > 0 ? threads : std::min(kMaxThreads, sys::availableProcessors())) {
  input_.reserve(kBlockSize);
}

GzipStream::~GzipStream() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (sys::Thread& worker : workers_)
    worker.join();
}

sys::Error GzipStream::write(std::string_view data) {
  if (error_) return error_;
  if (closed_) return error_ = sys::Error::failure("gzip: write after close");
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kBlockSize - input_.size());
    input_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (input_.size() == kBlockSize) {
      submit(false);
      drain(false);
      if (error_) return error_;
    }
  }
  return {};
}

sys::Error GzipStream::close() {
  if (error_ || closed_) return error_;
  closed_ = true;
  submit(true);
  // Threads with nothing left to take end now, while the last blocks are
  // deflated and the file is synced, rather than be woken to end after.
  {
    std::lock_guard lock(mutex_);
    allSubmitted_ = true;
  }
  work_.notify_all();
  drain(true);
  if (error_) return error_;
  std::string trailer;
  appendLittleEndian32(trailer, crc_);
  appendLittleEndian32(trailer, size_);
  return writeOut(trailer);
}

void GzipStream::submit(bool last) {
  auto block = std::make_unique<Block>();
  block->input = std::move(input_);
  block->dictionary = dictionary_;
  block->last = last;
  const std::string& input = block->input;
  if (input.size() >= kDictionarySize) {
    dictionary_.assign(input, input.size() - kDictionarySize, kDictionarySize);
  } else {
    dictionary_.append(input);
    if (dictionary_.size() > kDictionarySize) {
      dictionary_.erase(0, dictionary_.size() - kDictionarySize);
    }
  }
  input_ = std::string();
  input_.reserve(kBlockSize);

  // Content of one block, or a single thread: no threads needed.
  if (!(last && pending_.empty())) startWorker();
  if (threads_ == 1 || (last && pending_.empty())) {
    compress(*block);
    block->done = true;
    pending_.push_back(std::move(block));
    return;
  }
  Block* raw = block.get();
  pending_.push_back(std::move(block));
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(raw);
  }
  work_.notify_one();
}

void GzipStream::drain(bool all) {
  while (!pending_.empty()) {
    Block& oldest = *pending_.front();
    {
      std::unique_lock lock(mutex_);
      if (!oldest.done && !all && pending_.size() <= maxPending()) return;
      finished_.wait(lock, [&oldest] { return oldest.done; });
    }
    if (!error_) {
      if (oldest.error) {
        error_ = oldest.error;
      } else if (sys::Error error = writeOut(oldest.output)) {
        error_ = error;
      }
      crc_ = static_cast<std::uint32_t>(
          crc32_combine(crc_, oldest.crc, static_cast<z_off_t>(oldest.input.size())));
      size_ += static_cast<std::uint32_t>(oldest.input.size());
    }
    pending_.pop_front();
  }
}

sys::Error GzipStream::writeOut(std::string_view bytes) {
  if (!headerWritten_) {
    headerWritten_ = true;
    if (sys::Error error = out_.write(std::string_view(kHeader, sizeof kHeader))) {
      return error_ = error;
    }
  }
  if (sys::Error error = out_.write(bytes)) return error_ = error;
  return {};
}

void GzipStream::startWorker() {
  // One thread per block handed out, so small content starts few.
  if (threads_ == 1 || workers_.size() >= static_cast<size_t>(threads_)) return;
  sys::Thread& worker = workers_.emplace_back();
  if (worker.start([this] { work(); }, "gzip thread")) {
    workers_.pop_back();
    // Fewer threads, or none: then the calling thread compresses after all.
    threads_ = workers_.empty() ? 1 : static_cast<int>(workers_.size());
  }
}

void GzipStream::work() {
  for (;;) {
    Block* block;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || allSubmitted_ || !queue_.empty(); });
      if (stopping_ || queue_.empty()) return;
      block = queue_.front();
      queue_.pop_front();
    }
    compress(*block);
    {
      std::lock_guard lock(mutex_);
      block->done = true;
    }
    finished_.notify_all();
  }
}

void GzipStream::compress(Block& block) {
  block.crc = crc32(0, reinterpret_cast<const Bytef*>(block.input.data()),
                    static_cast<uInt>(block.input.size()));
  z_stream z{};
  int code = deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) {
    block.error = zlibError("init", code, z);
    return;
  }
  if (!block.dictionary.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                         static_cast<uInt>(block.dictionary.size()));
  }
  // A flushed block ends on a byte boundary, so the next one can follow it
  // directly; only the last one is final.
  const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
  z.next_in = reinterpret_cast<Bytef*>(block.input.data());
  z.avail_in = static_cast<uInt>(block.input.size());
  block.output.resize(deflateBound(&z, block.input.size()) + 16);
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(block.output.data() + z.total_out);
    z.avail_out = static_cast<uInt>(block.output.size() - z.total_out);
    code = deflate(&z, flush);
    if (code == Z_STREAM_ERROR) {
      block.error = zlibError("deflate", code, z);
      break;
    }
    const bool complete = flush == Z_FINISH ? code == Z_STREAM_END : z.avail_out != 0;
    if (complete) break;
    block.output.resize(block.output.size() * 2);
  }
  block.output.resize(z.total_out);
  deflateEnd(&z);
}

}  // namespace atomically
