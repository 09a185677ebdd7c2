/*
 * Collects signal numbers with AddSignal, then lets Wait hand them out one per call as return
 * values in the calling thread, with no signal handler involved.
 */
#include "common/signal_catcher.h"

#include <cerrno>

#include "common/exception.h"

namespace Kestrova {

SignalCatcher::SignalCatcher() : wait_set_() {
  // POSIX requires this initialisation before sigaddset or sigwait uses the set.
  if (sigemptyset(&wait_set_) == -1) {
    KESTROVA_THROW_API_FAIL(0x98003E, errno);
  }
}

void SignalCatcher::AddSignal(int signal_number) {
  if (sigaddset(&wait_set_, signal_number) == -1) {
    KESTROVA_THROW_API_FAIL(0x98003E, errno);
  }
}

int SignalCatcher::Wait() {
  int signal_number = 0;
  // sigwait reports its failure as the result, not through errno.
  const int result = sigwait(&wait_set_, &signal_number);
  if (result != 0) {
    KESTROVA_THROW_API_FAIL(0x98003E, result);
  }
  return signal_number;
}

}  // namespace Kestrova
