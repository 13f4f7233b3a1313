#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "piuparts/link.h"
#include "piuparts/walk/walk.h"
#include "sys/error.h"
#include "sys/worker_pool.h"

namespace piuparts {

// The reader threads, and the paths of the log files they are to read, in
// walk order.
using LogPaths = sys::WorkerPool<std::string>;

// The body of each reader thread: distils every path it takes until logPaths
// ends, logging each file that fails, and puts the records into linkSet.
void readLogs(LogPaths::Worker& logPaths, SharedLinkSet& linkSet);

// The walk's side of logPaths: paths are handed over a batch at a time, and
// at once while the readers run short of work.
class LogPathSender {
 public:
  LogPathSender(LogPaths& logPaths, size_t readers) : logPaths_(logPaths), readers_(readers) {}
  // Fails only when no reader runs and none can be started.
  [[nodiscard]] sys::Error send(std::string path);
  // Hands over what is left and ends the stream.
  [[nodiscard]] sys::Error close();

 private:
  // One lock and one wake-up for this many paths.
  static constexpr size_t kBatch = 32;
  LogPaths& logPaths_;
  const size_t readers_;
  std::vector<std::string> batch_;
};

// Called by the walk for every entry: stops the walk on err, and sends the
// path of every regular file whose path ends in ".log".
[[nodiscard]] sys::Error visitLogPath(std::string path, const FileInfo* info, const sys::Error& err,
                                      LogPathSender& logPaths);

// Walks logsDir with up to `parallel` readers, started as log files turn up,
// and puts the distinct links of all its log files into linkSet. Returns the
// walk's error, or that of starting the first reader; the readers have ended
// either way.
[[nodiscard]] sys::Error distillLogs(const std::string& logsDir, std::int64_t parallel,
                                     SharedLinkSet& linkSet);

// The whole run after the options are checked: distillLogs, then the links
// file at output. Returns the error that kept the links file from its place,
// if any. The links are left in `links`, for a caller about to end the
// process to leave unfreed: freeing an archive's takes longer than the rest
// of the exit.
[[nodiscard]] sys::Error run(const std::string& logsDir, std::int64_t parallel,
                             const std::string& output, LinkSets& links);

}  // namespace piuparts
