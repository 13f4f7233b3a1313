#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at
// the end of the test, kept when the test failed so it can be looked at.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes content to path, creating missing parent directories.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string readFile(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);
// Removes a tree, never following symbolic links. Ignores errors.
void removeTree(const std::string& path);

// Decompresses a gzip member; fails the test on a malformed one.
std::string gunzip(std::string_view compressed);

// What a run of a program left behind.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the program with args (args[0] is its name as invoked), with extra
// environment entries ("NAME=value"; "NAME=" sets it empty, "-NAME" unsets it).
// Standard input is /dev/null.
RunResult runCommand(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// runCommand with the built distill-alternatives, named as invoked by argv0.
RunResult runTool(const std::vector<std::string>& options, const std::vector<std::string>& env = {},
                  const std::string& argv0 = "distill-alternatives");

// The lines of s, each without its "\n".
std::vector<std::string> splitLines(std::string_view s);

// Whether s is "YYYY/MM/DD HH:MM:SS " followed by anything.
bool hasTimestamp(std::string_view line);

// The built program, and the source tree.
inline const char* const kBinary = DISTILL_BINARY;
inline const char* const kSourceDir = DISTILL_SOURCE_DIR;

}  // namespace testutil
