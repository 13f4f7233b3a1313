#include "atomically/pending_temp_files.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace atomically {

namespace {

// A place moves kFree -> kIdle when a PendingTempFile takes it, then between
// kIdle, kWriting and kNamed by its owner alone, and kNamed -> kRemoving by
// whoever removes the files, after which nobody changes it again.
enum State : int { kFree, kIdle, kWriting, kNamed, kRemoving };

struct Place {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];  // a longer path cannot be opened
};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

constexpr int kPlaces = 8;
Place places[kPlaces];

[[noreturn]] void waitForTheEnd() {
  for (;;)
    ::pause();
}

// The owner's move; only a removal can come between its load and its exchange.
void move(Place& place, int to) {
  int state = place.state.load(std::memory_order_relaxed);
  for (;;) {
    if (state == kRemoving) waitForTheEnd();
    if (place.state.compare_exchange_weak(state, to, std::memory_order_acq_rel)) return;
  }
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
pthread_t removingThread;

void onStop(int signal) {
  if (!pthread_equal(pthread_self(), removingThread)) {
    // Removed from here, a file could be created on the removing thread
    // after its removal and before the process ends.
    static_cast<void>(pthread_kill(removingThread, signal));
    return;
  }
  removePendingTempFiles();
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, nullptr);
  // Blocked while this handler runs: it lands as the mask is lifted.
  ::raise(signal);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal);
  pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  ::_exit(128 + signal);
}

}  // namespace

PendingTempFile::PendingTempFile() : slot_(-1) {
  for (int i = 0; i < kPlaces && slot_ < 0; ++i) {
    int free = kFree;
    if (places[i].state.compare_exchange_strong(free, kIdle, std::memory_order_acq_rel)) slot_ = i;
  }
}

PendingTempFile::~PendingTempFile() {
  if (slot_ < 0) return;
  forget();
  places[slot_].state.store(kFree, std::memory_order_release);
}

void PendingTempFile::name(std::string_view path) {
  if (slot_ < 0) return;
  Place& place = places[slot_];
  move(place, kWriting);
  if (path.size() >= sizeof place.path) {
    place.state.store(kIdle, std::memory_order_release);
    return;
  }
  std::memcpy(place.path, path.data(), path.size());
  place.path[path.size()] = '\0';
  place.state.store(kNamed, std::memory_order_release);
}

void PendingTempFile::forget() {
  if (slot_ >= 0) move(places[slot_], kIdle);
}

void removePendingTempFiles() {
  for (Place& place : places) {
    int state = place.state.load(std::memory_order_acquire);
    if (state == kNamed &&
        place.state.compare_exchange_strong(state, kRemoving, std::memory_order_acq_rel)) {
      state = kRemoving;
    }
    // Another removal's place too: this one may end the process first.
    if (state == kRemoving) static_cast<void>(::unlink(place.path));
  }
}

void removePendingTempFilesOnStop() {
  removingThread = pthread_self();
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals)
    sigaddset(&action.sa_mask, signal);
  // A thread that passes a signal on goes back to what it was doing.
  action.sa_flags = SA_RESTART;
  for (const int signal : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace atomically
