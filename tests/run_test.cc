/*
 * Builds log trees in temporary directories, runs the tool on them and compares its exit status,
 * its output streams and the decompressed links file with what the tree should give. For these
 * runs distill() gathers everything into an Outcome, and expectedText() renders the expected
 * records independently of the tool. The later tests call the parts of a run directly:
 * visitLogPath() feeds a LogPathSender, reader threads take the paths from LogPaths, and
 * readLogs() puts records into a SharedLinkSet. What reader threads write is looked at only after
 * they are joined, or through a future.
 */
#include "piuparts/run.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sys/scope_exit.h"
#include "testutil.h"

namespace {

using piuparts::link;
using testutil::alternativesLine;
using testutil::linkOf;
using testutil::makeSymlink;

// Puts the record lines between two lines that hold no link, so a record is neither the first nor
// the last line of its log. Expected texts count only the links passed in.
std::string logWith(const std::vector<link>& links) {
  std::string text = "0m0.0s INFO: piuparts version 1.1.7 starting up.\n";
  for (const link& l : links)
    text += alternativesLine(l);
  return text + "0m39.5s INFO: PASS: All tests.\n";
}

// The links file's text for records whose packages all differ, so that their
// order is that of the packages alone.
std::string expectedText(std::vector<link> links) {
  // Comparing packages alone leaves links of one package in an unspecified order, because
  // std::sort is not stable. A tree where a package has several links needs its text written out,
  // as the "equal" tree below does.
  std::sort(links.begin(), links.end(), [](const link& a, const link& b) { return a.Pkg < b.Pkg; });
  // No links at all give "[" followed by "]\n", which is also the text expected of a tree without
  // log files.
  std::string text = "[";
  for (size_t i = 0; i < links.size(); ++i) {
    if (i > 0) text += ",";
    text += testutil::linkJson(links[i].Pkg, links[i].From, links[i].To);
  }
  return text + "]\n";
}

// What one run left behind. The links text stays empty if the run failed or no output exists,
// which differs from the "[]\n" of a successful run that found nothing.
struct Outcome {
  testutil::RunResult result;
  bool wroteOutput = false;
  std::string links;  // the decompressed links file
};

// Runs the tool with the two options each test needs, then any extra ones, and looks at the output
// path only once the tool has ended.
Outcome distill(const std::string& logsDir, const std::string& output,
                const std::vector<std::string>& extra = {}) {
  std::vector<std::string> options = {"-logs_dir", logsDir, "-output", output};
  options.insert(options.end(), extra.begin(), extra.end());
  Outcome run;
  run.result = testutil::runTool(options);
  // This tests only that something exists at the path. A file from before the run counts too, so a
  // caller that relies on wroteOutput must start without one.
  run.wroteOutput = ::access(output.c_str(), F_OK) == 0;
  // After a failed run the path may still hold a test's "previous" text, which is not gzip data,
  // so only a successful run's file is decompressed.
  if (run.wroteOutput && run.result.status == 0)
    run.links = testutil::gunzip(testutil::readFile(output));
  return run;
}

// Uses EXPECT rather than ASSERT, so one failure still shows the other values, and the calling
// test goes on to compare the links.
void expectQuietSuccess(const Outcome& run) {
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.wroteOutput);
}

// ---------------------------------------------------------------------------
// Which files are read.

TEST(RunSelection, OnlyRegularFilesWhosePathEndsInDotLog) {
  testutil::TempDir tmp;
  const std::string logs = tmp / "logs";
  // Each file holds a record named after its own case, so a file read by mistake shows up by name
  // in the comparison at the end.
  testutil::writeFile(logs + "/.log", logWith({linkOf("whole-name")}));
  testutil::writeFile(logs + "/pass/pkg_1.0-1.log", logWith({linkOf("nested")}));
  testutil::writeFile(logs + "/x.LOG", logWith({linkOf("upper-case")}));
  testutil::writeFile(logs + "/x.logx", logWith({linkOf("after-log")}));
  testutil::writeFile(logs + "/x.log.gz", logWith({linkOf("compressed")}));
  testutil::writeFile(logs + "/xlog", logWith({linkOf("no-dot")}));
  testutil::writeFile(logs + "/notes.txt", logWith({linkOf("text")}));
  // A directory named like a log is walked into, not read.
  testutil::writeFile(logs + "/d.log/inner.log", logWith({linkOf("inside-d-log")}));
  testutil::writeFile(logs + "/d.log/inner.txt", logWith({linkOf("inside-d-txt")}));
  // This log is a proper one but lies outside the root. Only the three symbolic links below lead
  // to it, so "through-link" in the result means that one of them was followed.
  testutil::writeFile(tmp / "outside/target.log", logWith({linkOf("through-link")}));
  makeSymlink(tmp / "outside/target.log", logs + "/link.log");
  makeSymlink(tmp / "outside", logs + "/outside.log");
  makeSymlink(tmp / "outside", logs + "/outside");
  // Nothing writes to this FIFO, so a plain open for reading would block and hang the test instead
  // of giving a wrong record.
  ASSERT_EQ(::mkfifo((logs + "/fifo.log").c_str(), 0644), 0);

  const Outcome run = distill(logs, tmp / "links.json.gz");
  expectQuietSuccess(run);
  EXPECT_EQ(run.links,
            expectedText({linkOf("whole-name"), linkOf("nested"), linkOf("inside-d-log")}));
}

// What the walk finds from the root is what the links file holds, and a root
// the walk refuses ends the run with the previous file kept.
TEST(RunSelection, WhatTheRootNames) {
  testutil::TempDir tmp;
  const link one = linkOf("one");
  const link two = linkOf("two");
  testutil::writeFile(tmp / "dir/a.log", logWith({one}));
  testutil::writeFile(tmp / "dir/sub/b.log", logWith({two}));
  // Holds the records of both files under dir, so the single-file root and the directory roots can
  // expect the same text.
  testutil::writeFile(tmp / "single.log", logWith({one, two}));
  ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0755), 0);
  testutil::writeFile(tmp / "nologs/readme.txt", logWith({one}));
  testutil::writeFile(tmp / "nologs/x.LOG", logWith({one}));
  testutil::writeFile(tmp / "other.txt", logWith({one}));
  makeSymlink(tmp / "dir", tmp / "dirlink");
  makeSymlink(tmp / "dir/a.log", tmp / "filelink.log");
  makeSymlink(tmp / "missing", tmp / "dangling");
  // link/../b: the kernel lists real/b, the walk examines b/x.log, a link.
  const link real = linkOf("real");
  testutil::writeFile(tmp / "real/b/x.log", logWith({real}));
  // Gives "link" a target one level down: the kernel resolves link/.. to real, while shortening
  // the path as text gives tmp itself. The cases with a link before ".." depend on these two
  // readings being different.
  ASSERT_EQ(::mkdir((tmp / "real/sub").c_str(), 0755), 0);
  makeSymlink("real/sub", tmp / "link");
  // The record "secret" could appear only if the walk followed b/x.log. It is a symbolic link and
  // is skipped, so the root link/../b gives "[]\n" although real/b, the directory listed, holds a
  // regular x.log.
  testutil::writeFile(tmp / "secret/x.log", logWith({linkOf("secret")}));
  ASSERT_EQ(::mkdir((tmp / "b").c_str(), 0755), 0);
  makeSymlink("../secret/x.log", tmp / "b/x.log");
  // There is no "gone" directly under tmp. Listing link/../gone finds x.log in real/gone, but the
  // walk then examines tmp/gone/x.log, which does not exist, and the run ends with ENOENT.
  testutil::writeFile(tmp / "real/gone/x.log", logWith({linkOf("gone")}));
  const link leading = linkOf("c");
  testutil::writeFile(tmp / "c/x.log", logWith({leading}));
  ASSERT_EQ(::mkdir((tmp / "out").c_str(), 0755), 0);
  const std::string output = tmp / "out/links.json.gz";

  // An empty links text can mark failure without clashing with an empty result, whose text is
  // "[]\n" and so not empty.
  const struct {
    const char* name;
    std::string root;
    std::string links;  // empty: the run fails
    std::string message = "";
  } cases[] = {
      {"a directory", tmp / "dir", expectedText({one, two})},
      {"a directory with a trailing slash", tmp / "dir/", expectedText({one, two})},
      {"a directory through ./ and ..", tmp / "dir/sub/.././", expectedText({one, two})},
      {"a regular .log file", tmp / "single.log", expectedText({one, two})},
      {"a symbolic link to a directory", tmp / "dirlink", expectedText({one, two})},
      // A trailing "/" has the system follow the link.
      {"a symbolic link to a directory, with a trailing slash", tmp / "dirlink/",
       expectedText({one, two})},
      {"an empty directory", tmp / "empty", "[]\n"},
      {"a tree without log files", tmp / "nologs", "[]\n"},
      {"a link before \"..\"", tmp / "link/../b", "[]\n"},
      {"\"..\" after a directory", tmp / "real/sub/../b", expectedText({real})},
      {"\"..\" leading", "../c", expectedText({leading})},
      {"a link before \"..\", its target gone", tmp / "link/../gone", "",
       "lstat " + tmp / "gone/x.log: " + std::strerror(ENOENT)},
      {"a dangling symbolic link", tmp / "dangling", "",
       "stat " + tmp / "dangling: " + std::strerror(ENOENT)},
      {"a symbolic link to a .log file", tmp / "filelink.log", "",
       "open " + tmp / "filelink.log: " + std::strerror(ENOTDIR)},
      {"a regular file not named .log", tmp / "other.txt", "",
       "open " + tmp / "other.txt: " + std::strerror(ENOTDIR)},
      {"a character device", "/dev/null", "",
       "open /dev/null: " + std::string(std::strerror(ENOTDIR))},
  };
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // The working directory belongs to the whole process, so it must be put back even when an ASSERT
  // returns early. Being declared after tmp, this guard is destroyed first, and the process has
  // left tmp/out before tmp's destructor runs.
  sys::ScopeExit restore([&saved] { EXPECT_EQ(::chdir(saved), 0); });
  ASSERT_EQ(::chdir((tmp / "out").c_str()), 0);  // for the leading ".."
  // A root that is neither a directory nor a regular .log file is opened as a directory, which is
  // where the ENOTDIR messages come from. That includes filelink.log, whose name ends in .log but
  // which is a link to a file.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.root);
    // Written anew for each case, since a successful one replaces it. The text is not gzip data,
    // so a run that succeeded without replacing the file would fail the comparison below.
    testutil::writeFile(output, "previous");
    const testutil::RunResult r = testutil::runTool({"-logs_dir", c.root, "-output", output});
    EXPECT_EQ(r.out, "");
    if (c.links.empty()) {
      EXPECT_EQ(testutil::fatalMessage(r), c.message);
      EXPECT_EQ(testutil::readFile(output), "previous");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(testutil::gunzip(testutil::readFile(output)), c.links);
    }
    // Checked after success and failure alike: no temporary file may stay next to the output.
    EXPECT_EQ(testutil::listDir(tmp / "out"), std::vector<std::string>{"links.json.gz"});
  }
}

TEST(RunSelection, MissingRootIsFatalAndWritesNothing) {
  testutil::TempDir tmp;
  const std::string missing = tmp / "missing";
  const std::string output = tmp / "links.json.gz";

  const Outcome run = distill(missing, output);
  EXPECT_EQ(testutil::fatalMessage(run.result), "lstat " + missing + ": " + std::strerror(ENOENT));
  EXPECT_FALSE(run.wroteOutput);
  // An empty listing rules out a leftover temporary file as well as a links file.
  EXPECT_EQ(testutil::listDir(tmp.path()), std::vector<std::string>{});

  // A links file already in place stays as it was, its mode too.
  testutil::writeFile(output, "previous", 0600);
  // wroteOutput would be true here because of the file already in place, so the content and the
  // mode are compared instead.
  const Outcome again = distill(missing, output);
  EXPECT_EQ(again.result.status, 1);
  EXPECT_EQ(testutil::readFile(output), "previous");
  EXPECT_EQ(testutil::modeOf(output), 0600u);
  EXPECT_EQ(testutil::listDir(tmp.path()), std::vector<std::string>{"links.json.gz"});
}

TEST(RunFailures, OverLongLineKeepsTheRecordsBeforeIt) {
  testutil::TempDir tmp;
  const std::string logs = tmp / "logs";
  const link before = linkOf("before");
  const link after = linkOf("after");
  const link other = linkOf("other");
  // The filler is 5 * 1024 * 1024 = 5242880 bytes, one more than the 5242879 the message allows.
  // logWith() is not used, since its opening line would make the long line the third instead of
  // the second.
  testutil::writeFile(logs + "/big.log", alternativesLine(before) +
                                             std::string(size_t{5} * 1024 * 1024, 'x') + "\n" +
                                             alternativesLine(after));
  testutil::writeFile(logs + "/other.log", logWith({other}));

  const Outcome run = distill(logs, tmp / "links.json.gz");
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  const std::vector<std::string> lines = testutil::splitLines(run.result.err);
  ASSERT_EQ(lines.size(), 1u) << run.result.err;
  ASSERT_TRUE(testutil::hasTimestamp(lines[0])) << lines[0];
  const std::string path = logs + "/big.log";
  // Cuts off the stamp that was just checked, 20 characters with its space, so that the rest can
  // be compared as a whole.
  const std::string message = lines[0].substr(20);
  EXPECT_EQ(message, "error processing \"" + path + "\": read " + path +
                         ": line 2 is too long (more than 5242879 bytes)");
  // The record after the long line is missing because reading of that file stops there. The other
  // file is unaffected, and the run still ends with status 0.
  EXPECT_EQ(run.links, expectedText({before, other}));
}

// ---------------------------------------------------------------------------
// Readers, files and records.

// Whatever the number of readers, every record of every file is there once.
TEST(RunReaders, TheSameLinksWhateverTheNumberOfReaders) {
  testutil::TempDir tmp;
  struct Tree {
    const char* name;
    std::string root;  // under tmp
    std::string links;
  };
  std::vector<Tree> trees;

  testutil::writeFile(tmp / "two/a.log", logWith({linkOf("a")}));
  testutil::writeFile(tmp / "two/b.log", logWith({linkOf("b")}));
  trees.push_back({"two files", "two", expectedText({linkOf("a"), linkOf("b")})});

  std::vector<link> many;
  // Spreads the files so that directory order is not package order: d0 holds pkg1000 and pkg1007,
  // d1 holds pkg1001 and pkg1008. A result left in the order of the walk would not match.
  for (int i = 0; i < 200; ++i) {
    const link l = linkOf("pkg" + std::to_string(1000 + i));
    testutil::writeFile(tmp / "many/d" + std::to_string(i % 7) + "/" + l.Pkg + ".log",
                        logWith({l}));
    many.push_back(l);
  }
  trees.push_back({"200 files in 7 directories", "many", expectedText(many)});

  // This record is written five times: twice in a.log, once in b.log and twice in sub/c.log. It
  // must come out once.
  const link shared = linkOf("shared");
  // The same link again and again, in one file and across files.
  testutil::writeFile(tmp / "equal/a.log", logWith({shared, shared}));
  testutil::writeFile(tmp / "equal/b.log", logWith({shared}));
  testutil::writeFile(tmp / "equal/sub/c.log", logWith({shared}) + logWith({shared}));
  // Records that differ in one field only are distinct.
  testutil::writeFile(tmp / "equal/d.log", logWith({{"zother", shared.From, shared.To}}));
  testutil::writeFile(tmp / "equal/e.log", logWith({{"zsame-to", "/usr/bin/x", "/t"},
                                                    {"zsame-to", "/usr/bin/y", "/t"}}));
  testutil::writeFile(tmp / "equal/f.log", logWith({{"zsame-from", "/usr/bin/x", "/t1"},
                                                    {"zsame-from", "/usr/bin/x", "/t2"}}));
  // Written out by hand because zsame-from and zsame-to each have two links, which expectedText()
  // cannot order. The order is by package, then from, then to.
  trees.push_back(
      {"equal records collapse, others stay", "equal",
       "[{\"binpackage\":\"shared\",\"from\":\"/usr/bin/shared\",\"to\":\"/usr/lib/shared/"
       "bin\"},"
       "{\"binpackage\":\"zother\",\"from\":\"/usr/bin/shared\",\"to\":\"/usr/lib/shared/"
       "bin\"},"
       "{\"binpackage\":\"zsame-from\",\"from\":\"/usr/bin/x\",\"to\":\"/t1\"},"
       "{\"binpackage\":\"zsame-from\",\"from\":\"/usr/bin/x\",\"to\":\"/t2\"},"
       "{\"binpackage\":\"zsame-to\",\"from\":\"/usr/bin/x\",\"to\":\"/t\"},"
       "{\"binpackage\":\"zsame-to\",\"from\":\"/usr/bin/y\",\"to\":\"/t\"}]\n"});

  // Gives each pair of file and record its own package, as r stays below 100. File 59, record 24
  // is p15924.
  auto record = [](int file, int r) {
    return linkOf("p" + std::to_string(10000 + file * 100 + r));
  };
  // Holds each record once, without the repeats added to the files. The 60 files carry 60 * 25 +
  // 59 = 1559 record lines, of which 1500 distinct ones must remain.
  std::vector<link> neighbours;
  for (int f = 0; f < 60; ++f) {
    std::vector<link> inFile;
    for (int r = 0; r < 25; ++r) {
      inFile.push_back(record(f, r));
      neighbours.push_back(record(f, r));
    }
    // Every file also repeats a record of its neighbour's.
    if (f > 0) inFile.push_back(record(f - 1, 7));
    testutil::writeFile(
        tmp / "neighbours/sect" + std::to_string(f % 3) + "/f" + std::to_string(f) + ".log",
        logWith(inFile));
  }
  trees.push_back(
      {"60 files of 25 records, each with a neighbour's", "neighbours", expectedText(neighbours)});

  std::vector<link> common;
  for (int i = 0; i < 40; ++i) {
    const link own = linkOf("own" + std::to_string(i));
    // Each file repeats its own record and shares one with seven other files: files 0, 5, 10 and
    // so on all hold common0. The 120 record lines come down to 40 + 5 = 45 links.
    testutil::writeFile(tmp / "common/s" + std::to_string(i % 4) + "/" + std::to_string(i) + ".log",
                        logWith({own, linkOf("common" + std::to_string(i % 5)), own}));
    common.push_back(own);
  }
  for (int i = 0; i < 5; ++i)
    common.push_back(linkOf("common" + std::to_string(i)));
  trees.push_back({"40 files sharing five records", "common", expectedText(common)});
  // The root is itself the file to read. With i = 0 it holds own0 twice and common0 once, hence
  // two links.
  trees.push_back({"one log file as the root", "common/s0/0.log",
                   expectedText({linkOf("own0"), linkOf("common0")})});

  testutil::writeFile(tmp / "none/readme", logWith({linkOf("x")}));
  trees.push_back({"a tree without log files", "none", "[]\n"});

  for (const Tree& tree : trees) {
    // Ranges from a single reader to more readers than several of the trees have files. The
    // hexadecimal spelling must be accepted like the decimal ones.
    for (const char* parallel : {"1", "2", "3", "4", "8", "10", "0x10", "50"}) {
      SCOPED_TRACE(std::string(tree.name) + ", -parallel " + parallel);
      // All runs share this path, so the file is removed before each. Otherwise the result of the
      // run before could pass for this one's.
      const std::string output = tmp / "links.json.gz";
      ::unlink(output.c_str());
      const Outcome run = distill(tmp / tree.root, output, {"-parallel", parallel});
      expectQuietSuccess(run);
      EXPECT_EQ(run.links, tree.links);
    }
  }
}

// ---------------------------------------------------------------------------
// The run's parts, in process.

// A reader that keeps the paths it is sent.
piuparts::LogPaths::Work collectInto(std::vector<std::string>& received) {
  // Captures the caller's vector by reference and appends without a lock. It therefore suits a
  // single reader only, the vector must outlive the LogPaths, and it may be read only after
  // join().
  return [&received](piuparts::LogPaths::Worker& reader) {
    for (std::string path; reader.take(path);)
      received.push_back(path);
  };
}

// Calls visitLogPath() the way a walk would, with made-up file information, so kinds of file can
// be tried without creating them.
TEST(VisitLogPath, SendsRegularLogFilesOnly) {
  const struct {
    const char* name;
    std::string path;
    mode_t mode;  // 0: no file information
    bool error;
    bool sent;
  } cases[] = {
      {"regular log file", "logs/a.log", S_IFREG | 0644, false, true},
      {"whole name .log", "logs/.log", S_IFREG | 0644, false, true},
      {"path .log alone", ".log", S_IFREG | 0644, false, true},
      {"permission bits do not matter", "logs/b.log", S_IFREG | 0000, false, true},
      {"upper case", "logs/a.LOG", S_IFREG | 0644, false, false},
      {"text after .log", "logs/a.logx", S_IFREG | 0644, false, false},
      {"compressed", "logs/a.log.gz", S_IFREG | 0644, false, false},
      {"no dot", "logs/alog", S_IFREG | 0644, false, false},
      {"shorter than .log", "log", S_IFREG | 0644, false, false},
      {"directory", "logs/d.log", S_IFDIR | 0755, false, false},
      {"symbolic link", "logs/l.log", S_IFLNK | 0777, false, false},
      {"FIFO", "logs/f.log", S_IFIFO | 0644, false, false},
      {"no file information", "logs/gone.log", 0, false, false},
  };
  std::vector<std::string> received;
  // One reader keeps the paths in the order they were sent, so the two vectors can be compared
  // without sorting.
  piuparts::LogPaths logPaths(1, 64, 16, collectInto(received), "reader thread");
  piuparts::LogPathSender sender(logPaths, 1);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const piuparts::FileInfo info{c.mode};
    // A null pointer stands for a file without information. With no walk error given, such a path
    // is passed over silently: no error comes back and nothing is sent.
    const sys::Error error =
        piuparts::visitLogPath(c.path, c.mode == 0 ? nullptr : &info, {}, sender);
    EXPECT_FALSE(error) << error.text();
    if (c.sent) expected.push_back(c.path);
  }
  // The sender gathers paths in a batch, so it is closed before the reader is joined. The reader
  // appends to received until join() returns, so the comparison comes last.
  ASSERT_FALSE(sender.close());
  logPaths.join();
  EXPECT_EQ(received, expected);
}

TEST(VisitLogPath, ErrorStopsTheWalkAndSendsNothing) {
  std::vector<std::string> received;
  piuparts::LogPaths logPaths(1, 64, 16, collectInto(received), "reader thread");
  piuparts::LogPathSender sender(logPaths, 1);
  const piuparts::FileInfo regular{S_IFREG | 0644};
  const sys::Error walkError = sys::Error::failure("lstat logs/x.log: No such file or directory");
  // The second round passes information that would get the path sent if there were no error, which
  // shows that the walk's error takes precedence.
  for (const piuparts::FileInfo* info :
       {static_cast<const piuparts::FileInfo*>(nullptr), &regular}) {
    const sys::Error error = piuparts::visitLogPath("logs/x.log", info, walkError, sender);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text(), walkError.text());
  }
  ASSERT_FALSE(sender.close());
  logPaths.join();
  EXPECT_EQ(received, std::vector<std::string>{});
}

// A reader that waits must get the paths found so far, not only whole
// batches: the walk may take long to find the next one.
TEST(VisitLogPath, AWaitingReaderGetsAPathBeforeTheBatchIsFull) {
  // Two readers share this promise, and a second set_value() would throw. Only one path is ever
  // sent, so at most one of them gets past its first take().
  std::promise<std::string> first;
  piuparts::LogPaths logPaths(
      2, 4096, 16,
      [&first](piuparts::LogPaths::Worker& reader) {
        std::string path;
        if (reader.take(path)) first.set_value(path);
        while (reader.take(path)) {
        }
      },
      "reader thread");
  piuparts::LogPathSender sender(logPaths, 2);
  const piuparts::FileInfo regular{S_IFREG | 0644};
  EXPECT_FALSE(piuparts::visitLogPath("logs/one.log", &regular, {}, sender));
  std::future<std::string> got = first.get_future();
  // Whether the path arrived is settled before close(), which may itself pass on what the batch
  // still holds and so hide a path that was stuck.
  const bool arrived = got.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ASSERT_FALSE(sender.close());  // lets the reader end either way
  logPaths.join();
  ASSERT_TRUE(arrived) << "the path stayed in the batch";
  EXPECT_EQ(got.get(), "logs/one.log");
}

// Sends what is written to standard error into a file for as long as it lives.
class CapturedStderr {
 public:
  // Redirects the descriptor rather than the stream, so what any thread of the process writes to
  // standard error is caught. Flushing first keeps earlier text out of the file.
  explicit CapturedStderr(const std::string& path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Can be called more than once: the first call sets saved_ to -1, and later ones, the
  // destructor's included, return at once.
  void restore() {
    if (saved_ < 0) return;
    // Text still buffered belongs to the capture and must reach the file before the descriptor is
    // switched back.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // A copy would restore and close the same saved descriptor a second time.
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

 private:
  int saved_ = -1;
};

TEST(ReadLogs, FailedFilesAreLoggedTheRestCollected) {
  testutil::TempDir tmp;
  const link a = linkOf("a");
  const link b = linkOf("b");
  testutil::writeFile(tmp / "a.log", logWith({a, b}));
  testutil::writeFile(tmp / "b.log", logWith({b, a, b}));
  ASSERT_EQ(::mkdir((tmp / "d.log").c_str(), 0755), 0);
  const std::string missing = tmp / "missing.log";

  // Room for one path: the sender waits for the readers in turn.
  piuparts::SharedLinkSet shared;
  const std::string errors = tmp / "stderr";
  {
    // Declared before logPaths and so destroyed after it: the readers have ended before standard
    // error is switched back, and the file is read only after this block.
    CapturedStderr capture(errors);
    piuparts::LogPaths logPaths(
        3, 1, 16, [&](piuparts::LogPaths::Worker& reader) { piuparts::readLogs(reader, shared); },
        "reader thread");
    std::vector<std::string> paths{tmp / "a.log", missing, tmp / "d.log", tmp / "b.log"};
    ASSERT_FALSE(logPaths.pushAll(paths));
    // pushAll() takes the paths out of the vector it is given, so the caller must not count on
    // them afterwards.
    EXPECT_TRUE(paths.empty());
    logPaths.join();
  }
  // Both logs hold a and b, and b.log holds b twice, yet two links remain. The two failed paths
  // add nothing and do not stop the others from being read.
  const piuparts::LinkSet linkSet = testutil::merged(shared.takeAll());
  EXPECT_EQ(linkSet, (piuparts::LinkSet{a, b}));

  std::vector<std::string> lines = testutil::splitLines(testutil::readFile(errors));
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines)
    EXPECT_TRUE(testutil::hasTimestamp(line)) << line;
  // Removes the stamp. The limit matters for a line shorter than 20 characters, where substr()
  // would throw; such a line becomes empty and fails the comparisons instead.
  for (std::string& line : lines)
    line = line.substr(std::min<size_t>(20, line.size()));
  // Which reader reports first is not fixed. Once sorted, the line for d.log comes before the one
  // for missing.log, as the paths differ first at "d" and "m".
  std::sort(lines.begin(), lines.end());
  const std::string directory = tmp / "d.log";
  EXPECT_TRUE(lines[0].starts_with("error processing \"" + directory + "\": ")) << lines[0];
  // The words before the path take 18 characters, so the search starts behind its first mention
  // and has to find a second one in the error itself. The system's reason is left open.
  EXPECT_NE(lines[0].find(directory, 20 + directory.size()), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1],
            "error processing \"" + missing + "\": open " + missing + ": " + std::strerror(ENOENT));
}

}  // namespace
