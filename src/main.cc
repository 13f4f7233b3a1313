#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "atomically/pending_temp_file.h"
#include "piuparts/cli/options.h"
#include "piuparts/diagnostics/log.h"
#include "piuparts/diagnostics/out_of_memory.h"
#include "piuparts/distill/distill_line.h"
#include "piuparts/link.h"
#include "piuparts/run.h"
#include "sys/fd.h"

int main(int argc, char** argv) {
  // A file-size or processor-time limit would otherwise kill the run midway
  // and leave its temporary file: ignored, the write fails with EFBIG and
  // takes the usual way out, and processor time is no cause to stop.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGXCPU, SIG_IGN);
  // Large blocks (the listings of large directories, the link set's tables)
  // go back to the system when freed, whichever thread frees them. By
  // default a freed large block raises the size from which blocks are
  // mapped, and later ones of that size stay in a thread's heap once freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A standard error whose reader has gone (a pipe to a collector that
  // died) is no cause to stop either: the logger ignores the failed write.
  ::signal(SIGPIPE, SIG_IGN);
  // systemctl stop, a unit's time-out, timeout(1) and Ctrl-C end the run
  // without leaving the temporary file, and still by their signal.
  atomically::removePendingTempFileOnStop();
  piuparts::endRunWhenOutOfMemory();

  piuparts::compilePatterns();

  const std::string_view programName =
      argc > 0 && argv[0] != nullptr ? argv[0] : "distill-alternatives";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);

  const piuparts::CommandLine commandLine = piuparts::parseCommandLine(programName, args);
  if (commandLine.exit) {
    static_cast<void>(
        sys::writeAll(STDERR_FILENO, commandLine.message.data(), commandLine.message.size()));
    return commandLine.exitStatus;
  }
  const piuparts::Options& options = commandLine.options;
  if (options.output.empty()) piuparts::fatal("-output must be specified");
  if (options.logs_dir.empty()) piuparts::fatal("-logs_dir must be specified");
  // Without a reader the first log file would wait forever.
  if (options.parallel < 1) piuparts::fatal("-parallel must be at least 1");

  piuparts::LinkSets links;
  if (sys::Error error = piuparts::run(options.logs_dir, options.parallel, options.output, links)) {
    piuparts::fatal(error.text());
  }
  // The links file is in place: ending now, without freeing the links, ends
  // the run when its work is done rather than a moment later.
  ::_exit(0);
}
