#include "atomically/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "sys/thread.h"
#include "sys/work_claim.h"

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
  sys::WorkClaim compressing;

  void compressOnce() {
    compressing.doOnce([this] { compress(); });
  }
  void compress();
};

GzipStream::GzipStream(Stream& out, int threads) : out_(out) {
  const int most = threads > 0 ? threads : std::min(kMaxThreads, sys::availableProcessors());
  mostPending_ = most > 1 ? 2 * static_cast<size_t>(most) : 0;
  if (most > 1) {
    threads_ = std::make_unique<Blocks>(
        static_cast<size_t>(most), std::numeric_limits<size_t>::max(), 1,
        [](Blocks::Worker& worker) {
          for (std::shared_ptr<Block> block; worker.take(block); block = {})
            block->compressOnce();
        },
        "gzip thread");
  }
  input_.reserve(kBlockSize);
}

GzipStream::~GzipStream() {
  if (threads_) threads_->discard();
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
  // deflated and the file is synced, rather than once the stream is gone.
  if (threads_) threads_->close();
  drain(true);
  if (error_) return error_;
  std::string trailer;
  appendLittleEndian32(trailer, crc_);
  appendLittleEndian32(trailer, size_);
  return writeOut(trailer);
}

void GzipStream::submit(bool last) {
  auto block = std::make_shared<Block>();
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
  pending_.push_back(block);
  // Content of one block needs no other thread; nor does a block no thread
  // could be started for: the writing thread deflates it when it is due.
  if (threads_ && !(last && pending_.size() == 1)) {
    std::vector<std::shared_ptr<Block>> one{std::move(block)};
    static_cast<void>(threads_->pushAll(one));
  }
}

void GzipStream::drain(bool all) {
  while (!pending_.empty()) {
    Block& oldest = *pending_.front();
    if (!all && !oldest.compressing.done() && pending_.size() <= mostPending_) return;
    oldest.compressOnce();
    oldest.compressing.await();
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

void GzipStream::Block::compress() {
  crc = crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
  z_stream z{};
  int code = deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) {
    error = zlibError("init", code, z);
    return;
  }
  if (!dictionary.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  }
  // A flushed block ends on a byte boundary, so the next one can follow it
  // directly; only the last one is final.
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  z.next_in = reinterpret_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  output.resize(deflateBound(&z, input.size()) + 16);
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(output.data() + z.total_out);
    z.avail_out = static_cast<uInt>(output.size() - z.total_out);
    code = deflate(&z, flush);
    if (code == Z_STREAM_ERROR) {
      error = zlibError("deflate", code, z);
      break;
    }
    const bool complete = flush == Z_FINISH ? code == Z_STREAM_END : z.avail_out != 0;
    if (complete) break;
    output.resize(output.size() * 2);
  }
  output.resize(z.total_out);
  deflateEnd(&z);
}

}  // namespace atomically
