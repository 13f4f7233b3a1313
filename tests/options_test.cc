/*
 * Tests the command line parser as a plain function, without starting the program. A parse either
 * asks to exit, carrying a message and a status, or yields the options; one table covers each
 * outcome. The usage text is checked on its own for two program names.
 */
#include "piuparts/cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser_cases.h"
#include "testutil.h"

namespace piuparts {
namespace {

// The text for the program name "./x/da", which parse also passes in.
constexpr std::string_view kUsage = testutil::kUsageOfXDa;

// The program name goes in separately, so args holds only what follows it. The views borrow from
// args, which outlives the call.
CommandLine parse(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return parseCommandLine("./x/da", views);
}

TEST(UsageText, ListsTheOptionsWithTheProgramNameAsInvoked) {
  EXPECT_EQ(usageText("./x/da"), kUsage);
  // Everything after the first line is the same for any program name; only the heading changes,
  // and a name with a space goes in as it is.
  const std::string_view options = kUsage.substr(kUsage.find('\n') + 1);
  EXPECT_EQ(usageText("/usr/bin/distill alternatives"),
            "Usage of /usr/bin/distill alternatives:\n" + std::string(options));
}

// The same table runs through the built program in cli_test.
TEST(ParseCommandLine, StopsWithMessageUsageAndStatus) {
  for (const testutil::ParserCase& c : testutil::parserCases()) {
    SCOPED_TRACE(::testing::PrintToString(c.args).substr(0, 200));
    const CommandLine result = parse(c.args);
    EXPECT_TRUE(result.exit);
    EXPECT_EQ(result.exitStatus, c.status);
    // Compared inside EXPECT_TRUE so that a mismatch prints at most 300 bytes of the message.
    EXPECT_TRUE(result.message == c.err) << result.message.substr(0, 300);
  }
}

// Arguments that parse without an exit, and the values expected afterwards. Options not given stay
// at "", "" and 10.
struct Accepted {
  std::vector<std::string> args;
  std::string logsDir;
  std::string output;
  std::int64_t parallel;
};

TEST(ParseCommandLine, SetsOptionsAndStopsAtTheFirstNonOption) {
  // In {"-output", "-logs_dir", "d"} the second argument is taken as the output value, so "d" is
  // the first non-option and ends parsing with logs_dir still empty. An empty argument in option
  // position ends it too. Integer prefixes choose the base: 0x10 is 16, 010 is octal 8, and 0b1_1
  // is binary 11, or 3.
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
    // On an unexpected exit the parser's own message explains the failure.
    EXPECT_FALSE(result.exit) << result.message;
    EXPECT_EQ(result.options.logs_dir, c.logsDir);
    EXPECT_EQ(result.options.output, c.output);
    EXPECT_EQ(result.options.parallel, c.parallel);
  }
}

}  // namespace
}  // namespace piuparts
