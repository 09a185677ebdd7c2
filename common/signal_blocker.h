#pragma once

#include <signal.h>

namespace Kestrova {

// Blocks every signal except SIGCONT, SIGCHLD and SIGSEGV in the calling thread for the
// lifetime of the object, so that signals are taken synchronously (see SignalCatcher) and
// never interrupt a thread. Threads inherit the mask of the thread that creates them: made
// first thing in the process, before any other thread exists, it covers every thread the
// process ever starts; threads started earlier keep their own masks.
//
// The destructor restores the creating thread's previous mask exactly and must run on that
// thread. Before it does, it takes and drops every signal still pending for the thread or the
// process among those that the restore would unblock: a signal that nobody waited for
// (SIGUSR1, a SIGTSTP, a second SIGTERM during the stop) would otherwise be delivered at that
// moment and kill or stop a process that has just stopped cleanly. Signals that the previous
// mask blocks stay pending. Not copyable.
class SignalBlocker {
 public:
  // Throws 0x98003C "Set thread signal mask error: %1%." with the PosixError of
  // pthread_sigmask's result when the mask cannot be set.
  SignalBlocker();

  SignalBlocker(const SignalBlocker&) = delete;
  SignalBlocker& operator=(const SignalBlocker&) = delete;

  ~SignalBlocker();

 private:
  sigset_t saved_mask_;
};

}  // namespace Kestrova
