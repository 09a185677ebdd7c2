#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace Kestrova {

// The monotonic clock of every timed operation: signed 64-bit nanoseconds of CLOCK_MONOTONIC,
// unrelated to wall-clock time. The largest time point means "no deadline".
struct Clock {
  using rep = int64_t;                        // NOLINT(readability-identifier-naming)
  using period = std::nano;                   // NOLINT(readability-identifier-naming)
  using duration = std::chrono::nanoseconds;  // NOLINT(readability-identifier-naming)
  using time_point =
      std::chrono::time_point<Clock, duration>;  // NOLINT(readability-identifier-naming)
  static constexpr bool is_steady = true;        // NOLINT(readability-identifier-naming)

  // Never throws; a failing clock read is an assertion failure.
  static time_point now() noexcept;  // NOLINT(readability-identifier-naming)

  static constexpr time_point NoDeadline() noexcept { return time_point::max(); }
};

}  // namespace Kestrova
