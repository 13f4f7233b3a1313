// Puts the input in place with writeAtomically, compressed and plain, written
// into the body stream in pieces whose sizes the input chooses, and reads the
// file back: it must hold exactly the input (through an independent inflate
// for the compressed one), start with the fixed gzip header, have mode 0644
// under any umask, and leave no temporary file behind. A failing body writer
// must leave the previous file as it was.
//
// Input: byte 0 holds in bits 0-2 how many piece-size bytes follow, in bit 6
// whether the failing write compresses, in bit 7 whether to try one; then the
// piece sizes; the rest is the body.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "atomically/write_atomically.h"
#include "check.h"

namespace {

std::string gDir;
std::string gDestination;

void removeScratch() {
  static_cast<void>(::unlink(gDestination.c_str()));
  static_cast<void>(::rmdir(gDir.c_str()));
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  FUZZ_CHECK(in.good());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr);
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// The body of a gzip file, if the file is exactly one well-formed member.
std::optional<std::string> inflateMember(std::string_view file) {
  z_stream z{};
  FUZZ_CHECK(inflateInit2(&z, 15 + 16) == Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  z.avail_in = static_cast<uInt>(file.size());
  std::string out;
  std::array<char, 64 * 1024> chunk;
  int code;
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    code = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
  } while (code == Z_OK);
  const bool whole = code == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::uint32_t littleEndian32(std::string_view four) {
  std::uint32_t value = 0;
  for (size_t i = 4; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(four[i]);
  return value;
}

std::vector<std::string_view> cut(std::string_view body, const std::vector<size_t>& sizes) {
  std::vector<std::string_view> pieces;
  if (std::all_of(sizes.begin(), sizes.end(), [](size_t n) { return n == 0; })) {
    pieces.assign(sizes.size(), std::string_view());
    pieces.push_back(body);
    return pieces;
  }
  for (size_t k = 0; !body.empty(); ++k) {
    const size_t n = std::min(sizes[k % sizes.size()], body.size());
    pieces.push_back(body.substr(0, n));
    body.remove_prefix(n);
  }
  return pieces;
}

// Writes every piece, then fails when asked to.
atomically::BodyWriter writerOf(const std::vector<std::string_view>& pieces, bool fail) {
  return [&pieces, fail](atomically::Stream& out) -> sys::Error {
    for (std::string_view piece : pieces) {
      if (sys::Error error = out.write(piece)) return error;
    }
    if (fail) return sys::Error::failure("body: given up");
    return {};
  };
}

void checkPlacedFile(std::string_view mustHold, bool compressed) {
  struct stat st;
  FUZZ_CHECK(::lstat(gDestination.c_str(), &st) == 0);
  FUZZ_CHECK(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0644);
  FUZZ_CHECK(namesIn(gDir) == std::vector<std::string>{"links.json.gz"});

  const std::string file = readWhole(gDestination);
  if (!compressed) {
    FUZZ_CHECK(file == mustHold);
    return;
  }
  constexpr std::string_view kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  FUZZ_CHECK(file.size() >= kHeader.size() + 8 && file.starts_with(kHeader));
  const std::optional<std::string> inflated = inflateMember(file);
  FUZZ_CHECK(inflated.has_value());
  FUZZ_CHECK(*inflated == mustHold);
  const std::string_view trailer = std::string_view(file).substr(file.size() - 8);
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(mustHold.data()), static_cast<uInt>(mustHold.size()));
  FUZZ_CHECK(littleEndian32(trailer.substr(0, 4)) == crc);
  FUZZ_CHECK(littleEndian32(trailer.substr(4)) == static_cast<std::uint32_t>(mustHold.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // tmpfs keeps the per-run renames cheap; the temporary file goes next to the
  // destination.
  std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  pattern += "/gzip_writer_fuzzer.XXXXXX";
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  gDir = pattern;
  gDestination = gDir + "/links.json.gz";
  ::unsetenv("TMPDIR");
  // Mode 0644 must come from the open file, not from the creation mask.
  ::umask(077);
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) input = std::string_view("\0", 1);
  const auto control = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  std::vector<size_t> sizes;
  for (size_t k = control & 7u; k > 0 && !input.empty(); --k) {
    // Up to 191 bytes one by one, or whole KiB up to 64, past the 4096-byte
    // file buffer and the compressor's chunks.
    const auto b = static_cast<unsigned char>(input[0]);
    sizes.push_back(b < 0xC0 ? b : (b - 0xBFu) * 1024u);
    input.remove_prefix(1);
  }
  const std::string_view body = input;
  const std::vector<std::string_view> pieces = cut(body, sizes);

  FUZZ_CHECK(atomically::writeAtomically(gDestination, true, writerOf(pieces, false)).ok());
  checkPlacedFile(body, true);

  FUZZ_CHECK(atomically::writeAtomically(gDestination, false, writerOf(pieces, false)).ok());
  checkPlacedFile(body, false);

  if (control & 0x80) {
    const bool compress = control & 0x40;
    const sys::Error error =
        atomically::writeAtomically(gDestination, compress, writerOf(pieces, true));
    FUZZ_CHECK(!error.ok() && error.text() == "body: given up");
    checkPlacedFile(body, false);
  }
  return 0;
}
