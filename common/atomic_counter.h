#pragma once

#include <atomic>
#include <cstdint>

namespace Kestrova {

// Operations on a signed 64-bit counter shared between threads. Each is one atomic
// instruction, sequentially consistent, never blocks and may be called from any thread.

// Subtracts 1; true exactly when the new value is 0. Decrementing a counter at k > 0 k times,
// from any threads, returns true from exactly one of those calls.
inline bool AtomicDecrementIsZero(std::atomic<int64_t>& counter) noexcept {
  return counter.fetch_sub(1, std::memory_order_seq_cst) == 1;
}

// Exchanges the counter with 0; true when the old value was above 0 (a negative one gives
// false). Of several threads resetting a positive counter that nothing else writes, exactly
// one gets true.
inline bool AtomicResetWasPositive(std::atomic<int64_t>& counter) noexcept {
  return counter.exchange(0, std::memory_order_seq_cst) > 0;
}

// Stores `value`, then a full fence: no later load of this thread is performed before the
// store is visible.
inline void AtomicStore(std::atomic<int64_t>& counter, int64_t value) noexcept {
  counter.store(value, std::memory_order_seq_cst);
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
  // g++ warns that ThreadSanitizer does not model fences. The fence stays in every build so
  // that the sanitized code is the code that ships; TSan still sees the seq_cst store.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
  std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace Kestrova
