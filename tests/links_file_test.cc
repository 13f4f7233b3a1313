/*
 * Follows link records on their way to a JSON file. orderLinks empties a LinkSet into a vector
 * sorted by package, link path and target, linksText renders a vector in the order it is given,
 * and encodeLinks passes that same text to a stream and returns the stream's error. Small cases
 * spell out the expected result by hand, while generated ones are checked against a separate JSON
 * parser or a plain sort. The generators have fixed seeds, so a failing input comes back on the
 * next run.
 */
#include "piuparts/output/links_file.h"

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using piuparts::link;
using piuparts::LinkSet;
using piuparts::linksText;
using piuparts::orderLinks;

// Keeps every write it is given, or fails them all.
class RecordingStream final : public atomically::Stream {
 public:
  // The data is copied and counted before the failure is returned, so a refused write still shows
  // up in writes.
  sys::Error write(std::string_view data) override {
    writes.emplace_back(data);
    return failure;
  }
  // One element per call, so the size tells a single write from several pieces.
  std::vector<std::string> writes;
  // Left at its default it tests false, which callers read as success.
  sys::Error failure;
};

// Keeps order and repeats, so a package split into two groups would show in the result.
std::vector<std::string> packages(const std::vector<link>& links) {
  std::vector<std::string> names;
  for (const link& l : links)
    names.push_back(l.Pkg);
  return names;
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
      {"kept in the order given",
       {{"b", "1", "2"}, {"a", "3", "4"}},
       R"([{"binpackage":"b","from":"1","to":"2"},{"binpackage":"a","from":"3","to":"4"}])"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linksText(c.links), c.text);
  }
}

TEST(LinksText, ReadsBackWithAJsonReader) {
  std::mt19937 generator(42);
  const std::string alphabet = "az/.-_+:\"\\<>&\t\n\x01 \x7f";
  // Gives 0 to 11 characters from the alphabet and, about one time in four, a two-byte and a
  // three-byte character after them, so a word has at most 16 bytes and may be empty.
  auto word = [&] {
    std::string w;
    for (int n = static_cast<int>(generator() % 12); n > 0; --n)
      w += alphabet[generator() % alphabet.size()];
    if (generator() % 4 == 0)
      w += "\xc3\xa9\xe2\x80\xa8";  // whole characters only: they read back unchanged
    return w;
  };
  std::vector<link> links;
  for (int i = 0; i < 500; ++i)
    links.push_back({word(), word(), word()});
  const std::string text = linksText(links);
  ASSERT_TRUE(text.ends_with("]\n"));
  // With exceptions turned off, malformed text yields a discarded value that is not an array, so
  // the next assertion fails and prints the text.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << text;
  ASSERT_EQ(parsed.size(), links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    const nlohmann::json& object = parsed[i];
    ASSERT_TRUE(object.is_object());
    // Exactly three members, so an extra key fails even when the three known ones are right.
    ASSERT_EQ(object.size(), 3u);
    EXPECT_EQ(object["binpackage"], links[i].Pkg);
    EXPECT_EQ(object["from"], links[i].From);
    EXPECT_EQ(object["to"], links[i].To);
  }
}

TEST(OrderLinks, ByPackageInByteOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> packages;  // in any order
    std::vector<std::string> ordered;
  };
  // Names compare as unsigned bytes, with the shorter first when one is a prefix of the other. '+'
  // is 0x2B, '-' is 0x2D and 'b' is 0x62, which gives a, a+, a-b, ab. Comparing signed chars would
  // wrongly put \x80 ahead of z.
  const Case cases[] = {
      {"no links", {}, {}},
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
    SCOPED_TRACE(c.name);
    LinkSet set;
    // The set's current size goes into the link path, giving each record a path of its own.
    for (const std::string& p : c.packages)
      set.insert({p, "/usr/bin/" + std::to_string(set.size()), "/t"});
    EXPECT_EQ(packages(orderLinks(set)), c.ordered);
    // Ordering consumes the set: the records are in the result and none stay behind.
    EXPECT_TRUE(set.empty());
  }
}

TEST(OrderLinks, GroupsPackagesAndOrdersWithinThem) {
  // Whatever the set's order, one package's records stand together, sorted by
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
  for (int round = 0; round < 50; ++round) {
    std::vector<link> shuffled = ordered;
    std::shuffle(shuffled.begin(), shuffled.end(), generator);
    // The last argument runs from 1 to 64. For a hashed set it is the minimum bucket count, so
    // both the crowding and the iteration order change between rounds.
    LinkSet set(shuffled.begin(), shuffled.end(), generator() % 64 + 1);
    ASSERT_EQ(set.size(), ordered.size());
    EXPECT_EQ(orderLinks(set), ordered) << "round " << round;
  }
}

TEST(OrderLinks, LargeSetsComeOutInTheSameOrder) {
  // Hundreds of packages, dozens of records to each: the same order as a
  // plain sort of the records.
  std::mt19937 generator(4);
  std::vector<link> records;
  LinkSet set;
  // The draws allow 700 * 2 * 50 * 3 = 210000 different records, so 30000 distinct ones are
  // reached without trouble.
  while (set.size() < 30000) {
    const std::string pkg =
        "lib" + std::to_string(generator() % 700) + (generator() % 2 ? "-dev" : "");
    link record{pkg, "/usr/bin/" + std::to_string(generator() % 50),
                "/t" + std::to_string(generator() % 3)};
    // A repeated draw is refused by the set and must stay out of the vector too, or the two would
    // differ in length.
    if (set.insert(record).second) records.push_back(record);
  }
  std::sort(records.begin(), records.end(), [](const link& a, const link& b) {
    return std::tie(a.Pkg, a.From, a.To) < std::tie(b.Pkg, b.From, b.To);
  });
  EXPECT_EQ(orderLinks(set), records);
  EXPECT_TRUE(set.empty());
}

// The two A records are inserted with B between them and must still come out side by side.
TEST(OrderLinks, PackagesABAComeOutAAB) {
  LinkSet set;
  set.insert({"A", "/usr/bin/one", "/one"});
  set.insert({"B", "/usr/bin/two", "/two"});
  set.insert({"A", "/usr/bin/three", "/three"});
  EXPECT_EQ(packages(orderLinks(set)), (std::vector<std::string>{"A", "A", "B"}));
}

TEST(EncodeLinks, HandsTheWholeTextOverInOneWrite) {
  const std::vector<link> links = {{"nano", "/usr/bin/editor", "/bin/nano"},
                                   {"nano", "/usr/bin/pico", "/bin/nano"},
                                   {"xz-utils", "/usr/bin/lzma", "/usr/bin/xz"}};
  // The empty list counts as well: its text is still one write, not none.
  for (const std::vector<link>& list : {std::vector<link>{}, links}) {
    SCOPED_TRACE(std::to_string(list.size()) + " links");
    RecordingStream out;
    const sys::Error error = piuparts::encodeLinks(list, out);
    EXPECT_FALSE(error) << error.text();
    // Stops the test here on a wrong count, since the next line reads the first element.
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0], linksText(list));
  }
}

TEST(EncodeLinks, ReturnsTheStreamError) {
  RecordingStream out;
  out.failure = sys::Error::failure("write /tmp/quelvar-1: No space left on device");
  const sys::Error error = piuparts::encodeLinks({{"p", "/f", "/t"}}, out);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "write /tmp/quelvar-1: No space left on device");
  // The failed write is not tried again.
  EXPECT_EQ(out.writes.size(), 1u);
}

}  // namespace
