// Runs the built program end to end: exit status, standard error byte for
// byte, nothing on standard output, and the links file only after success.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "parser_cases.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::runTool;
using testutil::TempDir;

// The name the parser's table is written for.
constexpr char kArgv0[] = "./x/da";

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// A log tree and an output path, with TMPDIR inside the fixture so that no
// temporary file can land anywhere else.
class Cli : public ::testing::Test {
 protected:
  Cli() {
    testutil::writeFile(dir_ / "logs/pass/readme.txt", "not a log\n");
    testutil::writeFile(dir_ / "tmp/.keep", "");
  }

  std::string at(std::string_view relative) const { return dir_ / relative; }
  std::string logs() const { return dir_ / "logs"; }
  std::string out() const { return dir_ / "out/links.json.gz"; }

  RunResult run(std::vector<std::string> args) {
    ::mkdir((dir_ / "out").c_str(), 0755);
    for (std::string& arg : args) {
      replace(arg, "{logs}", logs());
      replace(arg, "{out}", out());
    }
    return runTool(args, {"TMPDIR=" + (dir_ / "tmp")}, kArgv0);
  }

  // Nothing but the links file may be left behind, and only after success.
  void expectNoLeftovers(bool wroteOutput) {
    EXPECT_EQ(exists(out()), wroteOutput);
    EXPECT_EQ(testutil::listDir(dir_ / "tmp"), std::vector<std::string>{".keep"});
  }

 private:
  static void replace(std::string& s, std::string_view from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }

  TempDir dir_;
};

// A fatal error: one stamped line, status 1, no links file.
struct Fatal {
  std::vector<std::string> args;
  std::string message;
};

TEST_F(Cli, FatalErrorsAreStampedAndEndWithStatusOne) {
  const Fatal cases[] = {
      {{}, "-output must be specified"},
      {{"-output="}, "-output must be specified"},
      {{"-output", ""}, "-output must be specified"},
      {{"-logs_dir", "{logs}"}, "-output must be specified"},
      // output is tested first, before logs_dir and parallel.
      {{"-parallel", "0"}, "-output must be specified"},
      {{"-output", "{out}"}, "-logs_dir must be specified"},
      {{"--output={out}", "--logs_dir="}, "-logs_dir must be specified"},
      {{"-output", "{out}", "-logs_dir", "{logs}", "-output="}, "-output must be specified"},
      // Options after a positional argument, "--" or "-" are not parsed.
      {{"-output", "{out}", "pos", "-logs_dir", "{logs}"}, "-logs_dir must be specified"},
      {{"-output", "{out}", "--", "-logs_dir", "{logs}"}, "-logs_dir must be specified"},
      {{"-output", "{out}", "-", "-logs_dir", "{logs}"}, "-logs_dir must be specified"},
      {{"\n-bogus", "-h"}, "-output must be specified"},
      // The argument after -output is its value, dash or not.
      {{"-output", "-logs_dir", "{logs}"}, "-logs_dir must be specified"},
      // Without a reader the first log file would wait forever.
      {{"-output", "{out}", "-logs_dir", "{logs}", "-parallel", "0"},
       "-parallel must be at least 1"},
      {{"-output", "{out}", "-logs_dir", "{logs}", "-parallel=-1"}, "-parallel must be at least 1"},
      {{"-output", "{out}", "-logs_dir", "{logs}", "-parallel", "-9223372036854775808"},
       "-parallel must be at least 1"},
      {{"-output", "{out}", "-logs_dir", "{logs}", "-parallel", "5", "-parallel", "0"},
       "-parallel must be at least 1"},
  };
  for (const Fatal& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(testutil::hasTimestamp(r.err)) << r.err;
    EXPECT_EQ(r.err.substr(std::min<size_t>(20, r.err.size())), c.message + "\n");
    expectNoLeftovers(false);
  }
}

// The parser's own answers, odd command lines among them: no time stamp,
// usage text with the name as invoked, never a crash. The same table runs
// in-process in options_test.
TEST_F(Cli, ParserMessagesAndHelpCarryTheUsageText) {
  for (const testutil::ParserCase& c : testutil::parserCases()) {
    SCOPED_TRACE(::testing::PrintToString(c.args).substr(0, 200));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err == c.err) << r.err.substr(0, 300);
    expectNoLeftovers(false);
  }
}

TEST_F(Cli, SuccessfulRunsAreSilentAndWriteTheLinksFile) {
  const std::vector<std::string> cases[] = {
      {"-output", "{out}", "-logs_dir", "{logs}"},
      {"--output={out}", "--logs_dir={logs}", "--"},
      {"-logs_dir", "{logs}", "-output", "{out}", "-parallel", "1"},
      {"-logs_dir", "{logs}", "-output", "{out}", "-parallel", "0x10"},
      {"-logs_dir", "{logs}", "-output", "{out}", "-parallel", "010"},
      {"-logs_dir", "{logs}", "-output", "{out}", "-parallel", "0", "-parallel", "1_0"},
      {"-logs_dir", "{logs}", "-output", "{out}", "pos", "-bogus", "-h"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expectNoLeftovers(true);
    if (exists(out())) {
      EXPECT_EQ(testutil::gunzip(testutil::readFile(out())), "[]\n");
    }
    ::unlink(out().c_str());
  }
}

TEST_F(Cli, DistillsLogsFromCommandLineToFile) {
  testutil::writeFile(logs() + "/b.log",
                      "junk\n"
                      "LOG-ALTERNATIVES: dpkg=b: piuparts=1: --install /usr/bin/x x /opt/b/x 50\n");
  testutil::writeFile(
      logs() + "/sub/a.log",
      "  LOG-ALTERNATIVES: dpkg=a: piuparts=1: --install /usr/bin/y y /opt/a/y 5\r\n");
  const RunResult r = run({"-output", "{out}", "-logs_dir", "{logs}", "-parallel", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(exists(out()));
  EXPECT_EQ(testutil::gunzip(testutil::readFile(out())),
            R"([{"binpackage":"a","from":"/usr/bin/y","to":"/opt/a/y"},)"
            R"({"binpackage":"b","from":"/usr/bin/x","to":"/opt/b/x"}])"
            "\n");
}

// A log file that fails is reported with its path quoted, and the run goes on.
TEST_F(Cli, FailedLogFileIsReportedWithItsQuotedPath) {
  const std::string bad = logs() + "/tab\there \xff\"q\".log";
  testutil::writeFile(bad, std::string(5 * 1024 * 1024 + 1, 'x'));
  testutil::writeFile(logs() + "/good.log",
                      "LOG-ALTERNATIVES: dpkg=g: piuparts=1: --install /usr/bin/g g /opt/g 1\n");
  const RunResult r = run({"-output", "{out}", "-logs_dir", "{logs}"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = testutil::splitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(testutil::hasTimestamp(lines[0])) << lines[0];
  const std::string prefix = "error processing \"" + logs() + "/tab\\there \\xff\\\"q\\\".log\": ";
  EXPECT_EQ(lines[0].substr(20, prefix.size()), prefix);
  EXPECT_GT(lines[0].size(), 20 + prefix.size()) << "the error's text is missing";
  expectNoLeftovers(true);
  EXPECT_EQ(testutil::gunzip(testutil::readFile(out())),
            R"([{"binpackage":"g","from":"/usr/bin/g","to":"/opt/g"}])"
            "\n");
}

TEST_F(Cli, OutputPathTooLongIsFatalNotACrash) {
  const RunResult r = run({"-logs_dir", "{logs}", "-output", at(std::string(300, 'o'))});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(testutil::splitLines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(testutil::hasTimestamp(r.err)) << r.err;
  EXPECT_TRUE(r.err.ends_with(std::string(": ") + std::strerror(ENAMETOOLONG) + "\n")) << r.err;
  expectNoLeftovers(false);
}

TEST(CliWithoutArguments, NoProgramNameAtAllStillAsksForOutput) {
  const RunResult r = testutil::runCommand(testutil::kBinary, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(testutil::hasTimestamp(r.err)) << r.err;
  EXPECT_EQ(r.err.substr(std::min<size_t>(20, r.err.size())), "-output must be specified\n");
}

}  // namespace
