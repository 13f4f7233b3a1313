#include "piuparts/diagnostics/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <type_traits>

#include "sys/fd.h"

namespace piuparts {

void formatStamp(std::time_t when, char (&stamp)[kStampLength + 1]) {
  std::tm local{};
  localtime_r(&when, &local);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
}

void Logger::log(std::string_view message) {
  char stamp[kStampLength + 1];
  formatStamp(std::time(nullptr), stamp);
  const bool newline = message.empty() || message.back() != '\n';
  iovec line[] = {{stamp, kStampLength},
                  {const_cast<char*>(message.data()), message.size()},
                  {const_cast<char*>("\n"), newline ? size_t{1} : 0}};
  std::lock_guard lock(mutex_);
  // Nobody is left to tell when standard error itself fails.
  static_cast<void>(sys::writeAll(fd_, line));
}

namespace {

// Threads may still log while the process exits: nothing to destroy.
constinit Logger standardError(STDERR_FILENO);
static_assert(std::is_trivially_destructible_v<Logger>);

}  // namespace

void log(std::string_view message) {
  standardError.log(message);
}

void fatal(std::string_view message) {
  standardError.log(message);
  ::_exit(1);
}

}  // namespace piuparts
