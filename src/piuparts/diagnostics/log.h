#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace piuparts {

// Writes time-stamped lines to a file descriptor. Each line is formatted
// whole, then written under a lock, so lines from several threads never mix.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  // "YYYY/MM/DD HH:MM:SS message", with a "\n" unless message ends in one.
  void log(std::string_view message);
  // The same from a fixed buffer, for when memory is exhausted: a message
  // longer than kShortMessage bytes is cut there.
  void logWithoutAllocating(std::string_view message);

  static constexpr size_t kShortMessage = 256;

 private:
  int fd_;
  std::mutex mutex_;
};

// The line Logger::log writes for a message logged at `when` (local time).
std::string formatLogLine(std::time_t when, std::string_view message);

// Logs to standard error.
void log(std::string_view message);

// Logs to standard error without allocating (Logger::logWithoutAllocating).
void logWithoutAllocating(std::string_view message);

// Logs to standard error, then ends the process at once with status 1.
// Running threads are not waited for, and no exit-time teardown runs that
// could race them.
[[noreturn]] void fatal(std::string_view message);

}  // namespace piuparts
