// Reads the input as a log file through the line reader, in chunks of a size
// the input's first byte picks, and compares the lines it hands on with a
// model: every line (cut at "\n"; a last line without one counts) that begins
// with the alternatives prefix after leading white space, from that point to
// its end. Chunk boundaries then fall everywhere: inside line ends, inside
// the prefix, inside multi-byte white space, inside the scan's blocks.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "piuparts/distill/distill_line.h"
#include "piuparts/distill/line_reader.h"
#include "white_space_model.h"

namespace {

std::vector<std::string> modelCandidates(std::string_view content) {
  std::vector<std::string> lines;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    const std::string_view rest = fuzz::trimLeftModel(line);
    if (rest.starts_with(piuparts::kAlternativesPrefix)) lines.emplace_back(rest);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 64 + 3 * static_cast<size_t>(data[0]);  // 64 to 829 bytes
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

  static const int fd = ::memfd_create("fuzz.log", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, content.data(), content.size(), 0) ==
             static_cast<ssize_t>(content.size()));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);

  piuparts::LineReader reader(chunk);
  std::vector<std::string> got;
  const sys::Error error =
      reader.readLines(fd, "fuzz.log", [&got](std::string_view line) { got.emplace_back(line); });
  FUZZ_CHECK(!error);  // inputs are far shorter than the line cap
  FUZZ_CHECK(got == modelCandidates(content));
  return 0;
}
