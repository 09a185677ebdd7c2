#pragma once

#include <chrono>

#include "common/clock.h"

namespace Kestrova::TestSupport {

// Plays a disk that fills up under the binary log files: while it lives, the files' writes and
// closes go through it (LoggingLib::SetBinaryLogFileCallsForTest) and the system's calls do the
// work until a failure is armed. One at a time; any thread may call the writes and closes.
class FailingDisk {
 public:
  FailingDisk();
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;
  ~FailingDisk();

  // The `call`-th write from now on (1: the next one) runs out of space: with `part_way` it
  // takes all but the last byte it was given and returns short, else it takes nothing; it and
  // every later write fail with ENOSPC until Heal.
  void FailWrites(int call, bool part_way);

  // The `call`-th close from now on reports ENOSPC (the descriptor is closed all the same).
  void FailClose(int call);

  // Space is back: writes and closes succeed again.
  void Heal();
};

// A monotonic clock for the log writer (LogWriter::SetClockForTest) that runs with the real
// one plus a step the test adds, so that a test passes the writer's waits without sleeping.
class SteppedClock {
 public:
  static Clock::time_point Now() noexcept;
  static void Advance(std::chrono::nanoseconds step) noexcept;
  static void Reset() noexcept;
};

}  // namespace Kestrova::TestSupport
