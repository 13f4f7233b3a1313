/*
 * Picks the directory for a temporary file and creates the file there under a random name. Numbers
 * are drawn until an exclusive open succeeds, so it is O_EXCL, not the randomness, that keeps two
 * writers off one file. The caller's fd and path are set only on success.
 */
#include "atomically/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <random>

#include "sys/path.h"

namespace atomically {

namespace {

constexpr int kAttempts = 10000;

std::uint32_t randomNumber() {
  std::uint32_t value;
  // On failure the -1 converts to a huge unsigned value, which differs from 4, so the fallback
  // runs.
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  // No entropy yet (very early boot): any spread will do, the open is exclusive.
  static thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<std::uint32_t>(fallback());
}

}  // namespace

std::string destinationDir(std::string_view destination) {
  const size_t slash = destination.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in, so "/file" passes on "/" rather than an empty string.
  return sys::cleanPath(destination.substr(0, slash + 1));
}

std::string tempDir(std::string_view destination) {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  return destinationDir(destination);
}

sys::Error createTempFile(std::string_view dir, sys::Fd& fd, std::string& path,
                          PendingTempFile* pending) {
  std::string prefix(dir);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  prefix += "quelvar-";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string candidate = prefix + std::to_string(randomNumber());
    // Named first: removing a name not yet created is harmless.
    if (pending != nullptr) pending->name(candidate);
    const int created =
        ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (created >= 0) {
      fd = sys::Fd(created);
      path = std::move(candidate);
      return {};
    }
    // Copied before another call can overwrite errno.
    const int errnum = errno;
    // What is there is another's.
    if (pending != nullptr) pending->forget();
    // Only a taken name is worth another draw; a missing directory would fail the same way each
    // time.
    if (errnum != EEXIST) return sys::Error::fromErrno("open", candidate, errnum);
  }
  return sys::Error::failure("open " + prefix + "*: file already exists");
}

}  // namespace atomically
