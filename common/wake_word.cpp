#include "common/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Kestrova {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the futex word is the atomic's own storage");

// The results are not looked at: a wait that fails (EAGAIN: the word moved on; EINTR) returns
// to a caller that tests again anyway, and a wake on the process's own aligned word cannot fail.
void WakeWord::Wait(uint32_t ticket) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call has no typed wrapper
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, ticket, nullptr,
          nullptr, 0);
}

void WakeWord::Wake(uint32_t count) noexcept {
  word_.fetch_add(1, std::memory_order_release);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call has no typed wrapper
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

}  // namespace Kestrova
