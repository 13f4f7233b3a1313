#pragma once

namespace sys {

// The processors this process may run on (at least 1).
int availableProcessors();

}  // namespace sys
