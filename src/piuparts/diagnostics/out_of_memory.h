#pragma once

namespace piuparts {

// From now on an allocation through operator new that fails, on any thread,
// ends the process as a fatal error does: the pending temporary files are
// removed, the stamped line "out of memory" is logged and the exit status is
// 1. A nothrow allocation that fails ends it so too. Failures that come back
// as values (zlib's, mmap's) are left to their callers.
void endRunWhenOutOfMemory();

}  // namespace piuparts
