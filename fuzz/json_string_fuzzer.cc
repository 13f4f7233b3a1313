// Writes the input as a JSON string and checks it three ways: byte for byte
// against an encoder written here from the links-file rules, through an
// independent JSON reader (which must give back the input with each byte that
// begins no valid UTF-8 sequence replaced by U+FFFD), and for the characters
// that must never stand raw in the file.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "piuparts/output/links_text.h"
#include "utf8_model.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The decoded text a JSON reader must see.
std::string readBackModel(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const fuzz::Char c = fuzz::decodeFront(s);
    if (c.size == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, static_cast<size_t>(c.size)));
      s.remove_prefix(static_cast<size_t>(c.size));
    }
  }
  return out;
}

std::string encodeModel(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const fuzz::Char c = fuzz::decodeFront(s);
    if (c.size == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    switch (c.value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (c.value < 0x20 || c.value == '<' || c.value == '>' || c.value == '&') {
          out += "\\u00";
          out += kHex[c.value >> 4];
          out += kHex[c.value & 0xF];
        } else {
          out.append(s.substr(0, static_cast<size_t>(c.size)));
        }
    }
    s.remove_prefix(static_cast<size_t>(c.size));
  }
  out += '"';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Appends: what the buffer already holds stays.
  constexpr std::string_view kBefore = "[{\"from\":";
  std::string out(kBefore);
  piuparts::appendJsonString(out, input);
  FUZZ_CHECK(std::string_view(out).substr(0, kBefore.size()) == kBefore);
  const std::string_view written = std::string_view(out).substr(kBefore.size());

  for (char c : written) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string_view::npos);
  FUZZ_CHECK(fuzz::isValidUtf8(written));

  FUZZ_CHECK(written == encodeModel(input));

  const nlohmann::json parsed = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_string());
  FUZZ_CHECK(parsed.get_ref<const std::string&>() == readBackModel(input));
  return 0;
}
