#include "atomically/pending_temp_file.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using atomically::PendingTempFile;
using atomically::removePendingTempFile;
using testutil::listDir;
using testutil::TempDir;
using testutil::writeFile;

// Removing the files is for a process about to end, so each case runs in a
// child that ends right after it; the parent looks at what is left.
TEST(PendingTempFile, RemovesWhatIsNamedNow) {
  struct Case {
    const char* name;
    std::vector<std::string> kept;  // of the files a, b and c
    void (*steps)(const TempDir& dir);
  };
  const Case cases[] = {
      {"named, then created",
       {"b", "c"},
       [](const TempDir& dir) {
         static PendingTempFile file;
         file.name(dir / "a");
         writeFile(dir / "a", "");
       }},
      {"named, then forgotten once renamed or removed",
       {"a", "b", "c"},
       [](const TempDir& dir) {
         static PendingTempFile file;
         file.name(dir / "a");
         file.forget();
       }},
      {"a name taken by another, then a new name",
       {"a", "c"},
       [](const TempDir& dir) {
         static PendingTempFile file;
         file.name(dir / "a");
         file.forget();
         file.name(dir / "b");
       }},
      {"renamed in place of the last name",
       {"a", "c"},
       [](const TempDir& dir) {
         static PendingTempFile file;
         file.name(dir / "a");
         file.name(dir / "b");
       }},
      {"a name too long to open replaces the last",
       {"a", "b", "c"},
       [](const TempDir& dir) {
         static PendingTempFile file;
         file.name(dir / "a");
         file.name(dir / std::string(PATH_MAX, 'x'));
       }},
      {"a second one while the first is named is not covered",
       {"b", "c"},
       [](const TempDir& dir) {
         static PendingTempFile first, second;
         first.name(dir / "a");
         second.name(dir / "c");
       }},
      {"the next one, once the first has gone",
       {"a", "b"},
       [](const TempDir& dir) {
         { PendingTempFile first; }
         static PendingTempFile next;
         next.name(dir / "c");
       }},
      {"one whose owner has gone",
       {"a", "b", "c"},
       [](const TempDir& dir) {
         PendingTempFile file;
         file.name(dir / "a");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* name : {"a", "b", "c"})
      writeFile(dir / name, name);
    EXPECT_EXIT(
        {
          c.steps(dir);
          removePendingTempFile();
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(listDir(dir.path()), c.kept);
  }
}

// A pending file named and created, then sent: from where the signal lands.
void nameAndCreate(const TempDir& dir, PendingTempFile& file) {
  file.name(dir / "quelvar-1");
  writeFile(dir / "quelvar-1", "partial");
}

TEST(PendingTempFile, StopSignalRemovesThemAndEndsTheProcessByItself) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (const bool otherThread : {false, true}) {
#ifdef __SANITIZE_THREAD__
      // Under ThreadSanitizer the signal this case sends from another thread
      // never arrives.
      if (otherThread) continue;
#endif
      SCOPED_TRACE(std::string("SIG") + ::sigabbrev_np(signal) +
                   (otherThread ? ", landing on another thread" : ""));
      TempDir dir;
      writeFile(dir / "links.json.gz", "previous");
      EXPECT_EXIT(
          {
            // A child the signal failed to end fails by SIGALRM, not hangs.
            ::alarm(30);
            // As a process starts, whatever this one's parent ignores.
            ::signal(signal, SIG_DFL);
            atomically::removePendingTempFileOnStop();
            PendingTempFile file;
            nameAndCreate(dir, file);
            // Every thread goes on working until the end. (ThreadSanitizer
            // holds a signal back until its thread next calls into it.)
            const auto work = [] {
              for (;;)
                ::usleep(1000);
            };
            if (otherThread) {
              std::thread([signal, &work] {
                ::pthread_kill(::pthread_self(), signal);
                work();
              }).detach();
            } else {
              ::raise(signal);
            }
            work();
          },
          ::testing::KilledBySignal(signal), "");
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"links.json.gz"});
    }
  }
}

TEST(PendingTempFile, SignalIgnoredBeforehandStaysIgnored) {
  TempDir dir;
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
        atomically::removePendingTempFileOnStop();
        PendingTempFile file;
        nameAndCreate(dir, file);
        ::raise(SIGHUP);
        file.forget();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"quelvar-1"});
}

}  // namespace
