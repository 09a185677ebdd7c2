#include "common/condition.h"

#include <errno.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/exception.h"

namespace Kestrova {
namespace {

// Not a concurrency test: it waits on a mutex that the thread does not hold, on purpose.
TEST(ConditionTest, AFailedWaitRaisesTheSystemCallError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "misuses a mutex on purpose to reach the error path, which ThreadSanitizer "
                  "reports as a bug of its own; the other builds run it";
#endif
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed" : "untimed");
    // A recursive mutex checks its owner, so the wait cannot release it once it is unlocked.
    Mutex mutex(1);
    Condition condition;
    ScopedLock<Mutex> guard(&mutex);
    mutex.Unlock();
    const Error error = InvokeCatchingError([&] {
      if (timed) {
        condition.Wait(guard, Clock::now() + std::chrono::hours(1));
      } else {
        condition.Wait(guard);
      }
    });
    mutex.Lock();  // for the guard to release
    EXPECT_EQ(error.GetCode(), 0x980041U);
    EXPECT_STREQ(error.GetFile().GetText(), "common/condition");
    EXPECT_STREQ(error.GetFunction().GetText(), "Wait");
    const std::string text = error.ToString();
    const std::string inner = "System call failed with error: E:1: common/exception:";
    EXPECT_NE(text.find(inner), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(std::string(" (ThrowApiFail) ") + std::strerror(EPERM) + "."))
        << text;
  }
}

}  // namespace
}  // namespace Kestrova
