/*
 * Decodes one UTF-8 character through utf8proc, turning its error results into an invalid Rune.
 */
#include "piuparts/text/utf8.h"

#include <utf8proc.h>

namespace piuparts {

Rune decodeRune(std::string_view s) {
  utf8proc_int32_t value = 0;
  const utf8proc_ssize_t size =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                       static_cast<utf8proc_ssize_t>(s.size()), &value);
  // Negative means a bad sequence; size 1 keeps appendJsonString's loop advancing.
  if (size <= 0) return {0xFFFD, 1, false};
  return {static_cast<char32_t>(value), static_cast<int>(size), true};
}

}  // namespace piuparts
