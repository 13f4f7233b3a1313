#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string_view>

namespace piuparts {

// "YYYY/MM/DD HH:MM:SS " for `when` in local time.
inline constexpr size_t kStampLength = 20;
void formatStamp(std::time_t when, char (&stamp)[kStampLength + 1]);

// Writes time-stamped lines to a file descriptor, each in one write under a
// lock, so lines from several threads never mix. It allocates nothing, so
// that it can also tell that memory is exhausted.
class Logger {
 public:
  constexpr explicit Logger(int fd) : fd_(fd) {}
  // "YYYY/MM/DD HH:MM:SS message", with a "\n" unless message ends in one.
  void log(std::string_view message);

 private:
  int fd_;
  std::mutex mutex_;
};

// Logs to standard error.
void log(std::string_view message);

// Logs to standard error, then ends the process at once with status 1.
// Running threads are not waited for, and no exit-time teardown runs that
// could race them.
[[noreturn]] void fatal(std::string_view message);

}  // namespace piuparts
