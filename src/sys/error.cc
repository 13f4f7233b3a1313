#include "sys/error.h"

#include <string.h>

namespace sys {

Error Error::fromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  return Error(std::move(text));
}

std::string errnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buffer.
  return ::strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace sys
