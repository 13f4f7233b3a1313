#pragma once

#include <string>

#include "piuparts/distill/distill_line.h"
#include "piuparts/distill/line_reader.h"
#include "sys/error.h"

namespace piuparts {

// Reads the log file at path with reader and calls emit for every install or
// slave clause of its alternatives lines, in order, as the file is read.
// Returns the error that stopped the reading, if any; records of earlier
// lines have been emitted by then. Only a regular file is read, never one
// reached through a symbolic link in path's last element; an open held back
// by a lease waits for the lease to be broken.
sys::Error distillFile(const std::string& path, LineReader& reader, const Emit& emit);

}  // namespace piuparts
