#pragma once

#include <string_view>

#include "sys/error.h"

namespace atomically {

// A byte sink. After a failed write every later write fails with the same error.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual sys::Error write(std::string_view data) = 0;
};

}  // namespace atomically
