#pragma once

#include <string>
#include <string_view>

#include "atomically/pending_temp_file.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace atomically {

// The directory that holds destination's name: destination up to its last
// "/", cleaned ("." for a destination without "/").
std::string destinationDir(std::string_view destination);

// Where the temporary file for destination goes: $TMPDIR when set and not
// empty, otherwise destinationDir(destination).
std::string tempDir(std::string_view destination);

// Creates a new file named dir + "/quelvar-" + a random unsigned 32-bit
// number, exclusively, for reading and writing, closed on exec, mode 0600
// less the umask. Draws a new number while the name is taken, up to 10,000
// attempts. Each name tried is given to pending, if any, before its open,
// and forgotten again if the open fails.
sys::Error createTempFile(std::string_view dir, sys::Fd& fd, std::string& path,
                          PendingTempFile* pending = nullptr);

}  // namespace atomically
