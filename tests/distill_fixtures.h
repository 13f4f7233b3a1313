#pragma once

#include <string>
#include <vector>

#include "piuparts/distill/distill_file.h"
#include "piuparts/distill/line_reader.h"
#include "piuparts/link.h"
#include "sys/error.h"

namespace testutil {

// What distilling one file gave: its records in order, and its error.
struct Distilled {
  std::vector<piuparts::link> records;
  sys::Error error;
};

inline Distilled distillWith(piuparts::LineReader& reader, const std::string& path) {
  Distilled out;
  out.error = piuparts::distillFile(path, reader, [&out](const piuparts::LinkView& v) {
    out.records.push_back(piuparts::toLink(v));
  });
  return out;
}

// Alternatives lines, with their records, to put around what a test is about.
inline const piuparts::link kBefore{"before", "/usr/bin/before", "/usr/lib/before"};
inline const piuparts::link kAfter{"after", "/usr/bin/after", "/usr/lib/after"};
inline const std::string kBeforeLine =
    "  LOG-ALTERNATIVES: dpkg=before: piuparts=before=1: --install /usr/bin/before before "
    "/usr/lib/before 10\n";
inline const std::string kAfterLine =
    "  LOG-ALTERNATIVES: dpkg=after: piuparts=after=1: --install /usr/bin/after after "
    "/usr/lib/after 10\n";

}  // namespace testutil
