#pragma once

// The command lines the parser answers by itself, with the whole of what it
// writes on standard error and its exit status. options_test runs them
// in-process, cli_test through the built program named ./x/da; "{out}" and
// "{logs}" stand for an output path and a log tree of the fixture there.

#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

struct ParserCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

inline std::vector<ParserCase> parserCases() {
  const std::string usage(kUsageOfXDa);
  const std::string longName(100000, 'n');
  const std::string longNumber(100000, '9');
  auto invalid = [](const std::string& value, const char* reason) {
    return parserFailure("invalid value " + value + " for flag -parallel: " + reason);
  };
  return {
      // No name, or a name that begins with "-" or "=".
      {{"-="}, 2, parserFailure("bad flag syntax: -=")},
      {{"-=x"}, 2, parserFailure("bad flag syntax: -=x")},
      {{"--="}, 2, parserFailure("bad flag syntax: --=")},
      {{"--=x"}, 2, parserFailure("bad flag syntax: --=x")},
      {{"---"}, 2, parserFailure("bad flag syntax: ---")},
      {{"---x"}, 2, parserFailure("bad flag syntax: ---x")},
      {{"---output=o"}, 2, parserFailure("bad flag syntax: ---output=o")},
      {{"-output", "{out}", "--=", "-logs_dir", "{logs}"},
       2,
       parserFailure("bad flag syntax: --=")},
      // Undeclared names, reported without their value and with one dash.
      {{"-bogus"}, 2, parserFailure("flag provided but not defined: -bogus")},
      {{"--bogus=1"}, 2, parserFailure("flag provided but not defined: -bogus")},
      {{"-version"}, 2, parserFailure("flag provided but not defined: -version")},
      {{"-output", "{out}", "--logs_dir={logs}", "--version"},
       2,
       parserFailure("flag provided but not defined: -version")},
      {{"-Output", "o"}, 2, parserFailure("flag provided but not defined: -Output")},
      {{"-logs-dir", "d"}, 2, parserFailure("flag provided but not defined: -logs-dir")},
      {{"-hh"}, 2, parserFailure("flag provided but not defined: -hh")},
      {{"-x=-h"}, 2, parserFailure("flag provided but not defined: -x")},
      {{"-output", "{out}", "-bogus", "-h"},
       2,
       parserFailure("flag provided but not defined: -bogus")},
      {{"-\xff\xfe"}, 2, parserFailure("flag provided but not defined: -\xff\xfe")},
      {{"-" + longName}, 2, parserFailure("flag provided but not defined: -" + longName)},
      // A value is still missing at the end of the arguments.
      {{"-output"}, 2, parserFailure("flag needs an argument: -output")},
      {{"--logs_dir"}, 2, parserFailure("flag needs an argument: -logs_dir")},
      {{"-logs_dir", "{logs}", "-output"}, 2, parserFailure("flag needs an argument: -output")},
      {{"-output", "{out}", "-parallel"}, 2, parserFailure("flag needs an argument: -parallel")},
      {{"-output", "{out}", "-logs_dir", "{logs}", "-parallel"},
       2,
       parserFailure("flag needs an argument: -parallel")},
      // A parallel value that is not a 64-bit integer, quoted as a Go string.
      {{"-parallel", "abc"}, 2, invalid(R"("abc")", "parse error")},
      {{"-output", "{out}", "-logs_dir", "{logs}", "-parallel", "ten"},
       2,
       invalid(R"("ten")", "parse error")},
      {{"--parallel=1e3"}, 2, invalid(R"("1e3")", "parse error")},
      {{"-parallel="}, 2, invalid(R"("")", "parse error")},
      {{"-parallel", " 1"}, 2, invalid(R"(" 1")", "parse error")},
      {{"-parallel", "08"}, 2, invalid(R"("08")", "parse error")},
      {{"-parallel", "\t\"\\\xff"}, 2, invalid(R"("\t\"\\\xff")", "parse error")},
      {{"-output=\xff", "-parallel=\xc0\xaf"}, 2, invalid(R"("\xc0\xaf")", "parse error")},
      {{"-parallel", "4", "-parallel", "x", "-bogus"}, 2, invalid(R"("x")", "parse error")},
      {{"-parallel", "9223372036854775808"},
       2,
       invalid(R"("9223372036854775808")", "value out of range")},
      {{"-parallel=-9223372036854775809"},
       2,
       invalid(R"("-9223372036854775809")", "value out of range")},
      {{"-parallel=0x8000000000000000"},
       2,
       invalid(R"("0x8000000000000000")", "value out of range")},
      {{"-parallel", longNumber}, 2, invalid('"' + longNumber + '"', "value out of range")},
      // Read digit by digit: an overflow met before a bad character or a
      // misplaced underscore is what counts.
      {{"-parallel", "99999999999999999999x"},
       2,
       invalid(R"("99999999999999999999x")", "value out of range")},
      {{"-parallel", "99999999999999999999_"},
       2,
       invalid(R"("99999999999999999999_")", "value out of range")},
      {{"-parallel", "1__99999999999999999999"},
       2,
       invalid(R"("1__99999999999999999999")", "value out of range")},
      {{"-parallel", "_99999999999999999999"},
       2,
       invalid(R"("_99999999999999999999")", "value out of range")},
      {{"-parallel", "0xffffffffffffffffffg"},
       2,
       invalid(R"("0xffffffffffffffffffg")", "value out of range")},
      {{"-parallel", "-99999999999999999999 "},
       2,
       invalid(R"("-99999999999999999999 ")", "value out of range")},
      // A bad character before the overflow is met first.
      {{"-parallel", "9x9999999999999999999999"},
       2,
       invalid(R"("9x9999999999999999999999")", "parse error")},
      // Help in all its spellings: the usage text alone, status 0.
      {{"-h"}, 0, usage},
      {{"--h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-h=x"}, 0, usage},
      {{"-help="}, 0, usage},
      {{"--help=-bogus"}, 0, usage},
      {{"-output", "{out}", "-logs_dir", "{logs}", "-h"}, 0, usage},
      {{"-output", "{out}", "-h", "-bogus"}, 0, usage},
      {{"-parallel", "0", "-help", "-parallel", "x"}, 0, usage},
  };
}

}  // namespace testutil
