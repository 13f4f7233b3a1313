#include "piuparts/cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace piuparts {
namespace {

using testutil::parserFailure;

constexpr std::string_view kUsage = testutil::kUsageOfXDa;

CommandLine parse(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return parseCommandLine("./x/da", views);
}

TEST(UsageText, ListsTheOptionsWithTheProgramNameAsInvoked) {
  EXPECT_EQ(usageText("./x/da"), kUsage);
  const std::string_view options = kUsage.substr(kUsage.find('\n') + 1);
  EXPECT_EQ(usageText("/usr/bin/distill alternatives"),
            "Usage of /usr/bin/distill alternatives:\n" + std::string(options));
}

struct Rejected {
  std::vector<std::string> args;
  int status;
  std::string err;  // the whole of standard error
};

TEST(ParseCommandLine, StopsWithMessageUsageAndStatus) {
  const Rejected cases[] = {
      // No name, or a name that begins with "-" or "=".
      {{"-="}, 2, parserFailure("bad flag syntax: -=")},
      {{"-=x"}, 2, parserFailure("bad flag syntax: -=x")},
      {{"--="}, 2, parserFailure("bad flag syntax: --=")},
      {{"--=x"}, 2, parserFailure("bad flag syntax: --=x")},
      {{"---"}, 2, parserFailure("bad flag syntax: ---")},
      {{"---x"}, 2, parserFailure("bad flag syntax: ---x")},
      {{"---output=o"}, 2, parserFailure("bad flag syntax: ---output=o")},
      {{"-output", "o", "--=", "-logs_dir", "d"}, 2, parserFailure("bad flag syntax: --=")},
      // Undeclared names, reported without their value and with one dash.
      {{"-bogus"}, 2, parserFailure("flag provided but not defined: -bogus")},
      {{"--bogus=1"}, 2, parserFailure("flag provided but not defined: -bogus")},
      {{"-version"}, 2, parserFailure("flag provided but not defined: -version")},
      {{"-Output", "o"}, 2, parserFailure("flag provided but not defined: -Output")},
      {{"-logs-dir", "d"}, 2, parserFailure("flag provided but not defined: -logs-dir")},
      {{"-hh"}, 2, parserFailure("flag provided but not defined: -hh")},
      {{"-x=-h"}, 2, parserFailure("flag provided but not defined: -x")},
      {{"-output", "o", "-bogus", "-h"}, 2, parserFailure("flag provided but not defined: -bogus")},
      // A value is still missing at the end of the arguments.
      {{"-output"}, 2, parserFailure("flag needs an argument: -output")},
      {{"--logs_dir"}, 2, parserFailure("flag needs an argument: -logs_dir")},
      {{"-output", "o", "-parallel"}, 2, parserFailure("flag needs an argument: -parallel")},
      // A parallel value that is not a 64-bit integer.
      {{"-parallel", "abc"},
       2,
       parserFailure(R"(invalid value "abc" for flag -parallel: parse error)")},
      {{"--parallel=1e3"},
       2,
       parserFailure(R"(invalid value "1e3" for flag -parallel: parse error)")},
      {{"-parallel="}, 2, parserFailure(R"(invalid value "" for flag -parallel: parse error)")},
      {{"-parallel", " 1"},
       2,
       parserFailure(R"(invalid value " 1" for flag -parallel: parse error)")},
      {{"-parallel", "08"},
       2,
       parserFailure(R"(invalid value "08" for flag -parallel: parse error)")},
      {{"-parallel", "9223372036854775808"},
       2,
       parserFailure(
           R"(invalid value "9223372036854775808" for flag -parallel: value out of range)")},
      {{"-parallel=-9223372036854775809"},
       2,
       parserFailure(
           R"(invalid value "-9223372036854775809" for flag -parallel: value out of range)")},
      {{"-parallel", "\t\"\\\xff"},
       2,
       parserFailure(R"(invalid value "\t\"\\\xff" for flag -parallel: parse error)")},
      {{"-parallel", "4", "-parallel", "x", "-bogus"},
       2,
       parserFailure(R"(invalid value "x" for flag -parallel: parse error)")},
      // Help in all its spellings: the usage text alone, status 0.
      {{"-h"}, 0, std::string(kUsage)},
      {{"--h"}, 0, std::string(kUsage)},
      {{"-help"}, 0, std::string(kUsage)},
      {{"--help"}, 0, std::string(kUsage)},
      {{"-h=x"}, 0, std::string(kUsage)},
      {{"-help="}, 0, std::string(kUsage)},
      {{"--help=-bogus"}, 0, std::string(kUsage)},
      {{"-output", "o", "-h", "-bogus"}, 0, std::string(kUsage)},
      {{"-parallel", "0", "-help", "-parallel", "x"}, 0, std::string(kUsage)},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine result = parse(c.args);
    EXPECT_TRUE(result.exit);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.message, c.err);
  }
}

struct Accepted {
  std::vector<std::string> args;
  std::string logsDir;
  std::string output;
  std::int64_t parallel;
};

TEST(ParseCommandLine, SetsOptionsAndStopsAtTheFirstNonOption) {
  const Accepted cases[] = {
      {{}, "", "", 10},
      {{"-logs_dir", "d", "-output", "o", "-parallel", "3"}, "d", "o", 3},
      {{"--logs_dir=d", "--output=o", "--parallel=3"}, "d", "o", 3},
      // Split at the first "=" only; the value may be empty or hold "=".
      {{"-output=a=b"}, "", "a=b", 10},
      {{"-output="}, "", "", 10},
      {{"-output", ""}, "", "", 10},
      // The last of repeated options counts.
      {{"-output", "a", "-output", "b"}, "", "b", 10},
      {{"-output=a", "-output="}, "", "", 10},
      {{"-parallel", "3", "--parallel=0x10"}, "", "", 16},
      // The next argument is the value, whatever it looks like.
      {{"-output", "-logs_dir", "d"}, "", "-logs_dir", 10},
      {{"-logs_dir", "-h"}, "-h", "", 10},
      {{"-output", "--"}, "", "--", 10},
      {{"-output", "-"}, "", "-", 10},
      {{"-output", "--bogus=1"}, "", "--bogus=1", 10},
      {{"-parallel", "-5"}, "", "", -5},
      {{"-parallel", "0"}, "", "", 0},
      // Integer forms.
      {{"-parallel", "0x10"}, "", "", 16},
      {{"-parallel", "010"}, "", "", 8},
      {{"-parallel=0b1_1"}, "", "", 3},
      {{"-parallel=+7"}, "", "", 7},
      // Parsing ends at the first positional argument, at "-" and after "--".
      {{"-output", "o", "pos", "-logs_dir", "d"}, "", "o", 10},
      {{"-output", "o", "pos", "-bogus"}, "", "o", 10},
      {{"-output", "o", "--", "-logs_dir", "d"}, "", "o", 10},
      {{"--", "--", "-bogus"}, "", "", 10},
      {{"-output", "o", "-", "-logs_dir", "d"}, "", "o", 10},
      {{"-output", "o", "", "-logs_dir", "d"}, "", "o", 10},
      {{"x", "-h"}, "", "", 10},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine result = parse(c.args);
    EXPECT_FALSE(result.exit) << result.message;
    EXPECT_EQ(result.options.logs_dir, c.logsDir);
    EXPECT_EQ(result.options.output, c.output);
    EXPECT_EQ(result.options.parallel, c.parallel);
  }
}

}  // namespace
}  // namespace piuparts
