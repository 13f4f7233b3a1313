// Quotes the input and reads the result back with a decoder of the escapes
// written here: the quoted text must be one terminal-safe, valid UTF-8 line
// that gives back exactly the input bytes, and each escape must be the one
// that byte or character calls for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "piuparts/diagnostics/quote.h"
#include "utf8_model.h"

namespace {

std::optional<char32_t> hexValue(std::string_view digits) {
  char32_t value = 0;
  for (char c : digits) {
    if (c >= '0' && c <= '9')
      value = value << 4 | static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value = value << 4 | static_cast<char32_t>(c - 'a' + 10);
    else
      return std::nullopt;
  }
  return value;
}

// Characters whose class is settled and unlikely to move between Unicode
// versions: a few ranges of controls, formats, separators, private use and
// non-characters, and of letters and symbols.
bool surelyNotPrintable(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || c == 0x3000 || (c >= 0xE000 && c <= 0xF8FF) ||
         c == 0xFEFF || c == 0xFFFE || c == 0xFFFF || c >= 0xF0000;
}
bool surelyPrintable(char32_t c) {
  return (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF) || (c >= 0x391 && c <= 0x3A1) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) || c == 0xFFFD;
}

// The named escape for c, if it has one.
char namedEscape(char32_t c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

void checkRoundTrip(std::string_view input, std::string_view quoted) {
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string decoded;
  while (!body.empty()) {
    // What the input holds at the place we have reached.
    FUZZ_CHECK(decoded.size() < input.size());
    const fuzz::Char at = fuzz::decodeFront(input.substr(decoded.size()));

    FUZZ_CHECK(body[0] != '"');
    if (body[0] != '\\') {
      const fuzz::Char raw = fuzz::decodeFront(body);
      FUZZ_CHECK(raw.size > 0);
      FUZZ_CHECK(!surelyNotPrintable(raw.value));
      FUZZ_CHECK(raw.value >= 0x20 && raw.value != 0x7F);
      decoded.append(body.substr(0, static_cast<size_t>(raw.size)));
      body.remove_prefix(static_cast<size_t>(raw.size));
      continue;
    }

    FUZZ_CHECK(body.size() >= 2);
    const char kind = body[1];
    body.remove_prefix(2);
    size_t digits = 0;
    if (kind == 'x')
      digits = 2;
    else if (kind == 'u')
      digits = 4;
    else if (kind == 'U')
      digits = 8;
    if (digits == 0) {
      char32_t c = kind;
      if (kind != '\\' && kind != '"') {
        c = 0;
        for (char32_t named : {U'\a', U'\b', U'\f', U'\n', U'\r', U'\t', U'\v'}) {
          if (namedEscape(named) == kind) c = named;
        }
        FUZZ_CHECK(c != 0);
      }
      decoded += static_cast<char>(c);
      continue;
    }

    FUZZ_CHECK(body.size() >= digits);
    const std::optional<char32_t> value = hexValue(body.substr(0, digits));
    FUZZ_CHECK(value.has_value());
    body.remove_prefix(digits);
    if (kind == 'x') {
      // A control without a name, DEL, or a byte that begins no character.
      if (*value < 0x80)
        FUZZ_CHECK((*value < 0x20 && namedEscape(*value) == 0) || *value == 0x7F);
      else
        FUZZ_CHECK(at.size == 0);
      decoded += static_cast<char>(*value);
      continue;
    }
    FUZZ_CHECK(kind == 'u' ? *value >= 0x80 && *value < 0x10000
                           : *value >= 0x10000 && *value <= 0x10FFFF);
    FUZZ_CHECK(*value < 0xD800 || *value > 0xDFFF);
    FUZZ_CHECK(!surelyPrintable(*value));
    fuzz::appendUtf8(decoded, *value);
  }
  FUZZ_CHECK(decoded == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = piuparts::quote(input);
  for (char c : quoted) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F);
  }
  FUZZ_CHECK(fuzz::isValidUtf8(quoted));
  checkRoundTrip(input, quoted);
  return 0;
}
