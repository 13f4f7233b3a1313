#include "piuparts/run.h"

#include <sys/stat.h>

#include <algorithm>

#include "atomically/write_atomically.h"
#include "piuparts/diagnostics/log.h"
#include "piuparts/diagnostics/quote.h"
#include "piuparts/distill/distill_file.h"
#include "piuparts/output/links_text.h"
#include "sys/fd.h"
#include "sys/thread.h"

namespace piuparts {

namespace {

// Paths the walk may run ahead of the readers: enough to hide its longest
// stalls (a large directory read, a burst of examinations: milliseconds, a
// few hundred files' reading), little memory.
constexpr size_t kQueuedPaths = 4096;
// Paths a reader takes in one go from a long queue: many readers taking one
// at a time would queue up for its lock.
constexpr size_t kTakenAtOnce = 16;

}  // namespace

void readLogs(LogPaths::Worker& logPaths, SharedLinkSet& linkSet) {
  const Emit insert = [&linkSet](const LinkView& record) { linkSet.insert(record, toLink); };
  // A descriptor opened and closed per log: in the table every thread
  // shares, each open and close takes the table's lock, and the readers
  // queue up on it. Refused, the reader shares the table as before.
  static_cast<void>(sys::ownDescriptorTable());
  LineReader reader;  // one line buffer for all of this thread's files
  std::string path;
  while (logPaths.take(path)) {
    if (sys::Error error = distillFile(path, reader, insert)) {
      log("error processing " + quote(path) + ": " + error.text());
    }
  }
}

sys::Error LogPathSender::send(std::string path) {
  batch_.push_back(std::move(path));
  if (batch_.size() >= kBatch || logPaths_.sizeHint() < readers_) {
    return logPaths_.pushAll(batch_);
  }
  return {};
}

sys::Error LogPathSender::close() {
  sys::Error error = logPaths_.pushAll(batch_);
  logPaths_.close();
  return error;
}

sys::Error visitLogPath(std::string path, const FileInfo* info, const sys::Error& err,
                        LogPathSender& logPaths) {
  if (err) return err;
  if (path.ends_with(".log") && info != nullptr && S_ISREG(info->mode)) {
    return logPaths.send(std::move(path));
  }
  return {};
}

sys::Error distillLogs(const std::string& logsDir, std::int64_t parallel, SharedLinkSet& linkSet) {
  const int examiners = std::clamp(sys::availableProcessors() / 4, 1, 4);
  const auto readers = static_cast<size_t>(std::max<std::int64_t>(parallel, 1));
  LogPaths logPaths(
      readers, kQueuedPaths, kTakenAtOnce,
      [&](LogPaths::Worker& paths) { readLogs(paths, linkSet); }, "reader thread");
  LogPathSender sender(logPaths, readers);
  sys::Error error = walkTree(
      logsDir,
      [&sender](std::string path, const FileInfo* info, const sys::Error& err) {
        return visitLogPath(std::move(path), info, err, sender);
      },
      examiners);
  if (!error) error = sender.close();
  // The run ends: what the readers have not taken yet is not read.
  if (error) logPaths.discard();
  logPaths.join();
  return error;
}

sys::Error run(const std::string& logsDir, std::int64_t parallel, const std::string& output,
               LinkSets& links) {
  SharedLinkSet linkSet;
  if (sys::Error error = distillLogs(logsDir, parallel, linkSet)) return error;
  links = linkSet.takeAll();
  const std::vector<const link*> ordered = orderedLinks(links);
  return atomically::writeAtomically(
      output, true, [&ordered](atomically::Stream& out) { return encodeLinks(ordered, out); });
}

}  // namespace piuparts
