#include "piuparts/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "piuparts/diagnostics/log.h"
#include "piuparts/diagnostics/quote.h"
#include "piuparts/distill/distill_file.h"
#include "piuparts/output/links_file.h"
#include "sys/processors.h"
#include "sys/thread.h"

namespace piuparts {

namespace {

// Paths the walk may run ahead of the readers: enough to hide its longest
// stalls (a large directory read, a burst of examinations: milliseconds, a
// few hundred files' reading), little memory.
constexpr size_t kQueuedPaths = 4096;

}  // namespace

void readLogs(LogPaths& logPaths, SharedLinkSet& linkSet) {
  const Emit insert = [&linkSet](const LinkView& record) { linkSet.insert(record); };
  LineReader reader;  // one line buffer for all of this thread's files
  std::string path;
  while (logPaths.pop(path)) {
    if (sys::Error error = distillFile(path, reader, insert)) {
      log("error processing " + quote(path) + ": " + error.text());
    }
  }
}

void LogPathSender::send(std::string path) {
  batch_.push_back(std::move(path));
  if (batch_.size() >= kBatch || logPaths_.sizeHint() < readers_) {
    static_cast<void>(logPaths_.pushAll(batch_));
  }
}

void LogPathSender::close() {
  static_cast<void>(logPaths_.pushAll(batch_));
  logPaths_.close();
}

sys::Error visitLogPath(std::string path, const FileInfo* info, const sys::Error& err,
                        LogPathSender& logPaths) {
  if (err) return err;
  if (path.ends_with(".log") && info != nullptr && S_ISREG(info->mode)) {
    logPaths.send(std::move(path));
  }
  return {};
}

std::unique_ptr<RunLinks> distillLogs(const std::string& logsDir, std::int64_t parallel) {
  const int examiners = std::clamp(sys::availableProcessors() / 4, 1, 4);

  LogPaths logPaths(kQueuedPaths);
  auto links = std::make_unique<RunLinks>(parallel);
  std::vector<sys::Thread> readers;
  for (std::int64_t i = 0; i < parallel; ++i) {
    sys::Error error = readers.emplace_back().start(
        [&logPaths, &links = *links] {
          readLogs(logPaths, links.set);
          links.text.build();
        },
        "reader thread " + std::to_string(i + 1) + " of " + std::to_string(parallel));
    if (error) fatal(error.text());
  }

  LogPathSender sender(logPaths, static_cast<size_t>(parallel));
  sys::Error walkError = walkTree(
      logsDir,
      [&sender](std::string path, const FileInfo* info, const sys::Error& err) {
        return visitLogPath(std::move(path), info, err, sender);
      },
      examiners);
  if (walkError) fatal(walkError.text());

  sender.close();
  for (sys::Thread& reader : readers)
    reader.join();
  return links;
}

sys::Error run(const std::string& logsDir, std::int64_t parallel, const std::string& output) {
  const std::unique_ptr<RunLinks> links = distillLogs(logsDir, parallel);
  return writeLinksFile(links->text, output);
}

}  // namespace piuparts
