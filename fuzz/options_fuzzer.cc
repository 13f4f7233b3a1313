// Splits the input at NUL bytes into the program name and its arguments (the
// one byte an argument can never hold), parses them with parseCommandLine and
// compares the outcome, field by field, with a parser written here from the
// command-line rules: option syntax, the integer syntax of parallel, every
// message and the usage text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "piuparts/cli/options.h"
#include "piuparts/diagnostics/quote.h"

namespace {

using piuparts::CommandLine;

// The program name goes in unquoted and may be empty, in which case the first line reads "Usage of
// :". Each description line is indented by four spaces and a tab, and the comparison is byte for
// byte.
std::string usageModel(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text.append(
      ":\n"
      "  -logs_dir string\n"
      "    \tDirectory containing piuparts logfiles\n"
      "  -output string\n"
      "    \tPath to write the (gzip-compressed, json-encoded) distilled links file to\n"
      "  -parallel int\n"
      "    \tNumber of logfiles to read in parallel (default 10)\n");
  return text;
}

// 99 is above every base in use, so the caller's one test against the base refuses foreign
// characters and digits that are too large alike: 'g' gives 16 and fails even in base 16.
int digitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The value, or the error word of the message.
struct Number {
  // Holds the number only while error is empty.
  std::int64_t value = 0;
  std::string_view error;
};

// Wide enough that no digit can make it overflow unseen.
__extension__ using Wide = unsigned __int128;

// Takes off the sign, settles the base from the prefix, then judges digits, underscores and signed
// range in that order, because the order decides which error word comes out. "-0x_1F" gives -31.
Number integerModel(std::string_view s) {
  constexpr Number kSyntax{0, "parse error"};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  bool prefixed = false;
  // A prefix counts only with something after it: a bare "0x" falls through to the leading-zero
  // case, where 'x' is no octal digit.
  if (s.size() >= 3 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16, prefixed = true;
        break;
      case 'o':
      case 'O':
        base = 8, prefixed = true;
        break;
      case 'b':
      case 'B':
        base = 2, prefixed = true;
        break;
      default:
        break;
    }
  }
  if (prefixed) {
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == '0') {
    base = 8;  // the 0 stays: it is a digit, and "0" is zero
  }
  if (s.empty()) return kSyntax;
  // Digits first, left to right: the first bad character or the first
  // magnitude past 64 bits decides, whatever comes after it.
  constexpr Number kRange{0, "value out of range"};
  Wide magnitude = 0;
  for (char c : s) {
    // Skipped here and judged later, so "_99999999999999999999" is out of range, not a parse
    // error.
    if (c == '_') continue;
    if (static_cast<unsigned>(digitOf(c)) >= base) return kSyntax;
    magnitude = magnitude * base + static_cast<unsigned>(digitOf(c));
    // Tested after each digit, so the magnitude is below 2^64 before the next multiplication by at
    // most 16, which 128 bits hold easily.
    if (magnitude > UINT64_MAX) return kRange;
  }
  // Then the underscores, then the signed range.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') continue;
    // An underscore may come first only straight after a base prefix: "0x_1" passes, while "_1",
    // "1__2" and "1_" fail.
    const bool digitBefore = i == 0 ? prefixed : s[i - 1] != '_';
    const bool digitAfter = i + 1 < s.size() && s[i + 1] != '_';
    if (!digitBefore || !digitAfter) return kSyntax;
  }
  const Wide kMagnitudeOfMin = Wide{1} << 63;
  if (magnitude > kMagnitudeOfMin || (!negative && magnitude == kMagnitudeOfMin)) return kRange;
  // The magnitude 2^63 has no positive int64_t to negate, so the minimum is named directly.
  if (negative)
    return {magnitude == kMagnitudeOfMin ? INT64_MIN : -static_cast<std::int64_t>(magnitude), ""};
  return {static_cast<std::int64_t>(magnitude), ""};
}

CommandLine stop(int status, std::string message) {
  CommandLine result;
  result.exit = true;
  result.exitStatus = status;
  result.message = std::move(message);
  return result;
}

// Walks the arguments until the first non-option, "--" or error. A repeated option overwrites the
// earlier value, and an error drops the options gathered so far.
CommandLine parseModel(std::string_view program, const std::vector<std::string_view>& args) {
  auto malformed = [&](std::string line) { return stop(2, line + "\n" + usageModel(program)); };
  CommandLine result;
  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return malformed("bad flag syntax: " + std::string(arg));
    ++i;
    std::optional<std::string_view> value;
    // Only the first '=' cuts: "-output=a=b" gives "a=b". "-output=" gives an empty value, which
    // is not the same as none and so does not take the next argument.
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name != "logs_dir" && name != "output" && name != "parallel") {
      // Tested after the cut at '=', so "-help=x" also prints the usage with status 0.
      if (name == "h" || name == "help") return stop(0, usageModel(program));
      return malformed("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i == args.size()) return malformed("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-output -parallel" sets output to
      // "-parallel".
      value = args[i++];
    }
    if (name == "logs_dir") {
      result.options.logs_dir = *value;
    } else if (name == "output") {
      result.options.output = *value;
    } else {
      const Number n = integerModel(*value);
      if (!n.error.empty()) {
        return malformed("invalid value " + piuparts::quote(*value) +
                         " for flag -parallel: " + std::string(n.error));
      }
      result.options.parallel = n.value;
    }
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (size_t begin = 0;;) {
    const size_t nul = input.find('\0', begin);
    // At the last piece nul is npos, and substr clamps the huge count to the end. Empty input
    // still yields one empty piece, so front() below has an element.
    pieces.push_back(input.substr(begin, nul - begin));
    if (nul == std::string_view::npos) break;
    begin = nul + 1;
  }
  const std::string_view program = pieces.front();
  const std::vector<std::string_view> args(pieces.begin() + 1, pieces.end());

  const CommandLine got = piuparts::parseCommandLine(program, std::span(args));
  const CommandLine want = parseModel(program, args);

  FUZZ_CHECK(got.exit == want.exit);
  if (got.exit) {
    const std::string usage = usageModel(program);
    FUZZ_CHECK(got.exitStatus == 0 || got.exitStatus == 2);
    FUZZ_CHECK(got.message.ends_with(usage));
    // Only help exits with 0 and shows the bare usage; an error puts its own line before it.
    FUZZ_CHECK((got.exitStatus == 0) == (got.message == usage));
    FUZZ_CHECK(got.exitStatus == want.exitStatus);
    FUZZ_CHECK(got.message == want.message);
  } else {
    FUZZ_CHECK(got.options.logs_dir == want.options.logs_dir);
    FUZZ_CHECK(got.options.output == want.options.output);
    FUZZ_CHECK(got.options.parallel == want.options.parallel);
  }
  return 0;
}
