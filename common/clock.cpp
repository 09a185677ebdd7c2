/*
 * Folds a monotonic reading into one nanosecond count: 2 s and 5 ns give 2000000005.
 */
#include "common/clock.h"

#include <time.h>

#include "common/trace.h"

namespace Kestrova {

Clock::time_point Clock::now() noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    KESTROVA_ASSERT(!"CLOCK_MONOTONIC is readable");
  }
  return time_point(duration(int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec));
}

}  // namespace Kestrova
