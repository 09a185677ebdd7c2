/*
 * Counts the CPUs in a fixed-size affinity mask; a larger kernel mask yields 0.
 */
#include "common/cpu_set.h"

#include <sched.h>

namespace Kestrova {

std::size_t AllowedCpuCount() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 0;
  }
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace Kestrova
