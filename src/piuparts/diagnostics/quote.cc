/*
 * Renders arbitrary bytes as a double-quoted string for messages, such as a rejected option value.
 * quote decodes one character at a time and takes the first form that fits: a hex escape for
 * invalid bytes, a backslash, the character itself, a short escape, then a numeric one.
 */
#include "piuparts/diagnostics/quote.h"

#include <utf8proc.h>

#include "piuparts/text/utf8.h"

namespace piuparts {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` lower-case digits, highest first and zero-padded: 0x1B with 2 digits
// shifts by 4, then 0, giving "1b". Higher bits are dropped, so the caller picks a sufficient
// width.
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

}  // namespace

bool isPrintable(char32_t c) {
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    const std::string_view bytes = s.substr(0, static_cast<size_t>(r.size));
    s.remove_prefix(bytes.size());
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    const char32_t c = r.value;
    // Must come before the isPrintable test: both characters are punctuation and would otherwise
    // be copied bare, ending the string early or starting a false escape.
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (isPrintable(c)) {
      out += bytes;
      continue;
    }
    // Each continue here goes on with the while loop; only default reaches the numeric escapes.
    switch (c) {
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace piuparts
