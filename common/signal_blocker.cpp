#include "common/signal_blocker.h"

#include <pthread.h>
#include <time.h>

#include "common/exception.h"

namespace Kestrova {

SignalBlocker::SignalBlocker() : saved_mask_() {
  sigset_t blocked;
  sigfillset(&blocked);
  // Job control must still resume the process, child exits must still be reaped by whoever
  // waits for them, and a fault must still end the process at once rather than stay pending.
  sigdelset(&blocked, SIGCONT);
  sigdelset(&blocked, SIGCHLD);
  sigdelset(&blocked, SIGSEGV);
  const int result = pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask_);
  if (result != 0) {
    KESTROVA_THROW(0x98003C, "Set thread signal mask error: %1%.", KESTROVA_POSIX_ERROR(result));
  }
}

SignalBlocker::~SignalBlocker() {
  // Only what this blocker blocked: the signals the previous mask blocks belong to whoever
  // blocked them, and stay pending for them.
  sigset_t unblocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &unblocked);
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&saved_mask_, number) == 1) {
      sigdelset(&unblocked, number);
    }
  }
  // A zero time-out takes what is pending and never waits; EAGAIN once nothing is left. A
  // signal that arrives after the last take is delivered by the restore, as it always was.
  const timespec no_wait{};
  while (sigtimedwait(&unblocked, nullptr, &no_wait) > 0) {
  }
  // Nothing can be done about a failure here; restoring a mask that was valid cannot fail.
  pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

}  // namespace Kestrova
