#include "common/signal_blocker.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/child_process_helper.h"
#include "common/exception.h"
#include "common/signal_catcher.h"

namespace Kestrova {
namespace {

using Testing::RunInChild;

sigset_t CurrentMask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// The signals whose blocked state differs between two masks, as text ("" when equal).
std::string Differences(const sigset_t& got, const sigset_t& want) {
  std::string out;
  for (int number = 1; number < NSIG; ++number) {
    const int in_got = sigismember(&got, number);
    const int in_want = sigismember(&want, number);
    if (in_got >= 0 && in_want >= 0 && in_got != in_want) {
      out += " " + std::to_string(number);
    }
  }
  return out;
}

// What a blocked thread's mask must be: everything but the three that stay deliverable and
// the two that the kernel never blocks.
sigset_t WantedBlockedMask() {
  sigset_t want;
  sigfillset(&want);
  for (const int number : {SIGCONT, SIGCHLD, SIGSEGV, SIGKILL, SIGSTOP}) {
    sigdelset(&want, number);
  }
  return want;
}

TEST(SignalBlockerTest, ThreadsMadeUnderTheBlockerInheritTheMask) {
  EXPECT_EQ(RunInChild([]() -> std::string {
              const SignalBlocker blocker;
              sigset_t in_thread;
              std::thread([&in_thread] {
                // A thread started by a thread started under the blocker: inherited twice.
                std::thread([&in_thread] { in_thread = CurrentMask(); }).join();
              }).join();
              const std::string wrong = Differences(in_thread, WantedBlockedMask());
              return wrong.empty() ? "" : "wrongly blocked or unblocked:" + wrong;
            }),
            "");
}

TEST(SignalBlockerTest, DestructionRestoresTheOldMaskExactly) {
  EXPECT_EQ(RunInChild([]() -> std::string {
              // An unusual old mask: SIGUSR1 blocked, SIGHUP not.
              sigset_t old_mask;
              sigemptyset(&old_mask);
              sigaddset(&old_mask, SIGUSR1);
              pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
              {
                const SignalBlocker blocker;
                const sigset_t blocked = CurrentMask();
                if (sigismember(&blocked, SIGHUP) != 1) {
                  return "SIGHUP not blocked under the blocker";
                }
              }
              const std::string wrong = Differences(CurrentMask(), old_mask);
              return wrong.empty() ? "" : "not restored:" + wrong;
            }),
            "");
}

TEST(SignalCatcherTest, PendingSignalIsReturnedByTheNextWait) {
  EXPECT_EQ(RunInChild([]() -> std::string {
              const SignalBlocker blocker;
              SignalCatcher catcher;
              for (const int number : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
                catcher.AddSignal(number);
              }
              // Sent to the process before anybody waits: it must stay pending, not be lost.
              kill(getpid(), SIGHUP);
              if (const int got = catcher.Wait(); got != SIGHUP) {
                return "first wait returned " + std::to_string(got);
              }
              // A blocked signal outside the set is never taken by the wait.
              kill(getpid(), SIGUSR1);
              kill(getpid(), SIGTERM);
              if (const int got = catcher.Wait(); got != SIGTERM) {
                return "second wait returned " + std::to_string(got);
              }
              sigset_t pending;
              sigpending(&pending);
              if (sigismember(&pending, SIGUSR1) != 1) {
                return "SIGUSR1 no longer pending";
              }
              // Taken here, or restoring the mask would deliver it and end the child.
              SignalCatcher usr1;
              usr1.AddSignal(SIGUSR1);
              return usr1.Wait() == SIGUSR1 ? "" : "SIGUSR1 not taken";
            }),
            "");
}

TEST(SignalCatcherTest, InvalidSignalNumberFailsAndLeavesTheSet) {
  EXPECT_EQ(
      RunInChild([]() -> std::string {
        const SignalBlocker blocker;
        SignalCatcher catcher;
        catcher.AddSignal(SIGQUIT);
        const Error error = InvokeCatchingError([&] { catcher.AddSignal(999); });
        if (error.GetCode() != 0x98003E) {
          return "unexpected error " + error.ToString();
        }
        const std::string function = error.GetFunction().GetText();
        const std::string message = Trace::Render(error.GetMessage(), error.GetParams());
        if (function != "AddSignal" || message.rfind("System call failed with error: ", 0) != 0) {
          return "unexpected report " + function + " / " + message;
        }
        kill(getpid(), SIGQUIT);
        return catcher.Wait() == SIGQUIT ? "" : "the wait set changed";
      }),
      "");
}

}  // namespace
}  // namespace Kestrova
