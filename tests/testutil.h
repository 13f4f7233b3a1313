#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "piuparts/link.h"

namespace piuparts {

// How a failed expectation shows a link: {"pkg", "from", "to"}.
void PrintTo(const link& l, std::ostream* os);

}  // namespace piuparts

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

// Lowers the soft limit on open descriptors (to at most the hard one) for
// as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Takes every free descriptor, and gives `giveBack` of them back `after` that
// long, as another holder gives back a descriptor it needed for a moment; the
// rest go back at the end. Its thread starts and ends while descriptors are
// free: the sanitizers' runtime checks a thread's type, as it starts and
// ends, through a pipe.
class DescriptorHog {
 public:
  static constexpr size_t kAll = ~size_t{0};
  // Returns once every free descriptor is taken.
  DescriptorHog(size_t giveBack, std::chrono::milliseconds after);
  ~DescriptorHog();
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;

  size_t taken() const { return taken_; }
  // Why taking one more failed: EMFILE once none was left.
  int errnum() const { return errnum_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> held_;
  size_t taken_ = 0;
  int errnum_ = 0;
  bool full_ = false;
  bool ending_ = false;
  std::thread thread_;
};

// Writes content to path, creating missing parent directories.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string readFile(const std::string& path);
// What fd reads up to its end (or a read error), for a pipe's other end.
std::string readAll(int fd);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);
// The threads of this process.
size_t threadCount();
// Starts and ends a thread, so that a sanitizer's runtime has started the
// thread of its own it starts with a process's first, before threads are
// counted. Where no thread may start, none does.
void startRuntimeThreads();
// Removes a tree, never following symbolic links. Ignores errors.
void removeTree(const std::string& path);
// Makes a symbolic link at path to target; fails the test when it cannot,
// and says whether it could.
bool makeSymlink(const std::string& target, const std::string& path);

// The kinds of file that are neither regular files, directories nor links.
enum class SpecialFile { kFifo, kSocket, kCharacterDevice };
// Its name in messages.
const char* describe(SpecialFile kind);
// Makes one at path: a FIFO, a bound Unix socket, or a node of /dev/null's
// device (only root may). Returns why it cannot, or empty.
std::string makeSpecialFile(SpecialFile kind, const std::string& path);
// Whether path, not followed, is a file of that kind.
bool isSpecialFile(SpecialFile kind, const std::string& path);

// A fresh directory on a file system other than the one holding `than`,
// removed with everything in it at the end; path() is empty when the machine
// has no second writable one.
class OtherFileSystemDir {
 public:
  explicit OtherFileSystemDir(const std::string& than);
  ~OtherFileSystemDir();
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Bytes as "\xNN" each, for messages about strings that need not be text.
std::string hex(std::string_view s);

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

// The one diagnostic of a failed run (status 1, nothing on standard output,
// one stamped line), without its stamp; a run that is not such a failure
// fails the test.
std::string fatalMessage(const RunResult& r);

// Runs command (command[0] is the program's path) as user and group nobody
// with no supplementary groups, through /usr/bin/setpriv.
RunResult runCommandAsNobody(std::vector<std::string> command,
                             const std::vector<std::string>& env = {});

// As runCommandAsNobody when we are root, for whom permission bits mean
// nothing; as ourselves otherwise.
RunResult runCommandUnprivileged(const std::vector<std::string>& command,
                                 const std::vector<std::string>& env = {});

// "setpriv" and the options that make it run a command as user and group id,
// with no supplementary groups.
std::vector<std::string> setprivAs(uid_t id);

// argv and envp for starting the built program by hand (fork and execve, or
// posix_spawn): named distill-alternatives, given options, in this
// process's environment without TMPDIR.
class ToolExec {
 public:
  explicit ToolExec(const std::vector<std::string>& options);
  // The vectors point into args_.
  ToolExec(const ToolExec&) = delete;
  ToolExec& operator=(const ToolExec&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_, envp_;
};

// The link of pkg from /usr/bin/pkg to /usr/lib/pkg/bin.
piuparts::link linkOf(const std::string& pkg);

// The sets a run returns as one, failing the test if a record is in two.
piuparts::LinkSet merged(const piuparts::LinkSets& sets);

// One alternatives line as the log-alternatives wrapper writes it into a log.
std::string alternativesLine(const std::string& pkg, const std::string& from,
                             const std::string& to);
std::string alternativesLine(const piuparts::link& l);
// The same for linkOf(pkg).
std::string alternativesLine(const std::string& pkg);

// One record of a links file, as the program writes it.
std::string linkJson(const std::string& pkg, const std::string& from, const std::string& to);
// The links file text of linkOf each package, in package order whatever the
// order given.
std::string linksText(std::vector<std::string> pkgs);

// The records of a links file; fails the test unless the text has the shape
// of one: a JSON array of {binpackage, from, to} string objects, by package.
std::vector<piuparts::link> parseLinks(const std::string& text);

// The names in dir that start with "quelvar-", sorted.
std::vector<std::string> tempFilesIn(const std::string& dir);
// The same as full paths.
std::vector<std::string> tempFilePaths(const std::string& dir);

// Whether text is before + "quelvar-N" + after, N an unsigned 32-bit number
// without leading zeros: a temporary file's path, or a message naming one.
bool namesTempFile(std::string_view text, std::string_view before, std::string_view after = {});

// The permission bits of path, not following a symbolic link; fails the test
// when there is nothing there.
mode_t modeOf(const std::string& path);

// size bytes from a Mersenne Twister seeded with seed.
std::string randomBytes(size_t size, unsigned seed);

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sets the umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The usage text of the program invoked as ./x/da, written out rather than
// built from usageText so that a fault there shows.
inline constexpr std::string_view kUsageOfXDa =
    "Usage of ./x/da:\n"
    "  -logs_dir string\n"
    "    \tDirectory containing piuparts logfiles\n"
    "  -output string\n"
    "    \tPath to write the (gzip-compressed, json-encoded) distilled links file to\n"
    "  -parallel int\n"
    "    \tNumber of logfiles to read in parallel (default 10)\n";

// What the parser of ./x/da writes for a bad command line.
std::string parserFailure(std::string_view message);

// Sanitized builds run slower and take more memory: the heavy tests do less.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The built program, and the source tree.
inline const char* const kBinary = DISTILL_BINARY;
inline const char* const kSourceDir = DISTILL_SOURCE_DIR;

}  // namespace testutil
