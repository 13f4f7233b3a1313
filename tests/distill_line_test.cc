/*
 * Feeds single log lines to distillLine and compares the records it emits with an expected list.
 * The distill helper turns the callback's records into a vector, and checkCases runs it over a
 * table of named lines. Each table covers one part of the line format: the clauses, their spacing,
 * the prefix and fields, colons, trimming at the edges, and odd bytes. The last test skips the
 * table and calls distill on one shared line from several threads.
 */
#include "piuparts/distill/distill_line.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using namespace std::string_literals;
using piuparts::distillLine;
using piuparts::link;
using piuparts::LinkView;

// Appends one link per callback call, so the vector keeps the order of the calls and any
// duplicates. A line that yields nothing gives an empty vector. The string_view carries the
// length, so a NUL byte in the line does not cut it short.
std::vector<link> distill(std::string_view line) {
  std::vector<link> records;
  distillLine(line, [&records](const LinkView& v) { records.push_back(piuparts::toLink(v)); });
  return records;
}

// What the log-alternatives wrapper writes before the arguments it was given.
const std::string kHead =
    "LOG-ALTERNATIVES: dpkg=pkg: piuparts=pkg=1.0-1: /usr/bin/update-alternatives ";

// One table row. The records are expected in order, and an empty list means the line must yield
// nothing. A record holds the package, the link and the target: "--install /usr/bin/editor editor
// /usr/bin/vim.basic 30" after kHead gives {"pkg", "/usr/bin/editor", "/usr/bin/vim.basic"}. The
// middle word, the name, is matched but not recorded.
struct LineCase {
  const char* name;
  std::string line;
  std::vector<link> records;
};

// Compares whole vectors, so a missing, extra or reordered record fails the row. EXPECT_EQ rather
// than ASSERT_EQ lets the remaining rows run after a failure.
void checkCases(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    // The failing EXPECT_EQ is the same source line for every row, so the trace is what tells
    // which row it was.
    SCOPED_TRACE(c.name);
    // PrintToString quotes the line and escapes control characters, so a trailing carriage return
    // shows up in the failure text.
    EXPECT_EQ(distill(c.line), c.records) << "line: " << ::testing::PrintToString(c.line);
  }
}

// A clause is "--install" or "--slave" followed by three words. The search carries on after the
// third word, so the priority in "/usr/bin/xz 20 --slave" is passed over and may equally be
// absent. A slave needs no install before it, and repeated clauses are not merged. The dashed word
// must match exactly, in lower case, with a blank right after it, which is why "--installx" gives
// nothing.
TEST(DistillLine, ClausesAndTheirOrder) {
  checkCases({
      {"install",
       kHead + "--install /usr/bin/editor editor /usr/bin/vim.basic 30",
       {{"pkg", "/usr/bin/editor", "/usr/bin/vim.basic"}}},
      {"install then slaves, priority in no match",
       kHead + "--install /usr/bin/lzma lzma /usr/bin/xz 20 --slave /usr/share/man/man1/lzma.1.gz "
               "lzma.1.gz /usr/share/man/man1/xz.1.gz --slave /usr/bin/unlzma unlzma /usr/bin/unxz",
       {{"pkg", "/usr/bin/lzma", "/usr/bin/xz"},
        {"pkg", "/usr/share/man/man1/lzma.1.gz", "/usr/share/man/man1/xz.1.gz"},
        {"pkg", "/usr/bin/unlzma", "/usr/bin/unxz"}}},
      {"install without priority then slave",
       kHead + "--install /a a /b --slave /c c /d",
       {{"pkg", "/a", "/b"}, {"pkg", "/c", "/d"}}},
      {"options before the clause", kHead + "--quiet --install /a a /b 1", {{"pkg", "/a", "/b"}}},
      {"the same clause twice gives two records",
       kHead + "--install /a a /b 1 --install /a a /b 1",
       {{"pkg", "/a", "/b"}, {"pkg", "/a", "/b"}}},
      {"slave alone", kHead + "--slave /c c /d", {{"pkg", "/c", "/d"}}},
      {"words after the third are not part of the clause",
       kHead + "--install /a a /b c d e f",
       {{"pkg", "/a", "/b"}}},
      {"remove", kHead + "--remove editor /usr/bin/vim.basic", {}},
      {"remove-all", kHead + "--remove-all editor", {}},
      {"set", kHead + "--set editor /usr/bin/vim.basic", {}},
      {"auto and query", kHead + "--auto editor --query editor", {}},
      {"no arguments", kHead, {}},
      {"another word after the dashes", kHead + "--installx /a a /b 1", {}},
      {"upper-case word", kHead + "--INSTALL /a a /b 1", {}},
      {"one dash", kHead + "-install /a a /b 1", {}},
  });
}

// Exactly one blank separates the parts of a clause, and any other byte, tab included, belongs to
// a word. A clause may start in the middle of a word, as in "foo--install". Matches do not
// overlap: in "--install /a a --slave /c c /d" the target is "--slave", and the leftover "/c c /d"
// has no dashes to start another. Clauses are also found inside the fields, where the field's
// closing colon sticks to the target: "/b: " gives "/b:".
TEST(DistillLine, ClauseShape) {
  checkCases({
      {"two blanks between link and name", kHead + "--install /a  a /b 1", {}},
      {"two blanks after the word", kHead + "--install  /a a /b 1", {}},
      {"two blanks before the target", kHead + "--install /a a  /b 1", {}},
      {"a broken clause does not hide the next",
       kHead + "--install /a  a /b 1 --slave /c c /d",
       {{"pkg", "/c", "/d"}}},
      {"install with two words", kHead + "--install /a a", {}},
      {"install with two words and a blank", kHead + "--install /a a ", {}},
      {"install with one word", kHead + "--install /a", {}},
      {"a short clause takes the next clause's dashes as its target",
       kHead + "--install /a a --slave /c c /d",
       {{"pkg", "/a", "--slave"}}},
      {"a target glued to the next clause swallows it",
       kHead + "--slave /a a /b--slave /c c /d",
       {{"pkg", "/a", "/b--slave"}}},
      {"dashes glued to a word", kHead + "foo--install /a a /b 1", {{"pkg", "/a", "/b"}}},
      {"three dashes", kHead + "---install /a a /b 1", {{"pkg", "/a", "/b"}}},
      {"tab as separator", kHead + "--install\t/a a /b 1", {}},
      {"tab inside a word", kHead + "--install /a\tx a /b\t1", {{"pkg", "/a\tx", "/b\t1"}}},
      {"carriage return inside a word", kHead + "--install /a a /b\r 1", {{"pkg", "/a", "/b\r"}}},
      {"colons inside words", kHead + "--install a:b n c:d", {{"pkg", "a:b", "c:d"}}},
      {"clause inside the dpkg field",
       "LOG-ALTERNATIVES: dpkg=--install /a a /b: piuparts=p=1: x",
       {{"--install /a a /b", "/a", "/b:"}}},
      {"clause inside the piuparts field",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=--slave /a a /b: x",
       {{"p", "/a", "/b:"}}},
      {"clause in a field and after it",
       "LOG-ALTERNATIVES: dpkg=p --slave /a a /b: piuparts=q: --install /c c /d 1",
       {{"p --slave /a a /b", "/a", "/b:"}, {"p --slave /a a /b", "/c", "/d"}}},
  });
}

// Two conditions are at work. The trimmed line must begin with the 18-byte prefix, and somewhere
// in it the full shape "LOG-ALTERNATIVES: dpkg=...: piuparts=...: " must fit. The leftmost fit
// supplies the package for every clause in the line, even one standing before it. With
// "dpkg=first:amd64: ", the colon after "first" is not followed by " piuparts=", so that attempt
// fails and the later "dpkg=second: " supplies the package.
TEST(DistillLine, RecordShape) {
  checkCases({
      {"prefix without the blank", "LOG-ALTERNATIVES:dpkg=p: piuparts=q: --install /a a /b 1", {}},
      {"prefix in lower case", "log-alternatives: dpkg=p: piuparts=q: --install /a a /b 1", {}},
      {"prefix in mixed case", "Log-Alternatives: dpkg=p: piuparts=q: --install /a a /b 1", {}},
      // Only the 18th byte, the blank, tells these from an alternatives line:
      // the shape that fits later on must not count.
      {"prefix without the blank, a valid record after it",
       "LOG-ALTERNATIVES:x LOG-ALTERNATIVES: dpkg=p: piuparts=q: --install /a n /b 1",
       {}},
      {"prefix in mixed case, a valid record after it",
       "Log-Alternatives: LOG-ALTERNATIVES: dpkg=p: piuparts=q: --install /a n /b 1",
       {}},
      {"prefix in lower case at its last letter, a valid record after it",
       "LOG-ALTERNATIVEs: LOG-ALTERNATIVES: dpkg=p: piuparts=q: --install /a n /b 1",
       {}},
      {"prefix not at the start",
       "0m12.3s DUMP: LOG-ALTERNATIVES: dpkg=p: piuparts=q: --install /a a /b 1",
       {}},
      {"prefix alone", "LOG-ALTERNATIVES: ", {}},
      {"prefix without the blank alone", "LOG-ALTERNATIVES:", {}},
      {"empty line", "", {}},
      {"package with blanks",
       "LOG-ALTERNATIVES: dpkg=a b: piuparts=q: --install /a a /b 1",
       {{"a b", "/a", "/b"}}},
      {"package with an architecture: the first colon ends it",
       "LOG-ALTERNATIVES: dpkg=libfoo1:amd64: piuparts=q: --install /a a /b 1",
       {}},
      {"empty dpkg field", "LOG-ALTERNATIVES: dpkg=: piuparts=q: --install /a a /b 1", {}},
      {"empty piuparts field", "LOG-ALTERNATIVES: dpkg=p: piuparts=: --install /a a /b 1", {}},
      {"no blank after the piuparts field",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=q:--install /a a /b 1",
       {}},
      {"two blanks before piuparts",
       "LOG-ALTERNATIVES: dpkg=p:  piuparts=q: --install /a a /b 1",
       {}},
      // Trimmed first, the line no longer ends in ": ".
      {"nothing after the piuparts field but a blank",
       "LOG-ALTERNATIVES: dpkg=--install /a a /b: piuparts=q: ",
       {}},
      {"rest is only the clause",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=q: --install /a a /b",
       {{"p", "/a", "/b"}}},
      {"other text between prefix and dpkg",
       "LOG-ALTERNATIVES: x dpkg=p: piuparts=q: --install /a a /b 1",
       {}},
      {"shape fits only after a second prefix",
       "LOG-ALTERNATIVES: dpkg=first:amd64: piuparts=x: LOG-ALTERNATIVES: dpkg=second: "
       "piuparts=s=1: --install /a a /b 1",
       {{"second", "/a", "/b"}}},
      {"shape fits twice: the leftmost supplies the package",
       "LOG-ALTERNATIVES: dpkg=one: piuparts=o=1: LOG-ALTERNATIVES: dpkg=two: piuparts=t=1: "
       "--install /a a /b 1",
       {{"one", "/a", "/b"}}},
      {"shape after a second prefix supplies the package for clauses before it",
       "LOG-ALTERNATIVES: --install /a a /b 1 LOG-ALTERNATIVES: dpkg=late: piuparts=l: x",
       {{"late", "/a", "/b"}}},
  });
}

// The piuparts field names the tested objects as pkg=version, and a version
// with an epoch holds a colon: such colons stay inside the field as long as
// neither a blank nor another colon follows them.
TEST(DistillLine, ColonsInThePiupartsField) {
  // In "piuparts=vim=2:9.0.1378-2: " the first colon is followed by "9" and stays in the field;
  // the second is followed by a blank and ends it. In "p=2::1.0: " the first colon is followed by
  // another, so the shape fails there and only a later prefix can still supply a package. The dpkg
  // field has no such allowance: its first colon ends it.
  checkCases({
      {"an epoch",
       "LOG-ALTERNATIVES: dpkg=vim: piuparts=vim=2:9.0.1378-2: /usr/bin/update-alternatives "
       "--install /usr/bin/editor editor /usr/bin/vim.basic 30",
       {{"vim", "/usr/bin/editor", "/usr/bin/vim.basic"}}},
      {"several objects, one with an epoch",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=a=1.0-1 p=1:2.0-1 c=3: --install /a n /b 1",
       {{"p", "/a", "/b"}}},
      {"several epochs and an architecture",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=p:amd64=1:2.0-1 q=3:1:4: --install /a n /b 1",
       {{"p", "/a", "/b"}}},
      {"a colon right after the equals sign",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=p=:1: --install /a n /b 1",
       {{"p", "/a", "/b"}}},
      {"a double colon spoils the field",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=p=2::1.0: --install /a n /b 1",
       {}},
      {"a colon at the field's end spoils it",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=p=2:: --install /a n /b 1",
       {}},
      {"the field may not begin with a colon",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=:1: --install /a n /b 1",
       {}},
      {"': ' inside the field ends it there, and what follows is the rest",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=p=2: x:1: --install /a n /b 1",
       {{"p", "/a", "/b"}}},
      {"': ' inside the field: the rest may hold a second, spoilt field",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=q=1: piuparts=r:: --install /a n /b 1",
       {{"p", "/a", "/b"}}},
      {"nothing after the epoch's field but its colon",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=p=2:1.0:",
       {}},
      {"an epoch as the line's end, the blank trimmed away",
       "LOG-ALTERNATIVES: dpkg=p: piuparts=p=2:1.0: ",
       {}},
      {"two prefixes, an epoch in the first: the first supplies the package",
       "LOG-ALTERNATIVES: dpkg=one: piuparts=o=1:1: LOG-ALTERNATIVES: dpkg=two: piuparts=t=1: "
       "--install /a a /b 1",
       {{"one", "/a", "/b"}}},
      {"two prefixes, a spoilt epoch in the first: the second supplies it",
       "LOG-ALTERNATIVES: dpkg=one: piuparts=o=1::1: LOG-ALTERNATIVES: dpkg=two: "
       "piuparts=t=2:1: --install /a a /b 1",
       {{"two", "/a", "/b"}}},
      {"the field runs on through a second prefix to the first ': '",
       "LOG-ALTERNATIVES: dpkg=one: piuparts=o=1:x LOG-ALTERNATIVES: dpkg=two: piuparts=t=1: "
       "--install /a a /b 1",
       {{"one", "/a", "/b"}}},
      {"an architecture in the dpkg field still spoils it",
       "LOG-ALTERNATIVES: dpkg=libfoo1:amd64: piuparts=p=1:2: --install /a a /b 1",
       {}},
  });
}

// The line ends in a target with no priority after it, so any trailing byte that is not trimmed
// shows up in the last record: an untrimmed "\r" would give "/d\r".
TEST(DistillLine, TrimmingAtTheEdges) {
  const std::string line = kHead + "--install /a a /b 1 --slave /c c /d";
  const std::vector<link> both = {{"pkg", "/a", "/b"}, {"pkg", "/c", "/d"}};
  // Expected records when the tail is kept: it sticks to the last target, and the first record is
  // unaffected.
  auto withLast = [](const std::string& tail) {
    return std::vector<link>{{"pkg", "/a", "/b"}, {"pkg", "/c", "/d" + tail}};
  };

  // The mixed row alternates one-byte and multi-byte white space at both ends, so trimming has to
  // repeat until neither kind is left.
  std::vector<LineCase> cases = {
      {"two leading blanks", "  " + line, both},
      {"trailing carriage return", line + "\r", both},
      {"leading blanks and trailing carriage return", "  " + line + "\r", both},
      {"trailing tab", line + "\t", both},
      {"mixed white space", " \t\xe3\x80\x80\xc2\xa0\v\f" + line + " \xe2\x80\xa8\r\xc2\x85", both},
  };
  const struct {
    const char* name;
    const char* bytes;
  } spaces[] = {
      {"U+0085", "\xc2\x85"},     {"U+00A0", "\xc2\xa0"},     {"U+1680", "\xe1\x9a\x80"},
      {"U+2000", "\xe2\x80\x80"}, {"U+200A", "\xe2\x80\x8a"}, {"U+2028", "\xe2\x80\xa8"},
      {"U+2029", "\xe2\x80\xa9"}, {"U+202F", "\xe2\x80\xaf"}, {"U+205F", "\xe2\x81\x9f"},
      {"U+3000", "\xe3\x80\x80"},
  };
  // Each character goes on both ends at once, so a row passes only if it is trimmed at the front
  // and at the back.
  for (const auto& s : spaces) {
    cases.push_back({s.name, s.bytes + line + s.bytes, both});
  }
  // Not white space: at the front they hide the prefix, at the end they stay in the last word.
  const struct {
    const char* name;
    const char* bytes;
  } others[] = {
      {"U+200B", "\xe2\x80\x8b"},       {"raw byte 0xA0", "\xa0"},    {"raw byte 0x85", "\x85"},
      {"truncated U+3000", "\xe3\x80"}, {"truncated U+00A0", "\xc2"}, {"file separator", "\x1c"},
  };
  // Multi-byte white space counts only as a complete UTF-8 sequence: U+00A0 is the bytes C2 A0, so
  // A0 or C2 alone is ordinary data.
  for (const auto& o : others) {
    cases.push_back({o.name, o.bytes + line, {}});
    cases.push_back({o.name, line + o.bytes, withLast(o.bytes)});
    // Trimming removes the carriage return and the blank, then stops at the first byte that is not
    // white space, which stays in the target.
    cases.push_back({o.name, line + o.bytes + " \r", withLast(o.bytes)});
  }
  checkCases(cases);
}

// Fields are taken as raw bytes, with no decoding or replacing of invalid UTF-8. Unicode white
// space inside a word does not split it; only the ASCII blank does.
TEST(DistillLine, RecordsCarryTheBytesUnchanged) {
  // A hex escape takes in every hex digit after it, so "\xa0y" works because "y" is not one; a
  // letter from a to f there would change the escape. The rows with NUL need the s suffix, since a
  // plain literal would end at the first NUL when converted to std::string.
  checkCases({
      {"invalid UTF-8 in every field",
       "LOG-ALTERNATIVES: dpkg=p\xff\xfe: piuparts=q\xc0: --install /a\xc3 a\x80 /b\xe3\x80 1",
       {{"p\xff\xfe", "/a\xc3", "/b\xe3\x80"}}},
      {"non-ASCII package and paths",
       "LOG-ALTERNATIVES: dpkg=caf\xc3\xa9: piuparts=q: --install /\xe2\x82\xac n "
       "/\xf0\x9f\x98\x80 1",
       {{"caf\xc3\xa9", "/\xe2\x82\xac", "/\xf0\x9f\x98\x80"}}},
      {"white space inside words is kept",
       kHead + "--install /a\xe3\x80\x80x n /b\xc2\xa0y 1",
       {{"pkg", "/a\xe3\x80\x80x", "/b\xc2\xa0y"}}},
      {"NUL bytes",
       "LOG-ALTERNATIVES: dpkg=p\0q: piuparts=r: --install /a\0 n /b 1"s,
       {{"p\0q"s, "/a\0"s, "/b"}}},
  });
}

// Eight threads make 2000 calls each on the same constant line, so state shared between calls of
// distillLine could show up as wrong records.
TEST(DistillLine, SafeFromSeveralThreads) {
  const std::string line = kHead + "--install /a a /b 1 --slave /c c /d";
  const std::vector<link> expected = {{"pkg", "/a", "/b"}, {"pkg", "/c", "/d"}};
  // One counter per thread, so no lock is needed. The vector must not be resized while the threads
  // run, as they write into its elements.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop changes it while the thread runs; the rest is
    // captured by reference and outlives the threads through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (distill(line) != expected) ++mismatches[t];
      }
    });
  }
  // Joining makes the counters safe to read below, and a std::thread destroyed while still
  // joinable would terminate the program.
  for (std::thread& t : threads)
    t.join();
  for (const int m : mismatches)
    EXPECT_EQ(m, 0);
}

}  // namespace
