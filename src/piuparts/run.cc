#include "piuparts/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "piuparts/diagnostics/log.h"
#include "piuparts/diagnostics/quote.h"
#include "piuparts/distill/distill_file.h"
#include "sys/parking.h"
#include "sys/processors.h"
#include "sys/scope_exit.h"
#include "sys/thread.h"

namespace piuparts {

void readLogs(sys::Channel<std::string>& logPaths, sys::Channel<link>& links,
              sys::WaitGroup& readers) {
  sys::ScopeExit lowerCount([&readers] { readers.done(); });
  std::string path;
  while (logPaths.receive(path)) {
    if (sys::Error error = process(path, links)) {
      log("error processing " + quote(path) + ": " + error.text());
    }
  }
}

void collectLinks(sys::Channel<link>& links, LinkSet& linkSet, sys::Channel<bool>& done) {
  link record;
  while (links.receive(record))
    linkSet.insert(std::move(record));
  done.send(true);
}

sys::Error visitLogPath(std::string path, const FileInfo* info, const sys::Error& err,
                        sys::Channel<std::string>& logPaths) {
  if (err) return err;
  if (path.ends_with(".log") && info != nullptr && S_ISREG(info->mode)) {
    logPaths.send(std::move(path));
  }
  return {};
}

LinkSet distillLogs(const std::string& logsDir, std::int64_t parallel) {
  // A waiting thread spins rather than sleeps when every busy thread (the
  // readers, the walker, the collector) has a processor of its own: waking a
  // sleeping thread costs tens of microseconds, more than most hand-offs.
  const int processors = sys::availableProcessors();
  sys::setSpinLimit(parallel <= processors - 2 ? sys::kLongSpin : sys::kShortSpin);
  const int examiners = std::clamp(processors / 4, 1, 4);

  sys::Channel<std::string> logPaths;
  sys::Channel<link> links;
  sys::WaitGroup readers;

  std::vector<sys::Thread> threads;
  for (std::int64_t i = 0; i < parallel; ++i) {
    readers.add();
    sys::Thread& thread = threads.emplace_back();
    sys::Error error =
        thread.start([&] { readLogs(logPaths, links, readers); },
                     "reader thread " + std::to_string(i + 1) + " of " + std::to_string(parallel));
    if (error) fatal(error.text());
  }

  LinkSet linkSet;
  sys::Channel<bool> done;
  if (sys::Error error = threads.emplace_back().start([&] { collectLinks(links, linkSet, done); },
                                                      "collector thread")) {
    fatal(error.text());
  }

  sys::Error walkError = walkTree(
      logsDir,
      [&logPaths](std::string path, const FileInfo* info, const sys::Error& err) {
        return visitLogPath(std::move(path), info, err, logPaths);
      },
      examiners);
  if (walkError) fatal(walkError.text());

  logPaths.close();
  readers.wait();
  links.close();
  bool finished = false;
  static_cast<void>(done.receive(finished));
  for (sys::Thread& thread : threads)
    thread.join();
  return linkSet;
}

void run(const Options& options) {
  LinkSet linkSet = distillLogs(options.logs_dir, options.parallel);
  writeLinksFile(linkSet, options.output);
}

}  // namespace piuparts
