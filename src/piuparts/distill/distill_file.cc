#include "piuparts/distill/distill_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "piuparts/distill/distill_line.h"
#include "sys/fd.h"

namespace piuparts {

sys::Error distillFile(const std::string& path, LineReader& reader, const Emit& emit) {
  // O_NONBLOCK: a FIFO put in the file's place since the walk saw it must not
  // block the reader forever; it is refused below.
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return sys::Error::fromErrno("open", path, errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return sys::Error::fromErrno("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return sys::Error::failure("open " + path + ": not a regular file");
  // A hint for the read-ahead of files not yet cached, worth its system call
  // only for files longer than one read; its failure changes nothing.
  if (static_cast<unsigned long long>(info.st_size) > LineReader::kDefaultChunk) {
    static_cast<void>(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL));
  }
  return reader.readLines(
      fd.get(), path, [&emit](std::string_view line) { distillLine(line, emit); },
      static_cast<size_t>(info.st_size));
}

sys::Error process(const std::string& path, const Emit& emit) {
  thread_local LineReader reader;
  return distillFile(path, reader, emit);
}

}  // namespace piuparts
