/*
 * Checks the JSON text that encodeLinks writes for sets of link records, byte for byte. Records go
 * into a LinkSet and a SharedLinkSet, pass through orderedLinks and encodeLinks, and end up in an
 * in-memory stream whose string the tests compare. Expected text is either spelled out or built by
 * textInOrder, which does no sorting, so its caller must supply records already in order and
 * without repeats. The random tests use fixed seeds and work out the expected order with an
 * ordinary sort of the three fields.
 */
#include "piuparts/output/links_text.h"

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using piuparts::link;

// Collects what is written, as the compressor would get it.
class TextSink : public atomically::Stream {
 public:
  // Pieces are appended as they arrive, so the collected text does not depend on how the encoder
  // divides its output.
  sys::Error write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

std::string encoded(std::span<const piuparts::LinkSet> sets) {
  TextSink sink;
  // A failure here is recorded without ending the function, so the caller still gets whatever text
  // was collected and can show it in its own comparison.
  EXPECT_FALSE(piuparts::encodeLinks(piuparts::orderedLinks(sets), sink));
  return sink.text;
}

// The text for records from one set and from a set split into shards, as
// a run's readers fill it: the same either way.
std::string builtText(const std::vector<link>& records) {
  const piuparts::LinkSet one(records.begin(), records.end());
  // The span views the single set in place, so both routes go through the same encoded().
  const std::string fromOne = encoded(std::span(&one, 1));
  piuparts::SharedLinkSet shared;
  for (const link& record : records)
    shared.insert(piuparts::viewOf(record), piuparts::toLink);
  std::string fromShards = encoded(shared.takeAll());
  // A mismatch between the two routes fails the calling test even when the sharded text, the one
  // returned, is what that test expects.
  EXPECT_EQ(fromOne, fromShards);
  return fromShards;
}

// The text of records already in the file's order, each object as the file
// writes it (LinksText.Shape pins that down).
std::string textInOrder(const std::vector<link>& ordered) {
  std::string text = "[";
  for (const link& record : ordered) {
    // The opening bracket alone makes the size 1, so the first record gets no comma and each later
    // one does. With no records the result is "[]" and a newline.
    if (text.size() > 1) text += ',';
    piuparts::appendLinkObject(text, record);
  }
  return text + "]\n";
}

std::vector<link> sortedPlainly(std::vector<link> records) {
  std::sort(records.begin(), records.end(), [](const link& a, const link& b) {
    // A later field counts only when the earlier ones are equal: the same Pkg and From with
    // targets "/a" and "/b" are ordered by To.
    return std::tie(a.Pkg, a.From, a.To) < std::tie(b.Pkg, b.From, b.To);
  });
  return records;
}

TEST(LinksText, Shape) {
  struct Case {
    const char* name;
    std::vector<link> links;
    std::string text;
  };
  const Case cases[] = {
      {"no links", {}, "[]\n"},
      {"one link",
       {{"nano", "/usr/bin/editor", "/bin/nano"}},
       R"([{"binpackage":"nano","from":"/usr/bin/editor","to":"/bin/nano"}])"
       "\n"},
      {"two links",
       {{"nano", "/usr/bin/editor", "/bin/nano"}, {"vim", "/usr/bin/vi", "/usr/bin/vim.basic"}},
       R"([{"binpackage":"nano","from":"/usr/bin/editor","to":"/bin/nano"},)"
       R"({"binpackage":"vim","from":"/usr/bin/vi","to":"/usr/bin/vim.basic"}])"
       "\n"},
      {"empty fields",
       {{"", "", ""}},
       R"([{"binpackage":"","from":"","to":""}])"
       "\n"},
      {"escapes in every field",
       {{"a&b", "/usr/bin/x\xff", "/opt/\"q\"<\\>\t"}},
       R"([{"binpackage":"a\u0026b","from":"/usr/bin/x\ufffd","to":"/opt/\"q\"\u003c\\\u003e\t"}])"
       "\n"},
      {"ordered by package, not as given",
       {{"b", "1", "2"}, {"a", "3", "4"}},
       R"([{"binpackage":"a","from":"3","to":"4"},{"binpackage":"b","from":"1","to":"2"}])"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(builtText(c.links), c.text);
  }
}

TEST(LinksText, ReadsBackWithAJsonReader) {
  std::mt19937 generator(42);
  const std::string alphabet = "az/.-_+:\"\\<>&\t\n\x01 \x7f";
  auto word = [&] {
    std::string w;
    // Lengths run from 0 to 11, so empty fields turn up among the random ones too.
    for (int n = static_cast<int>(generator() % 12); n > 0; --n)
      w += alphabet[generator() % alphabet.size()];
    if (generator() % 4 == 0)
      w += "\xc3\xa9\xe2\x80\xa8";  // whole characters only: they read back unchanged
    return w;
  };
  std::vector<link> links;
  links.reserve(500);
  for (int i = 0; i < 500; ++i)
    links.push_back({word(), word(), word()});
  links = sortedPlainly(links);
  // unique drops only neighbouring repeats, so the sort has to come first. Both steps are needed
  // for the size check and for matching parsed[i] with links[i].
  links.erase(std::unique(links.begin(), links.end()), links.end());
  const std::string text = builtText(links);
  ASSERT_TRUE(text.ends_with("]\n"));
  // With exceptions turned off, malformed text yields a discarded value instead of a throw;
  // is_array is false for it, and the assertion below prints the text.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << text;
  ASSERT_EQ(parsed.size(), links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    const nlohmann::json& object = parsed[i];
    ASSERT_TRUE(object.is_object());
    // The lookups by name below would not notice an extra key; the count does.
    ASSERT_EQ(object.size(), 3u);
    EXPECT_EQ(object["binpackage"], links[i].Pkg);
    EXPECT_EQ(object["from"], links[i].From);
    EXPECT_EQ(object["to"], links[i].To);
  }
}

TEST(LinksText, ByPackageInByteOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> packages;  // in any order
    std::vector<std::string> ordered;
  };
  // The expected orders are written by hand, so they do not lean on a sort in the test. "lib10"
  // precedes "lib2" because '1' is less than '2', and "a+" precedes "a-b" because '+' is 0x2B and
  // '-' is 0x2D. Names containing NUL are given an explicit length, since a plain literal would be
  // cut at the first NUL.
  const Case cases[] = {
      {"upper case first", {"abc", "ABC", "Abc", "aBc"}, {"ABC", "Abc", "aBc", "abc"}},
      {"a proper prefix first", {"ab", "a-b", "a", "a+"}, {"a", "a+", "a-b", "ab"}},
      {"bytes above 0x7F after ASCII",
       {"\xc3\xa9", "z", "\x80", "~", "\xff"},
       {"z", "~", "\x80", "\xc3\xa9", "\xff"}},
      {"empty name first", {"a", ""}, {"", "a"}},
      {"digits", {"lib2", "lib10", "lib1"}, {"lib1", "lib10", "lib2"}},
      // Longer than a word: the first eight bytes alike, or a NUL among them.
      {"long names alike at first",
       {"libgtk-3-common", "libgtk-3-0", "libgtk-3", "libgtk-3-0t64", "libgtk", "libgtk-4-1",
        std::string("libgtk\0", 7), std::string("libgtk\0\0-", 9)},
       {"libgtk", std::string("libgtk\0", 7), std::string("libgtk\0\0-", 9), "libgtk-3",
        "libgtk-3-0", "libgtk-3-0t64", "libgtk-3-common", "libgtk-4-1"}},
  };
  for (const Case& c : cases) {
    // One link path for each name: the order is the packages' alone.
    std::vector<link> given;
    for (const std::string& p : c.packages)
      given.push_back({p, "/usr/bin/x", "/t"});
    std::vector<link> ordered;
    for (const std::string& p : c.ordered)
      ordered.push_back({p, "/usr/bin/x", "/t"});
    SCOPED_TRACE(c.name);
    EXPECT_EQ(builtText(given), textInOrder(ordered));
  }
}

TEST(LinksText, GroupsPackagesAndOrdersWithinThem) {
  // Whatever the shards, one package's records stand together, sorted by
  // link path, then target.
  const std::vector<link> ordered = {
      {"A", "/usr/bin/a", "/x"},
      {"A", "/usr/bin/b", "/a"},
      {"A", "/usr/bin/b", "/b"},
      {"A", "/usr/bin/b", "/b2"},
      {"A", "/usr/bin/b-2", "/a"},
      {"A", "/usr/bin/bb", "/a"},
      {"B", "/usr/bin/a", "/y"},
      {"a", "/usr/bin/\x80", "/z"},
      {"a", "/usr/bin/\xff", "/z"},
      {"a-b", "", ""},
      {"a-b", "", "/"},
      {"ab", "/", ""},
  };
  std::mt19937 generator(3);
  for (int round = 0; round < 5; ++round) {
    std::vector<link> shuffled = ordered;
    std::shuffle(shuffled.begin(), shuffled.end(), generator);
    EXPECT_EQ(builtText(shuffled), textInOrder(ordered)) << "round " << round;
  }
}

TEST(LinksText, LargeSetsComeOutInAPlainSortsOrder) {
  // Hundreds of packages, dozens of records to each, many alike in their
  // first bytes; and one package only. The order is a plain sort's of the
  // three fields.
  const struct {
    const char* name;
    unsigned packages;
  } cases[] = {{"700 packages", 700}, {"one package", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding inside the loop keeps each case's records independent of the cases before it.
    std::mt19937 generator(4);
    std::vector<link> records;
    while (records.size() < 30000) {
      // The number is below c.packages and the suffix is drawn separately, so 700 allows up to
      // 1400 names and 1 allows two, "lib0" and "lib0-dev".
      const std::string pkg =
          "lib" + std::to_string(generator() % c.packages) + (generator() % 2 ? "-dev" : "");
      records.push_back({pkg, "/usr/bin/" + std::to_string(generator() % 500),
                         "/t" + std::to_string(generator() % 30)});
    }
    records = sortedPlainly(records);
    // Repeats are expected: with c.packages at 1 there are only 2 * 500 * 30 = 30000 different
    // records to draw 30000 times from. textInOrder would write each repeat, so they are removed
    // before the expected text is built.
    records.erase(std::unique(records.begin(), records.end()), records.end());
    const std::string expected = textInOrder(records);
    std::vector<link> shuffled = records;
    std::shuffle(shuffled.begin(), shuffled.end(), generator);
    EXPECT_EQ(builtText(shuffled), expected);
  }
}

}  // namespace
