#pragma once

#include <functional>
#include <string>

#include "atomically/stream.h"
#include "sys/error.h"

namespace atomically {

// Writes the whole content into the stream it is given.
using BodyWriter = std::function<sys::Error(Stream& out)>;

// Puts a new file at destination so that whoever opens that path sees either
// the previous file or the complete new one. The body is written, through a
// level-9 gzip compressor when compress is set, into a temporary file in
// tempDir(destination); that file is flushed to stable storage, given mode
// 0644, closed and renamed over destination, and then destination's
// directory is flushed too. A destination that exists as anything but a
// regular file, a symbolic link or a directory fails at once ("open
// DESTINATION: not a regular file"). On any failure before the rename the
// destination is untouched, the temporary file is removed and the first
// failing step's error is returned; a failure to flush the directory is
// returned with the new file in place. The temporary file is a
// PendingTempFile while it exists.
sys::Error writeAtomically(const std::string& destination, bool compress, const BodyWriter& body);

}  // namespace atomically
