#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace Kestrova {

// The monotonic clock of every timed operation: signed 64-bit nanoseconds of CLOCK_MONOTONIC,
// unrelated to wall-clock time. The largest time point means "no deadline".
// The member names are those the standard clock requirements fix.
// NOLINTBEGIN(readability-identifier-naming)
struct Clock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  // Never throws; a failing clock read is an assertion failure.
  static time_point now() noexcept;

  static constexpr time_point NoDeadline() noexcept { return time_point::max(); }
};

// NOLINTEND(readability-identifier-naming)

}  // namespace Kestrova
