// End to end: the built program over log trees, down to the bytes of the
// links file it leaves.

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using testutil::fatalMessage;
using testutil::listDir;
using testutil::modeOf;
using testutil::namesTempFile;
using testutil::readFile;
using testutil::RunResult;
using testutil::runTool;
using testutil::TempDir;
using testutil::writeFile;

// The runs only read this tree from the source directory. Their output goes to temporary
// directories.
const std::string kSampleTree = std::string(testutil::kSourceDir) + "/examples/logs";

// What examples/logs distills to. The vim log's piuparts field carries an
// epoch ("vim=2:9.0.1378-2"), which must not hide its link; the nano --remove
// line holds no clause; the xz-utils log is CRLF and repeats its block, which
// collapses; the .kpr file and master.log hold nothing.
const std::string kSampleText =
    "["
    R"({"binpackage":"fakeroot","from":"/usr/bin/faked","to":"/usr/bin/faked-sysv"},)"
    R"({"binpackage":"fakeroot","from":"/usr/bin/faked","to":"/usr/bin/faked-tcp"},)"
    R"({"binpackage":"fakeroot","from":"/usr/bin/fakeroot","to":"/usr/bin/fakeroot-sysv"},)"
    R"({"binpackage":"fakeroot","from":"/usr/bin/fakeroot","to":"/usr/bin/fakeroot-tcp"},)"
    R"({"binpackage":"fakeroot","from":"/usr/share/man/man1/fakeroot.1.gz",)"
    R"("to":"/usr/share/man/man1/fakeroot-sysv.1.gz"},)"
    R"({"binpackage":"fakeroot","from":"/usr/share/man/man1/fakeroot.1.gz",)"
    R"("to":"/usr/share/man/man1/fakeroot-tcp.1.gz"},)"
    R"({"binpackage":"nano","from":"/usr/bin/editor","to":"/bin/nano"},)"
    R"({"binpackage":"nano","from":"/usr/bin/pico","to":"/bin/nano"},)"
    R"({"binpackage":"nano","from":"/usr/share/man/fr/man1/editor.1.gz",)"
    R"("to":"/usr/share/man/fr/man1/nano.1.gz"},)"
    R"({"binpackage":"nano","from":"/usr/share/man/man1/editor.1.gz",)"
    R"("to":"/usr/share/man/man1/nano.1.gz"},)"
    R"({"binpackage":"nano","from":"/usr/share/man/man1/pico.1.gz",)"
    R"("to":"/usr/share/man/man1/nano.1.gz"},)"
    R"({"binpackage":"vim","from":"/usr/bin/vim","to":"/usr/bin/vim.basic"},)"
    R"({"binpackage":"xz-utils","from":"/usr/bin/lzcat","to":"/usr/bin/xzcat"},)"
    R"({"binpackage":"xz-utils","from":"/usr/bin/lzma","to":"/usr/bin/xz"},)"
    R"({"binpackage":"xz-utils","from":"/usr/bin/unlzma","to":"/usr/bin/unxz"},)"
    R"({"binpackage":"xz-utils","from":"/usr/share/man/man1/lzma.1.gz",)"
    R"("to":"/usr/share/man/man1/xz.1.gz"})"
    "]\n";

// The length is given because the text contains zero bytes. Without it the string would end at the
// first of them, after three bytes.
const std::string kGzipHeader("\x1f\x8b\x08\0\0\0\0\0\x02\xff", 10);

// Unless a test says otherwise, the tool runs with TMPDIR unset. The temporary file is then made
// in the output's own directory, whatever the environment of the test run.
RunResult distill(const std::string& logsDir, const std::string& output,
                  const std::vector<std::string>& extra = {},
                  const std::vector<std::string>& env = {"-TMPDIR"}) {
  std::vector<std::string> options = {"-logs_dir", logsDir, "-output", output};
  options.insert(options.end(), extra.begin(), extra.end());
  return runTool(options, env);
}

TEST(SampleTree, GivesTheExpectedLinksFile) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  // The number of readers changes the order in which records are found. The links file must not
  // show it.
  const Case cases[] = {
      {"default readers", {}},
      {"one reader", {"-parallel", "1"}},
      {"more readers than files", {"-parallel", "64"}},
  };
  // Set by the first case and compared with in every case, so the later ones are held to the
  // compressed bytes and not just to the text.
  std::optional<std::string> firstBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the listing below shows only what this run left.
    TempDir dir;
    const std::string output = dir / "links.json.gz";
    const RunResult r = distill(kSampleTree, output, c.extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::string bytes = readFile(output);
    EXPECT_EQ(bytes.substr(0, 10), kGzipHeader);
    EXPECT_EQ(testutil::gunzip(bytes), kSampleText);
    EXPECT_EQ(modeOf(output), 0644u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"links.json.gz"});
    // The same logs give the same file, byte for byte, however they were read.
    if (!firstBytes) firstBytes = bytes;
    // Compares inside EXPECT_TRUE so that a failure prints the message and not two blocks of
    // compressed bytes.
    EXPECT_TRUE(bytes == *firstBytes) << "the file differs from the first run's";
  }
}

TEST(SampleTree, EmptyTreeGivesAnEmptyList) {
  TempDir logs, dir;
  const std::string output = dir / "links.json.gz";
  // The old file differs from the expected one in content and in mode, so the checks below show
  // that both are replaced: 0600 is not carried over to the new file.
  writeFile(output, "previous", 0600);
  const RunResult r = distill(logs.path(), output);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string bytes = readFile(output);
  EXPECT_EQ(bytes.substr(0, 10), kGzipHeader);
  EXPECT_EQ(testutil::gunzip(bytes), "[]\n");
  EXPECT_EQ(modeOf(output), 0644u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"links.json.gz"});
}

// Both runs write to the same path from different trees, so the text tells which of them finished
// last. Either result is fine, a mixture or a cut-off file is not.
TEST(SampleTree, TwoRunsAtOnceLeaveOneCompleteFile) {
  TempDir other, dir;
  writeFile(other / "pass/sl_5.05-1.log",
            "  LOG-ALTERNATIVES: dpkg=sl: piuparts=sl=5.05-1: /usr/bin/update-alternatives "
            "--install /usr/games/sl sl /usr/games/sl-classic 10\n");
  const std::string otherText =
      R"([{"binpackage":"sl","from":"/usr/games/sl","to":"/usr/games/sl-classic"}])"
      "\n";
  const std::string output = dir / "links.json.gz";
  // How the two runs overlap differs from round to round, so the attempt is repeated. From the
  // second round on there is also an earlier file to replace.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each thread fills its own result, and both are read only after the joins, so no lock is
    // needed.
    RunResult first, second;
    std::thread a([&] { first = distill(kSampleTree, output); });
    std::thread b([&] { second = distill(other.path(), output); });
    a.join();
    b.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.err + second.err, "");
    const std::string text = testutil::gunzip(readFile(output));
    // Both runs report success even though one of them had its file replaced by the other's.
    EXPECT_TRUE(text == kSampleText || text == otherText) << text;
    EXPECT_EQ(modeOf(output), 0644u);
    // With a single entry left, neither run's temporary file has stayed behind.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"links.json.gz"});
  }
}

// How the run reports that writeAtomically failed, before the body (the
// temporary file cannot be made) and after it (the rename): one stamped line,
// the previous links file as it was, nothing left behind. The failures
// themselves are write_atomically_test's.
TEST(SampleTree, OutputThatCannotBeWrittenIsFatal) {
  TempDir dir;
  // Its path is empty if no second writable file system was found. The code below checks for that
  // before using it.
  const testutil::OtherFileSystemDir other(dir.path());
  const std::string missing = dir / "missing";
  const std::string output = dir / "links.json.gz";
  struct Case {
    const char* name;
    // The temporary file's name varies from run to run, so a case gives only the text before and
    // after it.
    std::string output;
    std::string tmpdir;         // empty: unset
    std::string before, after;  // the message around "quelvar-N"
  };
  // The first two cases fail when the temporary file is opened, in the output's directory or in
  // TMPDIR. The last two get as far as the rename, which can neither replace a directory with a
  // file nor cross file systems.
  const Case cases[] = {
      {"output directory missing", missing + "/links.json.gz", "", "open " + missing + "/",
       ": No such file or directory"},
      {"TMPDIR missing", output, missing, "open " + missing + "/", ": No such file or directory"},
      {"output an existing directory", dir / "adir", "", "rename " + dir.path() + "/",
       " " + (dir / "adir") + ": File exists"},
      {"TMPDIR on another file system", output, other.path(), "rename " + other.path() + "/",
       " " + output + ": " + std::strerror(EXDEV)},
  };
  // Gives the directory some content, so the checks below can tell that it was left alone and not
  // emptied or replaced.
  writeFile(dir / "adir/kept", "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One side is made a std::string so that the characters are compared and not two pointers.
    if (c.name == std::string("TMPDIR on another file system") && other.path().empty()) {
      std::cout << "skipped " << c.name << ": no second writable file system\n";
      continue;
    }
    // Mode 0640 differs from the 0644 of a links file the tool writes, so a replaced file would
    // show in its mode as well. The file is checked in all cases, also where the output is another
    // path.
    writeFile(output, "previous links", 0640);
    const RunResult r =
        distill(kSampleTree, c.output, {}, {c.tmpdir.empty() ? "-TMPDIR" : "TMPDIR=" + c.tmpdir});
    const std::string message = fatalMessage(r);
    EXPECT_TRUE(namesTempFile(message, c.before, c.after)) << message;
    EXPECT_EQ(readFile(output), "previous links");
    EXPECT_EQ(modeOf(output), 0640u);
    // Lists the whole directory, so a temporary file left there by a failed rename would show.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"adir", "links.json.gz"}));
    EXPECT_EQ(listDir(dir / "adir"), std::vector<std::string>{"kept"});
    EXPECT_EQ(readFile(dir / "adir/kept"), "kept");
    // In the case that uses it as TMPDIR, the temporary file was made here and must be gone after
    // the failed rename.
    if (!other.path().empty()) {
      EXPECT_EQ(listDir(other.path()), std::vector<std::string>{});
    }
  }
}

// Anything at -output but a file, a link or a directory ends the run before
// anything is written: a device stays a device, even /dev/null.
TEST(SampleTree, OutputOfAnotherKindIsFatalAndKept) {
  using testutil::SpecialFile;
  // The log tree is a good one, so the refusal can only come from what stands at the output path.
  for (const SpecialFile kind :
       {SpecialFile::kFifo, SpecialFile::kSocket, SpecialFile::kCharacterDevice}) {
    SCOPED_TRACE(testutil::describe(kind));
    TempDir dir;
    const std::string output = dir / "null.json.gz";
    // Some kinds cannot be made everywhere; a character device usually needs privileges. The
    // reason returned is printed and the kind skipped, not counted as a failure.
    if (const std::string why = testutil::makeSpecialFile(kind, output); !why.empty()) {
      std::cout << "skipped " << testutil::describe(kind) << ": " << why << "\n";
      continue;
    }
    const RunResult r = distill(kSampleTree, output, {}, {"-TMPDIR"});
    EXPECT_EQ(fatalMessage(r), "open " + output + ": not a regular file");
    // A rename onto the path would succeed and leave a regular file there, so the kind is checked
    // again after the run.
    EXPECT_TRUE(testutil::isSpecialFile(kind, output)) << "it was replaced";
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"null.json.gz"});
  }
}

}  // namespace
