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

// `from` + `span`, saturated: a span that reaches past the clock's range gives NoDeadline()
// instead of a wrapped time point in the past (a keep time of "for ever" must not end at
// once). A span of 0 or less gives `from` + `span` as it is; `from` is a clock reading, so
// never negative.
constexpr Clock::time_point DeadlineAfter(Clock::time_point from, Clock::duration span) noexcept {
  if (span.count() > 0 && from.time_since_epoch().count() >= 0 &&
      span.count() >=
          Clock::NoDeadline().time_since_epoch().count() - from.time_since_epoch().count()) {
    return Clock::NoDeadline();
  }
  return from + span;
}

}  // namespace Kestrova
