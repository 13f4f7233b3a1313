/*
 * Keeps one process-wide slot for the path of a temporary file, which a signal handler can unlink
 * without allocating. The first live PendingTempFile takes the slot, and another made meanwhile
 * leaves it alone. Naming fills the slot, forgetting empties it, and the stop handler unlinks what
 * it holds before raising the same signal again.
 */
#include "atomically/pending_temp_file.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace atomically {

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
std::atomic<bool> taken{false};  // by a PendingTempFile
std::atomic<bool> named{false};  // path holds a name
char path[PATH_MAX];             // a longer path cannot be opened

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onStop(int signal) {
  removePendingTempFile();
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(signal, &byDefault, nullptr);
  // Blocked while this handler runs, it ends the process as the handler
  // returns.
  ::raise(signal);
}

}  // namespace

PendingTempFile::PendingTempFile() : covered_(!taken.exchange(true)) {}

PendingTempFile::~PendingTempFile() {
  if (!covered_) return;
  forget();
  taken.store(false);
}

void PendingTempFile::name(std::string_view tempPath) {
  if (!covered_) return;
  // Cleared before the copy, so that a signal landing midway finds no name rather than half of
  // one.
  named.store(false);
  if (tempPath.size() >= sizeof path) return;
  std::memcpy(path, tempPath.data(), tempPath.size());
  path[tempPath.size()] = '\0';
  named.store(true);
}

void PendingTempFile::forget() {
  if (covered_) named.store(false);
}

void removePendingTempFile() {
  if (named.load()) static_cast<void>(::unlink(path));
}

void removePendingTempFileOnStop() {
  struct sigaction action {};
  action.sa_handler = onStop;
  // Each stop signal blocks all three while the handler runs, so a second one cannot interrupt the
  // removal.
  for (const int signal : kStopSignals)
    sigaddset(&action.sa_mask, signal);
  for (const int signal : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace atomically
