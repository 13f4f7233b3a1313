#pragma once

#include <functional>
#include <string_view>

#include "piuparts/link.h"

namespace piuparts {

// Every alternatives line begins with this, once trimmed.
inline constexpr std::string_view kAlternativesPrefix = "LOG-ALTERNATIVES: ";

// Compiles the two patterns; later calls do nothing. Call it at process start,
// before any thread runs, so that no reader pays for the compilation.
void compilePatterns();

// Turns one line (without its "\n") into link records, calling emit for each
// install or slave clause in order. Lines that are not alternatives lines
// yield nothing. Safe to call from several threads at once.
// The fields emit gets point into line.
using Emit = std::function<void(const LinkView&)>;
void distillLine(std::string_view line, const Emit& emit);

}  // namespace piuparts
