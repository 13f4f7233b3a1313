// Files and directories the program may not read, search or write. Root
// ignores permission bits, so as root the program runs as user nobody.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using testutil::alternativesLine;
using testutil::linksText;
using testutil::namesTempFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::tempFilesIn;

// How a path stands in double quotes in a message, for names without valid
// multi-byte UTF-8 sequences.
std::string quotedPath(std::string_view path) {
  // Bytes 0x20 to 0x7E other than the quote and the backslash pass unchanged, seven control
  // characters get their letter escapes, and the rest become hex: 0x01 gives \x01, 0x7F gives \x7f
  // and 0xE9 gives \xe9.
  std::string q = "\"";
  for (const char c : path) {
    // Where char is signed, 0xE9 would be negative: it would pass the test for control bytes and
    // print as ffffffe9. The cast keeps b within 0 to 255.
    const auto b = static_cast<unsigned char>(c);
    const char* escape = nullptr;
    switch (b) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\a':
        escape = "\\a";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\v':
        escape = "\\v";
        break;
      default:
        break;
    }
    if (escape != nullptr) {
      q += escape;
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      q += hex;
    } else {
      q += c;
    }
  }
  return q + "\"";
}

// Checks that err is exactly these messages, in order, each stamped and ended
// by a newline; a message may hold a newline of its own.
void expectMessages(const std::string& err, const std::vector<std::string>& messages) {
  // The offset of the next message. Each takes 20 bytes of stamp, its text and a newline.
  // Comparing by length instead of splitting into lines is what allows a newline inside a message.
  size_t at = 0;
  for (const std::string& message : messages) {
    ASSERT_TRUE(testutil::hasTimestamp(std::string_view(err).substr(at)))
        << "at byte " << at << " of\n"
        << err;
    ASSERT_EQ(err.substr(at + 20, message.size() + 1), message + "\n");
    at += 20 + message.size() + 1;
  }
  // Whatever follows the last expected message must be empty, so one message too many fails as
  // well.
  EXPECT_EQ(err.substr(std::min(at, err.size())), "");
}

// Each test starts with a complete links file, made from the "old" tree, at output_ and its bytes
// in previous_. The tests then run the program as the unprivileged user on trees of their own, and
// a run that must fail is checked against those bytes.
class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unprivileged user has to pass through this directory to reach the logs and the output,
    // so others need search permission on it.
    ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);  // whatever the umask
    testutil::writeFile(work_ / "old/a.log", alternativesLine("old"));
    // This run is made as the test's own user, who then owns the file. Another user can still
    // replace it, because a rename needs write permission on the directory and not on the file it
    // replaces.
    ASSERT_EQ(
        testutil::runTool({"-logs_dir", work_ / "old", "-output", output_}, {"-TMPDIR"}).status, 0);
    previous_ = testutil::readFile(output_);
    // A run that only prints help shows whether the user can be switched and the binary reached. A
    // skip here keeps the test body from running.
    const RunResult probe = runAsUser({"-h"});
    if (probe.status != 0)
      GTEST_SKIP() << "cannot run the program as an unprivileged user: " << probe.err;
    // The question is put as the unprivileged user, since root would be told that it may write
    // whatever the mode bits say.
    if (testutil::runCommandUnprivileged({"/usr/bin/test", "-w", out_}).status != 0)
      GTEST_SKIP() << "the unprivileged user cannot reach " << out_;
  }

  RunResult runAsUser(const std::vector<std::string>& options,
                      const std::vector<std::string>& env = {"-TMPDIR"}) {
    std::vector<std::string> command{testutil::kBinary};
    command.insert(command.end(), options.begin(), options.end());
    return testutil::runCommandUnprivileged(command, env);
  }

  // A failed run: one stamped message, the previous links file untouched and
  // no temporary file left.
  void expectFatalKeepingPrevious(const RunResult& r, const std::string& expectedMessage,
                                  const std::string& output, const std::string& previous) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // This must hold before the stamp is cut off below: substr(20) throws on a text shorter than
    // 20 bytes.
    ASSERT_EQ(testutil::splitLines(r.err).size(), 1u) << r.err;
    ASSERT_TRUE(testutil::hasTimestamp(r.err)) << r.err;
    EXPECT_EQ(r.err.substr(20), expectedMessage + "\n");
    EXPECT_EQ(testutil::readFile(output), previous);
    // Cutting at the last slash gives the output's directory, so output must hold a slash. With
    // TMPDIR unset, that is where the temporary file would have been.
    EXPECT_EQ(tempFilesIn(output.substr(0, output.rfind('/'))), std::vector<std::string>{});
  }

  // Members are initialised in the order of declaration, and each of the next two paths is built
  // from the one before, so the order must stay.
  TempDir work_;
  const std::string out_ = work_ / "out";
  const std::string output_ = out_ + "/links.json.gz";
  std::string previous_;
};

TEST_F(Permissions, UnreadableLogFilesAreReportedAndSkipped) {
  const std::string logs = work_ / "logs";
  testutil::writeFile(logs + "/a.log", alternativesLine("a"));
  testutil::writeFile(logs + "/b.log", alternativesLine("b"), 0000);
  testutil::writeFile(logs + "/sub/c.log", alternativesLine("c"));
  // Mode 0200 lets the owner write but not read, so opening the log for reading fails just as with
  // 0000.
  testutil::writeFile(logs + "/sub/d.log", alternativesLine("d"), 0200);
  // Kept in byte order, "b.log" before "sub/d.log". That is both the order in which one reader
  // reports them and the order the sorted lines are compared in.
  const std::vector<std::string> messages = {
      "error processing \"" + logs + "/b.log\": open " + logs + "/b.log: Permission denied",
      "error processing \"" + logs + "/sub/d.log\": open " + logs + "/sub/d.log: Permission denied",
  };
  const struct {
    const char* name;
    const char* parallel;
    std::string tmpdir;
  } cases[] = {
      {"one reader", "1", "-TMPDIR"},
      // Readers report as they meet the files, in any order.
      {"three readers, TMPDIR beside the output", "3", "TMPDIR=" + out_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r =
        runAsUser({"-logs_dir", logs, "-output", output_, "-parallel", c.parallel}, {c.tmpdir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    if (std::string(c.parallel) == "1") {
      expectMessages(r.err, messages);
    } else {
      std::vector<std::string> lines = testutil::splitLines(r.err);
      for (std::string& line : lines) {
        EXPECT_TRUE(testutil::hasTimestamp(line)) << line;
        // The stamp goes before sorting, or the lines would be ordered by time rather than by
        // path.
        line.erase(0, 20);
      }
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines, messages);
    }
    EXPECT_EQ(testutil::gunzip(testutil::readFile(output_)), linksText({"a", "c"}));
    struct stat info;
    ASSERT_EQ(::stat(output_.c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the mode must be
    // 0644 exactly.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(tempFilesIn(out_), std::vector<std::string>{});
  }
}

TEST_F(Permissions, DirectoryThatCannotBeReadIsFatal) {
  struct Case {
    const char* name;
    const char* dir;  // relative to the tree; "" is the root itself
    mode_t mode;
  };
  // Listing a directory takes read permission. Mode 0333 grants everything else, which shows that
  // search permission alone does not help.
  const Case cases[] = {
      {"subdirectory, no permission at all", "sub", 0000},
      {"subdirectory, write and search only", "sub", 0333},
      {"root, no permission at all", "", 0000},
      {"root, write and search only", "", 0333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first letter of the case's name and the mode in decimal keep the trees apart: 0333 is
    // 219, so the cases use logs-s0, logs-s219, logs-r0 and logs-r219.
    const std::string logs = work_ / (std::string("logs-") + c.name[0] + std::to_string(c.mode));
    testutil::writeFile(logs + "/a.log", alternativesLine("a"));
    testutil::writeFile(logs + "/sub/b.log", alternativesLine("b"));
    const std::string dir = *c.dir ? logs + "/" + c.dir : logs;
    // The mode changes only once the tree is filled, because a test not run as root could not
    // create files in the closed directory.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const RunResult r = runAsUser({"-logs_dir", logs, "-output", output_});
    expectFatalKeepingPrevious(r, "open " + dir + ": Permission denied", output_, previous_);
  }
}

TEST_F(Permissions, DirectoryThatCannotBeSearchedIsFatalAtItsFirstEntry) {
  struct Case {
    const char* name;
    const char* dir;  // relative to the tree; "" is the root itself
    mode_t mode;
  };
  // With read but no search permission the names can be listed, but lstat on any of them is
  // refused. The run therefore fails at the first entry, not at opening the directory.
  const Case cases[] = {
      {"subdirectory, read only", "sub", 0444},
      {"subdirectory, read and write", "sub", 0644},
      {"root, read only", "", 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logs = work_ / (std::string("logs-") + c.name[0] + std::to_string(c.mode));
    testutil::writeFile(logs + "/a.log", alternativesLine("a"));
    testutil::writeFile(logs + "/sub/b.log", alternativesLine("b"));
    testutil::writeFile(logs + "/sub/B.txt", "upper case sorts first\n");
    const std::string dir = *c.dir ? logs + "/" + c.dir : logs;
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const RunResult r = runAsUser({"-logs_dir", logs, "-output", output_});
    // 'B' (0x42) sorts before 'b' (0x62), so B.txt comes first in sub although it is no log file.
    // In the root, a.log comes before sub.
    const std::string first = *c.dir ? "/B.txt" : "/a.log";
    expectFatalKeepingPrevious(r, "lstat " + dir + first + ": Permission denied", output_,
                               previous_);
  }
}

TEST_F(Permissions, EmptyDirectoryWithoutSearchPermissionIsHarmless) {
  const std::string logs = work_ / "logs";
  testutil::writeFile(logs + "/a.log", alternativesLine("a"));
  ASSERT_EQ(::mkdir((logs + "/empty").c_str(), 0444), 0);
  // The umask may have taken bits from the mode given to mkdir; chmod sets it exactly. The
  // directory can be listed, and with no entries there is nothing to lstat.
  ASSERT_EQ(::chmod((logs + "/empty").c_str(), 0444), 0);
  const RunResult r = runAsUser({"-logs_dir", logs, "-output", output_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::gunzip(testutil::readFile(output_)), linksText({"a"}));
}

TEST_F(Permissions, TemporaryFileCannotBeCreated) {
  const std::string logs = work_ / "logs";
  testutil::writeFile(logs + "/a.log", alternativesLine("a"));
  const std::string closed = work_ / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);

  {
    SCOPED_TRACE("output directory not writable");
    const std::string output = closed + "/links.json.gz";
    testutil::writeFile(output, previous_);
    const RunResult r = runAsUser({"-logs_dir", logs, "-output", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(testutil::hasTimestamp(r.err)) << r.err;
    // The start is capped at the length of the text, so a short or empty error output fails the
    // expectation instead of making substr throw.
    EXPECT_TRUE(namesTempFile(r.err.substr(std::min<size_t>(20, r.err.size())),
                              "open " + closed + "/", ": Permission denied\n"))
        << r.err;
    EXPECT_EQ(testutil::readFile(output), previous_);
  }
  {
    SCOPED_TRACE("TMPDIR not writable");
    // The output directory is writable here, so the refusal shows that TMPDIR, when set, decides
    // where the temporary file is made.
    const RunResult r = runAsUser({"-logs_dir", logs, "-output", output_}, {"TMPDIR=" + closed});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(testutil::hasTimestamp(r.err)) << r.err;
    EXPECT_TRUE(namesTempFile(r.err.substr(std::min<size_t>(20, r.err.size())),
                              "open " + closed + "/", ": Permission denied\n"))
        << r.err;
    EXPECT_EQ(testutil::readFile(output_), previous_);
    EXPECT_EQ(tempFilesIn(out_), std::vector<std::string>{});
  }
}

TEST_F(Permissions, StickyDirectoryKeepsAnotherUsersLinksFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a links file owned by another user";
  const std::string logs = work_ / "logs";
  testutil::writeFile(logs + "/a.log", alternativesLine("a"));
  const std::string shared = work_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // In a sticky directory anyone may create files, but only the owner of a file or of the
  // directory, or a privileged user, may rename over or remove it. The run can thus make its
  // temporary file but not replace root's links file.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string output = shared + "/links.json.gz";
  testutil::writeFile(output, previous_);  // owned by root

  const RunResult r = runAsUser({"-logs_dir", logs, "-output", output});
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(testutil::hasTimestamp(r.err)) << r.err;
  // The temporary file was written in full; only the rename is refused.
  EXPECT_TRUE(namesTempFile(r.err.substr(20), "rename " + shared + "/",
                            " " + output + ": Operation not permitted\n"))
      << r.err;
  EXPECT_EQ(testutil::readFile(output), previous_);
  EXPECT_EQ(tempFilesIn(shared), std::vector<std::string>{});
}

// Every byte but "/" and NUL in unreadable names: each error quotes its path.
TEST_F(Permissions, UnreadableFilesWithEveryByteInTheirNames) {
  const std::string logs = work_ / "logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  std::vector<std::string> names;
  for (int b = 1; b < 256; ++b) {
    if (b != '/') names.push_back("x" + std::string(1, static_cast<char>(b)) + ".log");
  }
  std::string low, high, longest;
  // Rising byte order leaves no valid multi-byte UTF-8 sequence in these names, as a lead byte is
  // never followed by a lower continuation byte. quotedPath depends on that.
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    (b < 0x80 ? low : high) += static_cast<char>(b);
    if (b >= 4) longest += static_cast<char>(b);
  }
  names.push_back(low + ".log");
  names.push_back(high + ".log");
  names.push_back(longest + ".log");
  // Bytes 4 to 255 are 252, less the slash 251, and ".log" makes 255. Starting at 4 is what makes
  // the name fit.
  ASSERT_EQ(names.back().size(), 255u);  // NAME_MAX
  for (const std::string& name : names)
    testutil::writeFile(logs + "/" + name, alternativesLine("p"), 0000);
  testutil::writeFile(logs + "/readable.log", alternativesLine("readable"));

  const RunResult r = runAsUser({"-logs_dir", logs, "-output", output_, "-parallel", "1"});
  EXPECT_EQ(r.status, 0);
  // std::string compares chars as unsigned, so bytes from 0x80 up sort after ASCII.
  std::sort(names.begin(), names.end());  // one reader: in the walk's byte order
  std::vector<std::string> messages;
  for (const std::string& name : names) {
    const std::string path = logs + "/" + name;
    // The path stands twice, first escaped and then raw. For the name holding a newline, the
    // second copy breaks the line, which is why the check goes by bytes.
    messages.push_back("error processing " + quotedPath(path) + ": open " + path +
                       ": Permission denied");
  }
  expectMessages(r.err, messages);
  EXPECT_EQ(testutil::gunzip(testutil::readFile(output_)), linksText({"readable"}));
}

}  // namespace
