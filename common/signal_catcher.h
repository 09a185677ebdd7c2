#pragma once

#include <signal.h>

namespace Kestrova {

// A set of signals waited for synchronously on one thread. The signals of the set must be
// blocked in every thread (see SignalBlocker); one that arrives while nobody waits stays
// pending and is returned by the next Wait. Used by one thread; not copyable.
class SignalCatcher {
 public:
  // An empty wait set. Throws 0x98003E "System call failed with error: %1%." when the set
  // cannot be initialised.
  SignalCatcher();

  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  ~SignalCatcher() = default;

  // Adds `signal_number` to the wait set. A number that is no signal throws 0x98003E
  // "System call failed with error: %1%." and leaves the set as it was.
  void AddSignal(int signal_number);

  // Waits until a signal of the set is pending for the thread or the process, takes it and
  // returns its number. Throws 0x98003E "System call failed with error: %1%." when the wait
  // fails; then no signal is taken.
  int Wait();

 private:
  sigset_t wait_set_;
};

}  // namespace Kestrova
