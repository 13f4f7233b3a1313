#include "piuparts/distill/distill_line.h"

#include <re2/re2.h>

#include "piuparts/text/trim.h"

namespace piuparts {

namespace {

// How every match of the record pattern begins.
constexpr std::string_view kRecordHead = "LOG-ALTERNATIVES: dpkg=";

struct Patterns {
  // Latin-1, so that [^:] and [^ ] take every byte but the one named,
  // including bytes that are not valid UTF-8.
  static RE2::Options latin1() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }

  // The piuparts field may hold colons followed by something other than a
  // blank or a colon, as in the epoch of "vim=2:9.0.1378-2".
  RE2 alternativesRe{"LOG-ALTERNATIVES: dpkg=([^:]+): piuparts=(?:[^:]+(?::[^: ][^:]*)*): (.*)",
                     latin1()};
  RE2 linkRe{"--(?:install|slave) ([^ ]+) (?:[^ ]+) ([^ ]+)", latin1()};
};

// RE2's text type is std::string_view on some releases and a class of its
// own, without conversions, on others: convert by data and size only here.
re2::StringPiece toPiece(std::string_view s) {
  return {s.data(), s.size()};
}
std::string_view toView(const re2::StringPiece& s) {
  return {s.data(), s.size()};
}

const Patterns& patterns() {
  // Never destroyed: readers may still use them while the process exits.
  static const Patterns* compiled = new Patterns;
  return *compiled;
}

}  // namespace

void compilePatterns() {
  static_cast<void>(patterns());
}

void distillLine(std::string_view line, const Emit& emit) {
  const std::string_view trimmed = trimSpace(line);
  if (!trimmed.starts_with(kAlternativesPrefix)) return;
  const Patterns& p = patterns();
  const re2::StringPiece text = toPiece(trimmed);

  // The leftmost match: usually the line's own start, which an anchored
  // match settles quickly; only if that fails, a search further on. Only its
  // bounds are asked for, which RE2 finds at a third of the cost of a group:
  // "dpkg=([^:]+):" makes the package all that follows "dpkg=" up to the
  // first colon.
  re2::StringPiece match;
  if (!p.alternativesRe.Match(text, 0, text.size(), RE2::ANCHOR_START, &match, 1) &&
      !p.alternativesRe.Match(text, 1, text.size(), RE2::UNANCHORED, &match, 1)) {
    return;
  }
  std::string_view package = toView(match).substr(kRecordHead.size());
  package = package.substr(0, package.find(':'));

  // Every match of linkRe starts with "--": trying an anchored match at each
  // of them, left to right, finds the same matches as repeated searches,
  // at a fraction of the cost on lines with many clauses.
  re2::StringPiece clause[3];
  size_t at = 0;
  while ((at = trimmed.find("--", at)) != std::string_view::npos) {
    if (!p.linkRe.Match(text, at, text.size(), RE2::ANCHOR_START, clause, 3)) {
      ++at;
      continue;
    }
    emit(LinkView{package, toView(clause[1]), toView(clause[2])});
    at = static_cast<size_t>(clause[0].data() + clause[0].size() - text.data());
  }
}

}  // namespace piuparts
