#include "atomically/gzip_stream.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using atomically::GzipStream;
using atomically::Stream;
using testutil::randomBytes;

// Keeps what it is given; fails every write once `failAfter` writes went through.
class Sink final : public Stream {
 public:
  sys::Error write(std::string_view data) override {
    ++calls;
    if (calls > failAfter) return sys::Error::failure("write sink: No space left on device");
    bytes.append(data);
    return {};
  }
  std::string bytes;
  int calls = 0;
  int failAfter = 1 << 30;
};

std::uint32_t littleEndian32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return value;
}

// The raw deflate stream zlib makes of data at level 9 with default settings.
std::string rawDeflate9(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string kHeader("\x1f\x8b\x08\0\0\0\0\0\x02\xff", 10);

TEST(GzipStream, MemberHasTheFixedHeaderAndAMatchingTrailer) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i)
    allBytes += static_cast<char>(i);
  std::string repetitive;
  for (int i = 0; i < 20000; ++i)
    repetitive += "{\"binpackage\":\"p" + std::to_string(i % 50) + "\"},";
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "["},
      {"the links file of no links", "[]\n"},
      {"every byte value", allBytes},
      {"repetitive JSON", repetitive},
      {"incompressible", randomBytes(300000, 1)},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{4096}, size_t{65537}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " +
                   (piece == 0 ? std::string("everything") : std::to_string(piece)));
      Sink sink;
      GzipStream gzip(sink);
      const std::string_view data = c.data;
      const size_t step = piece == 0 ? std::max<size_t>(data.size(), 1) : piece;
      for (size_t i = 0; i < data.size(); i += step)
        ASSERT_FALSE(gzip.write(data.substr(i, step)));
      ASSERT_FALSE(gzip.close());

      const std::string& member = sink.bytes;
      ASSERT_GE(member.size(), 20u);
      EXPECT_EQ(member.substr(0, 10), kHeader);
      EXPECT_TRUE(testutil::gunzip(member) == c.data) << "decompressed content differs";
      const std::string_view trailer = std::string_view(member).substr(member.size() - 8);
      const auto crc = static_cast<std::uint32_t>(crc32(
          0, reinterpret_cast<const Bytef*>(c.data.data()), static_cast<uInt>(c.data.size())));
      EXPECT_EQ(littleEndian32(trailer.substr(0, 4)), crc);
      EXPECT_EQ(littleEndian32(trailer.substr(4, 4)), static_cast<std::uint32_t>(c.data.size()));
      // Level 9: content of one block gives the deflate stream zlib itself
      // makes at that level; longer content is deflated a block at a time.
      if (c.data.size() <= GzipStream::kBlockSize) {
        EXPECT_TRUE(member.substr(10, member.size() - 18) == rawDeflate9(c.data))
            << "not the level-9 deflate stream";
      }
    }
  }
}

TEST(GzipStream, OutputFlowsBeforeTheClose) {
  // Only a bounded amount may be held back, however long the content: most
  // of an incompressible input must have reached the sink before the close.
  for (const int threads : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Sink sink;
    GzipStream gzip(sink, threads);
    const std::string data = randomBytes(8 << 20, 2);
    for (size_t i = 0; i < data.size(); i += 1000)
      ASSERT_FALSE(gzip.write(std::string_view(data).substr(i, 1000)));
    // Two blocks for each thread at most, and the one being filled.
    const size_t heldBack = (2 * static_cast<size_t>(threads) + 2) * GzipStream::kBlockSize;
    EXPECT_GE(sink.bytes.size(), data.size() - heldBack);
    ASSERT_FALSE(gzip.close());
    EXPECT_TRUE(testutil::gunzip(sink.bytes) == data);
  }
}

TEST(GzipStream, SameBytesWhateverTheNumberOfThreads) {
  // The file must not depend on the machine that wrote it.
  std::string json;
  for (int i = 0; i < 60000; ++i)
    json += "{\"binpackage\":\"p" + std::to_string(i % 997) + "\",\"from\":\"/usr/bin/x" +
            std::to_string(i) + "\"},";
  ASSERT_GT(json.size(), 8 * GzipStream::kBlockSize);
  std::string first;
  for (const int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Sink sink;
    GzipStream gzip(sink, threads);
    ASSERT_FALSE(gzip.write(json));
    ASSERT_FALSE(gzip.close());
    EXPECT_TRUE(testutil::gunzip(sink.bytes) == json);
    if (first.empty()) first = sink.bytes;
    EXPECT_TRUE(sink.bytes == first) << "output differs from the single-threaded one";
  }
  // Blocks cost little: within a percent of one stream over everything.
  EXPECT_LT(first.size() - 18, rawDeflate9(json).size() * 101 / 100);
}

// Runs this thread, and the threads it starts, on the first `processors`
// processors it may use, for one scope.
class ScopedProcessors {
 public:
  explicit ScopedProcessors(int processors) {
    ok_ = ::sched_getaffinity(0, sizeof old_, &old_) == 0 && CPU_COUNT(&old_) >= processors;
    if (!ok_) return;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, chosen = 0; cpu < CPU_SETSIZE && chosen < processors; ++cpu) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &fewer);
        ++chosen;
      }
    }
    ok_ = ::sched_setaffinity(0, sizeof fewer, &fewer) == 0;
  }
  ~ScopedProcessors() {
    if (ok_) ::sched_setaffinity(0, sizeof old_, &old_);
  }
  ScopedProcessors(const ScopedProcessors&) = delete;
  ScopedProcessors& operator=(const ScopedProcessors&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

TEST(GzipStream, NoMoreThreadsThanProcessors) {
  const std::string data = randomBytes(64 * GzipStream::kBlockSize, 7);
  testutil::startRuntimeThreads();
  for (const int processors : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(processors) + " processors");
    const ScopedProcessors only(processors);
    if (!only.ok()) {
      std::cout << "skipped " << processors << " processors: this process has fewer\n";
      continue;
    }
    const size_t before = testutil::threadCount();
    Sink sink;
    GzipStream gzip(sink);
    size_t most = before;
    for (size_t i = 0; i < data.size(); i += GzipStream::kBlockSize) {
      ASSERT_FALSE(gzip.write(std::string_view(data).substr(i, GzipStream::kBlockSize)));
      most = std::max(most, testutil::threadCount());
    }
    // One processor: the calling thread compresses, none is started.
    EXPECT_LE(most - before, processors == 1 ? 0u : static_cast<size_t>(processors));
    ASSERT_FALSE(gzip.close());
    EXPECT_TRUE(testutil::gunzip(sink.bytes) == data);
  }
}

// The threads end once the last block is taken, not when the stream is
// destroyed: after the close the caller still syncs and renames the file.
TEST(GzipStream, ThreadsEndOnceTheCloseLeavesThemNothing) {
  const std::string data = randomBytes(16 * GzipStream::kBlockSize, 11);
  testutil::startRuntimeThreads();
  const size_t before = testutil::threadCount();
  Sink sink;
  GzipStream gzip(sink, 4);
  ASSERT_FALSE(gzip.write(data));
  EXPECT_GT(testutil::threadCount(), before) << "no thread was started to end";
  ASSERT_FALSE(gzip.close());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testutil::threadCount() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(testutil::threadCount(), before) << "threads left running after the close";
  EXPECT_TRUE(testutil::gunzip(sink.bytes) == data);
}

TEST(GzipStream, CloseTwiceWritesOneTrailer) {
  Sink sink;
  GzipStream gzip(sink);
  ASSERT_FALSE(gzip.write("[]\n"));
  ASSERT_FALSE(gzip.close());
  const std::string closed = sink.bytes;
  EXPECT_FALSE(gzip.close());
  EXPECT_EQ(sink.bytes, closed);
  // Writing after the end must not append to a finished member.
  EXPECT_TRUE(gzip.write("more"));
  EXPECT_EQ(sink.bytes, closed);
  EXPECT_EQ(testutil::gunzip(sink.bytes), "[]\n");
}

TEST(GzipStream, SinkErrorIsReturnedAndSticks) {
  // A block goes out during a write when it is compressed there (one
  // thread), or when more is pending than may be held back; otherwise it
  // may wait, and its error with it, until the close.
  struct Case {
    const char* name;
    int threads;
    int failAfter;  // successful sink writes before the failure
    std::string data;
    bool failsInWrite;  // or only at the close
  };
  const Case cases[] = {
      {"first write, one thread", 1, 0, randomBytes(100000, 3), true},
      {"a later write, one thread", 1, 2, randomBytes(2000000, 4), true},
      {"a later write, more than may be held back", 4, 2, randomBytes(2000000, 4), true},
      {"only at the close, the header having gone through", 0, 1, "small", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    sink.failAfter = c.failAfter;
    GzipStream gzip(sink, c.threads);
    const sys::Error written = gzip.write(c.data);
    ASSERT_EQ(static_cast<bool>(written), c.failsInWrite) << written.text();
    if (written) {
      EXPECT_EQ(written.text(), "write sink: No space left on device");
    }
    const sys::Error closed = gzip.close();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed.text(), "write sink: No space left on device");
    const int calls = sink.calls;
    const sys::Error again = gzip.write("x");
    ASSERT_TRUE(again);
    EXPECT_EQ(again.text(), "write sink: No space left on device");
    EXPECT_TRUE(gzip.close());
    EXPECT_EQ(sink.calls, calls) << "the sink is not tried again after it failed";
  }
}

}  // namespace
