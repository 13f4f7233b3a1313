#pragma once

#include <string_view>

namespace atomically {

// Names a temporary file from just before its creation until it is renamed
// or removed, so that a process ending before either (a stop signal, memory
// exhausted) can remove it. A handful can be named at once; one made while
// every place is taken is not covered.
class PendingTempFile {
 public:
  PendingTempFile();
  ~PendingTempFile();
  PendingTempFile(const PendingTempFile&) = delete;
  PendingTempFile& operator=(const PendingTempFile&) = delete;

  // Names the file about to be created at path, in place of the last name.
  // A path too long to open is not covered.
  void name(std::string_view path);
  // The named file was renamed or removed, or never created.
  void forget();

 private:
  int slot_;  // -1: none was free
};

// Removes every file named now. It allocates nothing and is safe in a signal
// handler. For a process about to end: a PendingTempFile used after it waits
// for that end, so that no name is changed while it is being removed.
void removePendingTempFiles();

// From now on SIGTERM, SIGINT and SIGHUP remove the pending temporary files,
// then end the process as the signal's default action would, so that its
// status names the signal. A signal ignored now stays ignored. The removal
// runs on the calling thread, wherever the signal lands: temporary files
// must be made and renamed on it, and it must outlive the other threads.
void removePendingTempFilesOnStop();

}  // namespace atomically
