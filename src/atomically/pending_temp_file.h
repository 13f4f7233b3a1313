#pragma once

#include <string_view>

namespace atomically {

// Names a temporary file from just before its creation until it is renamed
// or removed, so that a process ending before either (a stop signal, memory
// exhausted) can remove it. One is covered at a time: another made while the
// first is named is not. The program names, creates and renames its
// temporary file while no other thread of its own runs.
class PendingTempFile {
 public:
  PendingTempFile();
  ~PendingTempFile();
  PendingTempFile(const PendingTempFile&) = delete;
  PendingTempFile& operator=(const PendingTempFile&) = delete;

  // Names the file about to be created at path, in place of the last name.
  // A path too long to open is not covered.
  void name(std::string_view tempPath);
  // The named file was renamed or removed, or never created.
  void forget();

 private:
  bool covered_;
};

// Removes the file named now, if any. It allocates nothing and is safe in a
// signal handler, for a process about to end.
void removePendingTempFile();

// From now on SIGTERM, SIGINT and SIGHUP remove the pending temporary file,
// then end the process as the signal's default action would, so that its
// status names the signal. A signal ignored now stays ignored.
void removePendingTempFileOnStop();

}  // namespace atomically
