#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "piuparts/link_set.h"
#include "piuparts/output/links_text.h"
#include "piuparts/walk/walk.h"
#include "sys/bounded_queue.h"
#include "sys/error.h"

namespace piuparts {

// The paths of the log files to read, in walk order, from the walk to the
// readers.
using LogPaths = sys::BoundedQueue<std::string>;

// The body of each reader thread: distils every path it takes until logPaths
// ends, logging each file that fails, and puts the records into linkSet.
void readLogs(LogPaths& logPaths, SharedLinkSet& linkSet);

// The walk's side of logPaths: paths are handed over a batch at a time, and
// at once while the readers run short of work.
class LogPathSender {
 public:
  LogPathSender(LogPaths& logPaths, size_t readers) : logPaths_(logPaths), readers_(readers) {}
  void send(std::string path);
  // Hands over what is left and ends the stream.
  void close();

 private:
  // One lock and one wake-up for this many paths.
  static constexpr size_t kBatch = 32;
  LogPaths& logPaths_;
  const size_t readers_;
  std::vector<std::string> batch_;
};

// Called by the walk for every entry: stops the walk on err, and sends the
// path of every regular file whose path ends in ".log".
sys::Error visitLogPath(std::string path, const FileInfo* info, const sys::Error& err,
                        LogPathSender& logPaths);

// A run's distinct links, and the links file's text made from them.
struct RunLinks {
  explicit RunLinks(std::int64_t readers) : text(set, static_cast<std::ptrdiff_t>(readers)) {}
  SharedLinkSet set;
  LinksText text;
};

// Walks logsDir with `parallel` readers and returns the distinct links of all
// its log files, with the links file's text, which the readers build once they
// have read every file. Ends the process through fatal when the walk fails or
// a thread cannot be started.
std::unique_ptr<RunLinks> distillLogs(const std::string& logsDir, std::int64_t parallel);

// The whole run after the options are checked: distillLogs, then the links
// file at output. Returns the error that kept the links file from its place,
// if any.
[[nodiscard]] sys::Error run(const std::string& logsDir, std::int64_t parallel,
                             const std::string& output);

}  // namespace piuparts
