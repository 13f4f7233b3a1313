#pragma once

#include <string>
#include <string_view>

namespace sys {

// The outcome of an operation that can fail. A failure carries the text of the
// failing call, such as "open logs/a.log: Permission denied"; success carries
// nothing. Errors travel as values: nothing in this project throws.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  static Error failure(std::string text) { return Error(std::move(text)); }
  // "OP PATH: REASON", REASON being the system's description of errnum.
  static Error fromErrno(std::string_view op, std::string_view path, int errnum);

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true on failure
  const std::string& text() const { return text_; }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

// The system's description of errnum; safe to call from any thread.
std::string errnoText(int errnum);

}  // namespace sys
