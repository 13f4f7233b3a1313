#include "piuparts/distill.h"

#include <re2/re2.h>

#include "piuparts/trim.h"

namespace piuparts {

namespace {

struct Patterns {
  // Latin-1, so that [^:] and [^ ] take every byte but the one named,
  // including bytes that are not valid UTF-8.
  static RE2::Options latin1() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }

  RE2 alternativesRe{"LOG-ALTERNATIVES: dpkg=([^:]+): piuparts=(?:[^:]+): (.*)", latin1()};
  RE2 linkRe{"--(?:install|slave) ([^ ]+) (?:[^ ]+) ([^ ]+)", latin1()};
};

const Patterns& patterns() {
  // Never destroyed: readers may still use them while the process exits.
  static const Patterns* compiled = new Patterns;
  return *compiled;
}

}  // namespace

void compilePatterns() {
  static_cast<void>(patterns());
}

void distillLine(std::string_view line, const std::function<void(link&&)>& emit) {
  const std::string_view trimmed = trimSpace(line);
  if (!trimmed.starts_with(kAlternativesPrefix)) return;

  const Patterns& p = patterns();
  re2::StringPiece package;
  if (!RE2::PartialMatch(trimmed, p.alternativesRe, &package)) return;

  re2::StringPiece rest(trimmed);
  re2::StringPiece from, to;
  while (RE2::FindAndConsume(&rest, p.linkRe, &from, &to)) {
    emit(link{std::string(package), std::string(from), std::string(to)});
  }
}

}  // namespace piuparts
