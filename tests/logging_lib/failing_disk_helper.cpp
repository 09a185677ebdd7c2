/*
 * Simulates a full disk and a clock that jumps, using file-wide atomics shared by all threads.
 * Tests arm countdowns, which Write and Close consume as the log file calls them. The clock step
 * is separate, so Heal leaves it alone.
 */
#include "logging_lib/failing_disk_helper.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "logging_lib/log_binary_file.h"

namespace Kestrova::TestSupport {
namespace {

// Calls left until the armed failure; 0 when none is armed.
std::atomic<int> writes_until_failure{0};
std::atomic<bool> fail_part_way{false};
std::atomic<bool> disk_full{false};
std::atomic<int> closes_until_failure{0};
std::atomic<int64_t> clock_step{0};

ssize_t Write(int descriptor, const void* data, std::size_t length) {
  if (disk_full.load()) {
    errno = ENOSPC;
    return -1;
  }
  // Armed with 2, the first write sees 2 and passes, the second sees 1 and fails.
  if (writes_until_failure.load() > 0 && writes_until_failure.fetch_sub(1) == 1) {
    disk_full.store(true);
    // A one-byte write cut short would return 0 with no error, so it takes the ENOSPC path.
    if (fail_part_way.load() && length > 1) {
      return ::write(descriptor, data, length - 1);
    }
    errno = ENOSPC;
    return -1;
  }
  return ::write(descriptor, data, length);
}

int Close(int descriptor) {
  const int result = ::close(descriptor);
  if (closes_until_failure.load() > 0 && closes_until_failure.fetch_sub(1) == 1) {
    errno = ENOSPC;
    return -1;
  }
  return result;
}

}  // namespace

FailingDisk::FailingDisk() {
  Heal();
  LoggingLib::SetBinaryLogFileCallsForTest({&Write, &Close});
}

FailingDisk::~FailingDisk() {
  LoggingLib::SetBinaryLogFileCallsForTest({nullptr, nullptr});
  Heal();
}

void FailingDisk::FailWrites(int call, bool part_way) {
  // Stored before the count, so a write that sees the armed count also sees its mode.
  fail_part_way.store(part_way);
  writes_until_failure.store(call);
}

void FailingDisk::FailClose(int call) {
  closes_until_failure.store(call);
}

void FailingDisk::Heal() {
  writes_until_failure.store(0);
  closes_until_failure.store(0);
  disk_full.store(false);
}

Clock::time_point SteppedClock::Now() noexcept {
  return Clock::now() + std::chrono::nanoseconds(clock_step.load());
}

// Steps add up: 5 ms, then 10 ms, puts Now() 15 ms ahead until Reset.
void SteppedClock::Advance(std::chrono::nanoseconds step) noexcept {
  clock_step.fetch_add(step.count());
}

void SteppedClock::Reset() noexcept {
  clock_step.store(0);
}

}  // namespace Kestrova::TestSupport
