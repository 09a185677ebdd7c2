#pragma once

#include <atomic>
#include <cstdint>

namespace Kestrova {

// Sleeping and waking through one futex word, for a sleeper whose "is there work" test is made
// under a mutex of its own. A condition variable re-takes that mutex on waking in a way that
// makes the sleeper's next unlock a wake-up call whether or not anybody waits: one system call
// per sleep for nothing. Here the sleeper re-takes its mutex itself, as an ordinary lock.
//
// The sleeper reads Ticket() under its mutex while it sees no work, releases the mutex and
// calls Wait(ticket). A waker changes what the sleeper tests (under the same mutex), then calls
// Wake: a Wake that comes after the ticket was read ends that Wait, or keeps it from starting,
// so no wake-up is lost between the unlock and the sleep. Wait may also return for nothing (a
// signal, a wake meant for another sleeper): the sleeper tests again under its mutex.
class WakeWord {
 public:
  WakeWord() = default;
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  uint32_t Ticket() const noexcept { return word_.load(std::memory_order_acquire); }

  // Sleeps while the word still holds `ticket`.
  void Wait(uint32_t ticket) noexcept;

  // Ends the waits of up to `count` sleepers (every one for kEveryone), and every Wait still to
  // begin on a ticket read before this call.
  void Wake(uint32_t count) noexcept;

  static constexpr uint32_t kEveryone = 0x7FFFFFFF;

 private:
  std::atomic<uint32_t> word_{0};
};

}  // namespace Kestrova
