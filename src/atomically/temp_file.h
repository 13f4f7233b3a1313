#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/fd.h"

namespace atomically {

// Where the temporary file for destination goes: $TMPDIR when set and not
// empty, otherwise the destination's directory, cleaned ("." for a
// destination without "/").
std::string tempDir(std::string_view destination);

// Creates a new file named dir + "/quelvar-" + a random unsigned 32-bit
// number, exclusively, for reading and writing, closed on exec, mode 0600
// less the umask. Draws a new number while the name is taken, up to 10,000
// attempts.
sys::Error createTempFile(std::string_view dir, sys::Fd& fd, std::string& path);

}  // namespace atomically
