/*
 * Counts the processors in the calling thread's affinity mask, or answers 1 if reading it fails.
 */
#include "sys/processors.h"

#include <sched.h>

namespace sys {

int availableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

}  // namespace sys
