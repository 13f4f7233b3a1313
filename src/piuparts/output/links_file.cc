/*
 * Writes the links file by letting the text write itself into an atomic write's stream.
 */
#include "piuparts/output/links_file.h"

#include "atomically/write_atomically.h"

namespace piuparts {

sys::Error writeLinksFile(const LinksText& text, const std::string& output) {
  return atomically::writeAtomically(
      output, true, [&text](atomically::Stream& out) { return text.writeTo(out); });
}

}  // namespace piuparts
