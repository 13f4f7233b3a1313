#include "piuparts/diagnostics/log.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "sys/fd.h"

namespace piuparts {

namespace {

constexpr size_t kStampSize = 32;

// "YYYY/MM/DD HH:MM:SS " into stamp; returns its length.
size_t formatStamp(std::time_t when, char (&stamp)[kStampSize]) {
  std::tm local{};
  localtime_r(&when, &local);
  return std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  char stamp[kStampSize];
  const size_t length = formatStamp(when, stamp);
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

void Logger::logWithoutAllocating(std::string_view message) {
  char stamp[kStampSize];
  char line[kStampSize + kShortMessage + 1];
  size_t length = formatStamp(std::time(nullptr), stamp);
  std::memcpy(line, stamp, length);
  message = message.substr(0, kShortMessage);
  std::memcpy(line + length, message.data(), message.size());
  length += message.size();
  if (message.empty() || message.back() != '\n') line[length++] = '\n';
  std::lock_guard lock(mutex_);
  static_cast<void>(sys::writeAll(fd_, line, length));
}

namespace {

Logger& standardError() {
  // Never destroyed: threads may still log while the process exits. Made in
  // place: the first line may be that memory is exhausted.
  alignas(Logger) static unsigned char storage[sizeof(Logger)];
  static Logger* logger = new (storage) Logger(STDERR_FILENO);
  return *logger;
}

}  // namespace

void log(std::string_view message) {
  standardError().log(message);
}

void logWithoutAllocating(std::string_view message) {
  standardError().logWithoutAllocating(message);
}

void fatal(std::string_view message) {
  standardError().log(message);
  ::_exit(1);
}

}  // namespace piuparts
