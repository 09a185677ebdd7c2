#include "common/clock.h"

#include <time.h>

#include "common/trace.h"

namespace Kestrova {

Clock::time_point Clock::now() noexcept {
  timespec spec{};
  if (clock_gettime(CLOCK_MONOTONIC, &spec) != 0) {
    KESTROVA_ASSERT(!"CLOCK_MONOTONIC is readable");
  }
  return time_point(duration(int64_t{spec.tv_sec} * 1'000'000'000 + spec.tv_nsec));
}

}  // namespace Kestrova
