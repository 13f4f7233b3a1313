/*
 * Tests appendJsonString, which appends a string to a buffer as a quoted JSON literal, with a
 * table of exact outputs, with each byte value alone and with random input. The random tests judge
 * the output by parsing it with nlohmann::json and by scanning it with hasRawForbidden for
 * characters that must be escaped. Valid UTF-8 from randomText must come back unchanged, while
 * arbitrary bytes need only give a well-formed string. The generators have fixed seeds, so a
 * failing round fails again with the same input.
 */
#include "piuparts/output/links_text.h"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil.h"

namespace {

using piuparts::appendJsonString;
using testutil::hex;

// Starts from an empty buffer, so the result is the literal alone, with both its quotes.
std::string escaped(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(AppendJsonString, Escapes) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that the NUL row keeps all three of its bytes.
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  // Invalid UTF-8 costs one escape per byte, not per broken sequence: "\xe6\x97" gives two. The
  // byte that breaks a sequence is looked at afresh, so "\xc3\xc3\xa9" gives one escape and then a
  // plain e acute. Some literals are split in two because a hex escape swallows every hex digit
  // after it: "\xc3a" would be a single escape.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain ASCII", "/usr/bin/editor", "/usr/bin/editor"},
      {"quotation mark", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"slash stays", "a/b", "a/b"},
      {"backspace", "\b", "\\b"},
      {"tab", "\t", "\\t"},
      {"line feed", "\n", "\\n"},
      {"form feed", "\f", "\\f"},
      {"carriage return", "\r", "\\r"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"U+0001", "\x01", "\\u0001"},
      {"vertical tab", "\v", "\\u000b"},
      {"escape", "\x1b", "\\u001b"},
      {"U+001F", "\x1f", "\\u001f"},
      {"space", " ", " "},
      {"DEL unchanged", "\x7f", "\x7f"},
      {"less than", "<", "\\u003c"},
      {"greater than", ">", "\\u003e"},
      {"ampersand", "a&b", "a\\u0026b"},
      {"markup", "</script>", "\\u003c/script\\u003e"},
      {"U+2028", "\xe2\x80\xa8", "\\u2028"},
      {"U+2029", "x\xe2\x80\xa9y", "x\\u2029y"},
      {"U+2027 unchanged", "\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"U+202A unchanged", "\xe2\x80\xaa", "\xe2\x80\xaa"},
      {"U+0080, two bytes", "\xc2\x80", "\xc2\x80"},
      {"e acute, two bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"U+0800, three bytes", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"sun, three bytes", "\xe6\x97\xa5", "\xe6\x97\xa5"},
      {"U+FFFD itself", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"U+1F600, four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lone continuation", "\x80", "\\ufffd"},
      {"continuation after ASCII",
       "a\xbf"
       "b",
       "a\\ufffdb"},
      {"lone lead at the end", "\xc3", "\\ufffd"},
      {"lead before ASCII",
       "\xc3"
       "a",
       "\\ufffda"},
      {"truncated three bytes", "\xe6\x97", "\\ufffd\\ufffd"},
      {"truncated three bytes before ASCII",
       "\xe6\x97"
       "a",
       "\\ufffd\\ufffda"},
      {"truncated four bytes", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"overlong slash", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong C1", "\xc1\xbf", "\\ufffd\\ufffd"},
      {"overlong three bytes", "\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"F5", "\xf5", "\\ufffd"},
      {"F5..FF", "\xf5\xf8\xfc\xfe\xff", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"F5 with continuations", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"valid after invalid", "\xff\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"two leads", "\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"escape after invalid", "\xe6<", "\\ufffd\\u003c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + hex(c.in));
    EXPECT_EQ(escaped(c.in), "\"" + c.out + "\"");
  }
}

// The second call must add exactly two quotes and no separator. The result is not valid JSON, so
// it is compared as plain text.
TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "{\"to\":";
  appendJsonString(out, "a&b");
  appendJsonString(out, "");
  EXPECT_EQ(out, "{\"to\":\"a\\u0026b\"\"\"");
}

TEST(AppendJsonString, EveryByteAlone) {
  // Each single byte either stands for itself or becomes one escape; above
  // 0x7F nothing is a character on its own.
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    SCOPED_TRACE(hex(in));
    const std::string out = escaped(in);
    // The last argument turns exceptions off: malformed text gives a discarded value, for which
    // is_string() is false.
    const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << out;
    EXPECT_EQ(parsed.get<std::string>(), b < 0x80 ? in : "\xef\xbf\xbd");
  }
}

// A random string of characters from every UTF-8 length, the escaped ones
// included, encoded in UTF-8.
std::string randomText(std::mt19937& generator) {
  // The first four ranges leave out the surrogates, U+D800 to U+DFFF, which have no valid UTF-8
  // form. The narrow ranges make rare cases common: 0x2026 to 0x202a holds U+2028 and U+2029, and
  // 0x20 to 0x40 holds the quotation mark, "&", "<" and ">".
  static constexpr char32_t kRanges[][2] = {
      {0x00, 0x7f},     {0x80, 0x7ff},       {0x800, 0xd7ff},    {0xe000, 0xffff},
      {0x2026, 0x202a}, {0x10000, 0x10ffff}, {0x1f600, 0x1f64f}, {0x20, 0x40},
  };
  std::string text;
  // Counts characters, not bytes: 0 to 39 of them, so the empty string comes up too.
  const int length = static_cast<int>(generator() % 40);
  for (int i = 0; i < length; ++i) {
    const auto& range = kRanges[generator() % std::size(kRanges)];
    // The + 1 puts the upper bound within reach.
    const char32_t c = range[0] + generator() % (range[1] - range[0] + 1);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xc0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      // U+2028 shows the split: the top four bits give e2, the middle six 80, the low six a8.
      text += static_cast<char>(0xe0 | c >> 12);
      text += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      text += static_cast<char>(0xf0 | c >> 18);
      text += static_cast<char>(0x80 | (c >> 12 & 0x3f));
      text += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return text;
}

// What must never stand unescaped in the output.
bool hasRawForbidden(std::string_view json) {
  // Drops the surrounding quotes. The text must be at least two bytes long, or the length would
  // wrap; the callers first assert that it parsed as a string.
  const std::string_view inner = json.substr(1, json.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control
    // character.
    const auto b = static_cast<unsigned char>(inner[i]);
    if (b < 0x20 || b == '<' || b == '>' || b == '&') return true;
    if (inner.substr(i).starts_with("\xe2\x80\xa8") || inner.substr(i).starts_with("\xe2\x80\xa9"))
      return true;
  }
  return false;
}

// Equality shows that no character was lost or changed. The raw check is needed as well, because
// an unescaped "<" or "&" would also survive the round trip.
TEST(AppendJsonString, ValidTextRoundTripsThroughAJsonReader) {
  std::mt19937 generator(20240601);
  for (int round = 0; round < 20000; ++round) {
    const std::string in = randomText(generator);
    const std::string out = escaped(in);
    const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << "not a JSON string: " << hex(out);
    ASSERT_EQ(parsed.get<std::string>(), in) << hex(in);
    ASSERT_FALSE(hasRawForbidden(out)) << hex(out);
  }
}

// There is no round trip here, since bytes replaced by U+FFFD cannot be recovered. The parser
// rejects invalid UTF-8 inside strings, so a bad byte copied through would fail is_string().
TEST(AppendJsonString, AnyBytesGiveValidJson) {
  std::mt19937 generator(7);
  for (int round = 0; round < 20000; ++round) {
    // Mostly bytes that start or continue multi-byte sequences.
    std::string in(generator() % 12, '\0');
    // One byte in four may have any value; the others lie in 0x80 to 0xFF.
    for (char& c : in)
      c = static_cast<char>(generator() % 4 == 0 ? generator() : 0x80 | generator() % 0x80);
    const std::string out = escaped(in);
    const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(parsed.is_string())
        << "not valid JSON in UTF-8 for " << hex(in) << ": " << hex(out);
    ASSERT_FALSE(hasRawForbidden(out)) << hex(out);
  }
}

}  // namespace
