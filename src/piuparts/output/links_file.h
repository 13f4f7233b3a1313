#pragma once

#include <string>

#include "piuparts/output/links_text.h"
#include "sys/error.h"

namespace piuparts {

// Puts the links file with text at output, replacing it atomically. Returns
// the error when that fails; the previous file then stays.
[[nodiscard]] sys::Error writeLinksFile(const LinksText& text, const std::string& output);

}  // namespace piuparts
