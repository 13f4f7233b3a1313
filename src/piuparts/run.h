#pragma once

#include <cstdint>
#include <string>

#include "piuparts/cli/options.h"
#include "piuparts/link.h"
#include "piuparts/output/links_file.h"
#include "piuparts/walk/walk.h"
#include "sys/channel.h"
#include "sys/error.h"
#include "sys/wait_group.h"

namespace piuparts {

// The body of each reader thread: distils every path it receives until
// logPaths ends, logging each file that fails, then lowers the reader count.
void readLogs(sys::Channel<std::string>& logPaths, sys::Channel<link>& links,
              sys::WaitGroup& readers);

// The body of the collector thread: gathers every record into linkSet until
// links ends, then sends true on done.
void collectLinks(sys::Channel<link>& links, LinkSet& linkSet, sys::Channel<bool>& done);

// Called by the walk for every entry: stops the walk on err, and sends the
// path of every regular file whose path ends in ".log" into logPaths.
sys::Error visitLogPath(std::string path, const FileInfo* info, const sys::Error& err,
                        sys::Channel<std::string>& logPaths);

// Walks logsDir with `parallel` readers and returns the distinct links of all
// its log files. Ends the process through fatal when the walk fails or a
// thread cannot be started.
LinkSet distillLogs(const std::string& logsDir, std::int64_t parallel);

// The whole run after the options are checked: distillLogs, then the links
// file at options.output. Returns only on success.
void run(const Options& options);

}  // namespace piuparts
