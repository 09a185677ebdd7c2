#pragma once

#include <pthread.h>

#include <memory>

#include "common/clock.h"
#include "common/mutex.h"

namespace Kestrova {

// A POSIX condition variable whose deadlines are measured on the monotonic clock, so changing
// the wall clock moves no deadline. Failures throw ErrorT<0x980041> "System call failed with
// error: %1%."; timing out is not a failure. Notify may be called with or without the mutex.
class Condition {
 public:
  Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  ~Condition();

  void NotifyOne();
  void NotifyAll();

  // Releases the guard's mutex while asleep; holds it again on return. Spurious wake-ups
  // happen: re-check the condition in a loop.
  void Wait(ScopedLock<Mutex>& lock);

  // As Wait, until `deadline`: true when woken, false when the deadline passed. The largest
  // time point waits without limit.
  bool Wait(ScopedLock<Mutex>& lock, const Clock::time_point& deadline);

 private:
  pthread_cond_t condition_;
};

// A condition and its mutex in one shared object, for waiters and notifiers that share it.
template <class C = Condition, class M = Mutex>
struct Lockable {
  C condition;
  M mutex;
};

}  // namespace Kestrova
