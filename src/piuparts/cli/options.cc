/*
 * Turns the command-line arguments into Options, or into a message and exit status that end the
 * program. parseCommandLine walks the arguments left to right, looks each name up in kFlags and
 * stores its value; the first problem returns at once through failure, which puts the usage text
 * after the message. The same table drives usageText, so lookup and help list the same options.
 * Nothing is printed here: the caller acts on CommandLine::exit.
 */
#include "piuparts/cli/options.h"

#include <array>

#include "piuparts/cli/integer.h"
#include "piuparts/diagnostics/quote.h"

namespace piuparts {

namespace {

enum class Kind { kString, kInt };

// defaultText is only printed. The default in effect is the initializer in Options, so the "10"
// shown for parallel has to be changed together with the one there.
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // empty when the default is the zero value
};

// In byte order of the names, the order the usage text lists them in.
constexpr std::array<Flag, 3> kFlags{{
    {"logs_dir", Kind::kString, "Directory containing piuparts logfiles", ""},
    {"output", Kind::kString,
     "Path to write the (gzip-compressed, json-encoded) distilled links file to", ""},
    {"parallel", Kind::kInt, "Number of logfiles to read in parallel", "10"},
}};

const Flag* findFlag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

CommandLine finish(int status, std::string message) {
  CommandLine result;
  result.exit = true;
  result.exitStatus = status;
  result.message = std::move(message);
  return result;
}

CommandLine failure(std::string_view programName, std::string message) {
  message += '\n';
  message += usageText(programName);
  return finish(2, std::move(message));
}

}  // namespace

std::string usageText(std::string_view programName) {
  std::string text = "Usage of ";
  text.append(programName).append(":\n");
  for (const Flag& flag : kFlags) {
    text.append("  -").append(flag.name).append(flag.kind == Kind::kInt ? " int" : " string");
    text.append("\n    \t").append(flag.help);
    if (!flag.defaultText.empty()) text.append(" (default ").append(flag.defaultText).append(")");
    text += '\n';
  }
  return text;
}

CommandLine parseCommandLine(std::string_view programName, std::span<const std::string_view> args) {
  CommandLine result;
  size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    // An empty argument, a lone "-" or a word without a dash ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // Refuses "---output" and "-=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(programName, "bad flag syntax: " + std::string(arg));
    }
    ++next;

    // Tells "-output=", which gives an empty value, from "-output", which takes the next argument.
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits: "-output=a=b" gives the name "output" and the value "a=b".
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }

    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // Checked only after the table, so an entry named "h" or "help" would take precedence over
      // the usage text.
      if (name == "h" || name == "help") return finish(0, usageText(programName));
      return failure(programName, "flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (next == args.size()) {
        return failure(programName, "flag needs an argument: -" + std::string(name));
      }
      value = args[next++];  // taken whatever it looks like
    }

    if (flag->kind == Kind::kInt) {
      const ParsedInteger parsed = parseInteger(value);
      if (parsed.error != IntegerError::kNone) {
        return failure(programName, "invalid value " + quote(value) + " for flag -" +
                                        std::string(name) + ": " +
                                        std::string(integerErrorText(parsed.error)));
      }
      // Zero and negative numbers pass here; runProgram refuses them. As this is the only integer
      // option, its name is not checked.
      result.options.parallel = parsed.value;
    } else if (name == "logs_dir") {
      result.options.logs_dir = value;
    } else {
      result.options.output = value;
    }
  }
  return result;
}

}  // namespace piuparts
