/*
 * Runs the program: patterns are compiled first, then the command line is parsed and checked, and
 * only then does run start on the log files. A malformed command line returns status 2, while a
 * missing or out-of-range option or a failed run ends in fatal with status 1.
 */
#include "piuparts/cli/program.h"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "piuparts/cli/options.h"
#include "piuparts/diagnostics/log.h"
#include "piuparts/distill/distill_line.h"
#include "piuparts/run.h"
#include "sys/fd.h"

namespace piuparts {

int runProgram(int argc, char** argv) {
  compilePatterns();

  // argc may be 0, and then argv[0] is null.
  const std::string_view programName =
      argc > 0 && argv[0] != nullptr ? argv[0] : "distill-alternatives";
  // These views point into argv's strings and copy nothing.
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);

  const CommandLine commandLine = parseCommandLine(programName, args);
  if (commandLine.exit) {
    static_cast<void>(
        sys::writeAll(STDERR_FILENO, commandLine.message.data(), commandLine.message.size()));
    return commandLine.exitStatus;
  }
  const Options& options = commandLine.options;
  if (options.output.empty()) fatal("-output must be specified");
  if (options.logs_dir.empty()) fatal("-logs_dir must be specified");
  // Without a reader the first log file would wait forever.
  if (options.parallel < 1) fatal("-parallel must be at least 1");

  if (sys::Error error = run(options.logs_dir, options.parallel, options.output)) {
    fatal(error.text());
  }
  return 0;
}

}  // namespace piuparts
