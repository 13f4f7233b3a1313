#include "piuparts/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "piuparts/diagnostics/log.h"
#include "piuparts/diagnostics/quote.h"
#include "piuparts/distill/distill_file.h"
#include "piuparts/output/links_file.h"
#include "sys/processors.h"
#include "sys/thread.h"

namespace piuparts {

namespace {

// Batches the walk may run ahead of the readers, up to 4096 paths: enough
// to hide its longest stalls (a large directory read, a burst of
// examinations: milliseconds, a few hundred files' reading), little memory.
constexpr size_t kQueuedBatches = 128;

}  // namespace

void readLogs(LogPaths& logPaths, SharedLinkSet& linkSet) {
  const std::function<void(link &&)> insert = [&linkSet](link&& record) {
    linkSet.insert(std::move(record));
  };
  PathBatch batch;
  std::string path;  // reused: no allocation per path
  while (logPaths.pop(batch)) {
    for (size_t i = 0; i < batch.size(); ++i) {
      path.assign(batch[i]);
      if (sys::Error error = process(path, insert)) {
        log("error processing " + quote(path) + ": " + error.text());
      }
    }
  }
}

void LogPathSender::send(std::string_view path) {
  batch_.add(path);
  if (batch_.size() >= kBatch || logPaths_.sizeHint() < readers_) {
    static_cast<void>(logPaths_.push(std::exchange(batch_, PathBatch{})));
  }
}

void LogPathSender::close() {
  if (!batch_.empty()) static_cast<void>(logPaths_.push(std::exchange(batch_, PathBatch{})));
  logPaths_.close();
}

sys::Error visitLogPath(std::string_view path, const FileInfo* info, const sys::Error& err,
                        LogPathSender& logPaths) {
  if (err) return err;
  if (path.ends_with(".log") && info != nullptr && S_ISREG(info->mode)) {
    logPaths.send(path);
  }
  return {};
}

LinkSets distillLogs(const std::string& logsDir, std::int64_t parallel) {
  const int examiners = std::clamp(sys::availableProcessors() / 4, 1, 4);

  // Room for a batch per reader at the least: a batch is handed over early
  // while the queue holds fewer batches than there are readers.
  LogPaths logPaths(std::max(kQueuedBatches, 2 * static_cast<size_t>(parallel)));
  SharedLinkSet linkSet;
  std::vector<sys::Thread> readers;
  for (std::int64_t i = 0; i < parallel; ++i) {
    sys::Error error = readers.emplace_back().start(
        [&] { readLogs(logPaths, linkSet); },
        "reader thread " + std::to_string(i + 1) + " of " + std::to_string(parallel));
    if (error) fatal(error.text());
  }

  LogPathSender sender(logPaths, static_cast<size_t>(parallel));
  sys::Error walkError = walkTree(
      logsDir,
      [&sender](const std::string& path, const FileInfo* info, const sys::Error& err) {
        return visitLogPath(path, info, err, sender);
      },
      examiners);
  if (walkError) fatal(walkError.text());

  sender.close();
  for (sys::Thread& reader : readers)
    reader.join();
  return linkSet.takeAll();
}

sys::Error run(const std::string& logsDir, std::int64_t parallel, const std::string& output) {
  LinkSets linkSets = distillLogs(logsDir, parallel);
  return writeLinksFile(linkSets, output);
}

}  // namespace piuparts
