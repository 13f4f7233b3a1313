#include "piuparts/diagnostics/log.h"

#include <unistd.h>

#include "sys/fd.h"

namespace piuparts {

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(length + message.size() + 1);
  line.append(stamp, length).append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Logger::log(std::string_view message) {
  const std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(mutex_);
  // Nobody is left to tell when standard error itself fails.
  static_cast<void>(sys::writeAll(fd_, line.data(), line.size()));
}

namespace {

Logger& standardError() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* logger = new Logger(STDERR_FILENO);
  return *logger;
}

}  // namespace

void log(std::string_view message) {
  standardError().log(message);
}

void fatal(std::string_view message) {
  standardError().log(message);
  ::_exit(1);
}

}  // namespace piuparts
