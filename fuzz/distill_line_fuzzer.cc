// Feeds one line to distillLine and compares its records with a hand-written
// matcher: the trim, the prefix test and both patterns spelt out as string
// searches, so that the regular-expression engine and its options are checked
// against what the patterns mean. It also checks that the piuparts field's
// colons change nothing for lines that fitted the field without them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "piuparts/distill/distill_line.h"
#include "utf8_model.h"
#include "white_space_model.h"

namespace {

using piuparts::link;

constexpr size_t npos = std::string_view::npos;

struct PackageFit {
  std::string_view package;
  bool fieldHasColon;  // the piuparts field the fit took
};

// Group 1 of the leftmost fit of the record pattern, where `piuparts`
// tells where the piuparts field that follows ": piuparts=" ends: at the
// ':' of its ": ", or npos where none fits.
template <typename FieldEnd>
std::optional<PackageFit> leftmostFit(std::string_view s, FieldEnd piuparts) {
  constexpr std::string_view kHead = "LOG-ALTERNATIVES: dpkg=";
  constexpr std::string_view kMiddle = ": piuparts=";
  for (size_t at = s.find(kHead); at != npos; at = s.find(kHead, at + 1)) {
    const size_t begin = at + kHead.size();
    const size_t colon = s.find(':', begin);
    if (colon == npos || colon == begin || s.substr(colon, kMiddle.size()) != kMiddle) continue;
    const size_t fieldBegin = colon + kMiddle.size();
    const size_t fieldEnd = piuparts(s, fieldBegin);
    if (fieldEnd == npos) continue;
    const bool hasColon = s.substr(fieldBegin, fieldEnd - fieldBegin).find(':') != npos;
    return PackageFit{s.substr(begin, colon - begin), hasColon};
  }
  return std::nullopt;
}

// "(?:[^:]+): ": text up to the next ':', which a blank must follow.
size_t plainField(std::string_view s, size_t begin) {
  const size_t end = s.find(':', begin);
  if (end == npos || end == begin || end + 1 >= s.size() || s[end + 1] != ' ') return npos;
  return end;
}

// "(?:[^:]+(?::[^: ][^:]*)*): ": colons followed by anything but a blank or a
// colon stay inside; the first ": " ends the field, and a "::" or a ':' at the
// line's end spoils it.
size_t epochField(std::string_view s, size_t begin) {
  if (begin >= s.size() || s[begin] == ':') return npos;
  for (size_t c = s.find(':', begin); c != npos; c = s.find(':', c + 1)) {
    if (c + 1 >= s.size() || s[c + 1] == ':') return npos;
    if (s[c + 1] == ' ') return c;
  }
  return npos;
}

std::optional<std::string_view> packageModel(std::string_view s) {
  const std::optional<PackageFit> fit = leftmostFit(s, epochField);
  if (!fit) return std::nullopt;
  return fit->package;
}

struct Clause {
  std::string_view from, to;
  size_t end;
};

// "--(?:install|slave) ([^ ]+) (?:[^ ]+) ([^ ]+)" tried at exactly `at`.
std::optional<Clause> clauseAt(std::string_view s, size_t at) {
  std::string_view rest = s.substr(at);
  size_t begin;
  if (rest.starts_with("--install ")) {
    begin = at + 10;
  } else if (rest.starts_with("--slave ")) {
    begin = at + 8;
  } else {
    return std::nullopt;
  }
  const size_t space1 = s.find(' ', begin);
  if (space1 == npos || space1 == begin) return std::nullopt;
  const size_t nameBegin = space1 + 1;
  const size_t space2 = s.find(' ', nameBegin);
  if (space2 == npos || space2 == nameBegin) return std::nullopt;
  const size_t toBegin = space2 + 1;
  size_t toEnd = s.find(' ', toBegin);
  if (toEnd == npos) toEnd = s.size();
  if (toEnd == toBegin) return std::nullopt;
  return Clause{s.substr(begin, space1 - begin), s.substr(toBegin, toEnd - toBegin), toEnd};
}

std::vector<link> distillModel(std::string_view line) {
  std::vector<link> records;
  const std::string_view trimmed = fuzz::trimModel(line);
  if (!trimmed.starts_with("LOG-ALTERNATIVES: ")) return records;
  const std::optional<std::string_view> package = packageModel(trimmed);
  if (!package) return records;
  size_t pos = 0;
  for (size_t at = trimmed.find("--", pos); at != npos; at = trimmed.find("--", pos)) {
    if (const std::optional<Clause> clause = clauseAt(trimmed, at)) {
      records.push_back(
          link{std::string(*package), std::string(clause->from), std::string(clause->to)});
      pos = clause->end;
    } else {
      pos = at + 1;
    }
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  piuparts::compilePatterns();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<piuparts::link> records;  // qualified: <unistd.h> declares a link() here
  piuparts::distillLine(
      line, [&](const piuparts::LinkView& v) { records.push_back(piuparts::toLink(v)); });

  if (!records.empty()) FUZZ_CHECK(fuzz::trimModel(line).starts_with("LOG-ALTERNATIVES: "));
  for (const piuparts::link& l : records) {
    FUZZ_CHECK(!l.Pkg.empty() && l.Pkg.find(':') == npos);
    FUZZ_CHECK(!l.From.empty() && l.From.find(' ') == npos);
    FUZZ_CHECK(!l.To.empty() && l.To.find(' ') == npos);
    FUZZ_CHECK(line.find(l.Pkg) != npos && line.find(l.From) != npos && line.find(l.To) != npos);
  }
  FUZZ_CHECK(records == distillModel(line));

  // Colons inside the piuparts field are all that may change what a line
  // gives against the pattern without them: wherever the fit found holds
  // none, the plain field fits at the same place and nowhere before it.
  const std::string_view trimmed = fuzz::trimModel(line);
  const std::optional<PackageFit> now = leftmostFit(trimmed, epochField);
  const std::optional<PackageFit> before = leftmostFit(trimmed, plainField);
  if (!now || !now->fieldHasColon) {
    FUZZ_CHECK(now.has_value() == before.has_value());
    if (now && before) FUZZ_CHECK(now->package == before->package);
  }
  if (before) FUZZ_CHECK(now.has_value());
  return 0;
}
