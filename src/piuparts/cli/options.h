#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace piuparts {

struct Options {
  std::string logs_dir;
  std::string output;
  std::int64_t parallel = 10;
};

// What parsing the command line decided.
struct CommandLine {
  Options options;
  // When set, the process prints `message` on standard error and ends with
  // `exitStatus` (0 after a request for help, 2 for a malformed command line).
  bool exit = false;
  int exitStatus = 0;
  std::string message;
};

// Parses the arguments that follow the program name. Options take one or two
// dashes and a value, either after "=" in the same argument or as the next
// argument; parsing stops at the first argument that is not an option, and
// after a "--", which is consumed. Of an option given twice the last value
// counts.
CommandLine parseCommandLine(std::string_view programName, std::span<const std::string_view> args);

// The usage text, every line ending in "\n".
std::string usageText(std::string_view programName);

}  // namespace piuparts
