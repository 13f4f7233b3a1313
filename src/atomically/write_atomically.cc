#include "atomically/write_atomically.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "atomically/buffered_file.h"
#include "atomically/gzip_stream.h"
#include "atomically/pending_temp_file.h"
#include "atomically/temp_file.h"
#include "sys/fd.h"
#include "sys/scope_exit.h"

namespace atomically {

namespace {

// rename(2) over a directory fails with EISDIR; report what replacing a
// directory really is, the name being taken.
sys::Error renameOver(const std::string& from, const std::string& to) {
  struct stat existing;
  int errnum = 0;
  if (::lstat(to.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    errnum = EEXIST;
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    errnum = errno;
  }
  if (errnum == 0) return {};
  return sys::Error::failure("rename " + from + " " + to + ": " + sys::errnoText(errnum));
}

// A regular file would take the place of a device, a FIFO or a socket
// (-output /dev/null, run as root). A directory is left to the rename, which
// refuses it; what lstat cannot see, to the steps that meet it.
sys::Error checkDestination(const std::string& destination) {
  struct stat existing;
  if (::lstat(destination.c_str(), &existing) != 0) return {};
  if (S_ISREG(existing.st_mode) || S_ISLNK(existing.st_mode) || S_ISDIR(existing.st_mode)) {
    return {};
  }
  return sys::Error::failure("open " + destination + ": not a regular file");
}

// The rename reaches the disk with the directory that holds the new name,
// not with the file.
sys::Error syncDirectory(const std::string& dir) {
  const sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sys::Error::fromErrno("open", dir, errno);
  // EINVAL: the file system has no such flush to give.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return sys::Error::fromErrno("fsync", dir, errno);
  return {};
}

}  // namespace

sys::Error writeAtomically(const std::string& destination, bool compress, const BodyWriter& body) {
  if (sys::Error error = checkDestination(destination)) return error;
  sys::Fd fd;
  std::string tempPath;
  PendingTempFile pending;
  if (sys::Error error = createTempFile(tempDir(destination), fd, tempPath, &pending)) {
    return error;
  }

  // Guards, run in reverse order of declaration: the compressor is closed,
  // then the file, then the temporary file removed unless it reached its place.
  bool placed = false;
  sys::ScopeExit removeTemp([&] {
    if (!placed) static_cast<void>(::unlink(tempPath.c_str()));
    pending.forget();
  });
  sys::ScopeExit closeFile([&] { fd.reset(); });

  BufferedFile buffered(fd.get(), tempPath);
  std::optional<GzipStream> gzip;
  Stream* bodyStream = &buffered;
  if (compress) {
    gzip.emplace(buffered);
    bodyStream = &*gzip;
  }
  sys::ScopeExit closeCompressor([&] {
    if (gzip) static_cast<void>(gzip->close());
  });

  if (sys::Error error = body(*bodyStream)) return error;
  if (gzip) {
    if (sys::Error error = gzip->close()) return error;
    // Its threads and buffers go now, so that the process can end as soon
    // as the file is in place.
    gzip.reset();
  }
  if (sys::Error error = buffered.flush()) return error;
  if (::fchmod(fd.get(), 0644) != 0) return sys::Error::fromErrno("chmod", tempPath, errno);
  // Without this a crash soon after the rename can leave an empty file in
  // place of both the old and the new one.
  if (::fsync(fd.get()) != 0) return sys::Error::fromErrno("sync", tempPath, errno);
  if (int errnum = fd.close(); errnum != 0) return sys::Error::fromErrno("close", tempPath, errnum);
  if (sys::Error error = renameOver(tempPath, destination)) return error;
  pending.forget();
  placed = true;
  return syncDirectory(destinationDir(destination));
}

}  // namespace atomically
