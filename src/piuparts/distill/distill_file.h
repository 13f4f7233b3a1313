#pragma once

#include <functional>
#include <string>

#include "piuparts/distill/distill_line.h"
#include "piuparts/distill/line_reader.h"
#include "piuparts/link.h"
#include "sys/error.h"

namespace piuparts {

// Reads the log file at path and calls emit for every install or slave clause
// of its alternatives lines, in order, as the file is read. Returns the error
// that stopped the reading, if any; records of earlier lines have been emitted
// by then. Only regular files are read.
sys::Error distillFile(const std::string& path, LineReader& reader, const Emit& emit);

// distillFile with the calling thread's own reader, which is kept for the
// thread's next file: one line buffer per reader thread.
sys::Error process(const std::string& path, const Emit& emit);

}  // namespace piuparts
