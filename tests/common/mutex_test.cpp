#include "common/mutex.h"

#include <errno.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/exception.h"

namespace Kestrova {
namespace {

TEST(MutexTest, AFailedUnlockRaisesTheMutexErrorWithTheSystemError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "misuses a mutex on purpose to reach the error path, which ThreadSanitizer "
                  "reports as a bug of its own; the other builds run it";
#endif
  // A recursive mutex checks its owner, so unlocking it while nobody holds it fails (EPERM).
  Mutex mutex(1);
  const Error error = InvokeCatchingError([&mutex] { mutex.Unlock(); });
  EXPECT_EQ(error.GetCode(), 0x980040U);
  EXPECT_STREQ(error.GetFile().GetText(), "common/mutex");
  EXPECT_STREQ(error.GetFunction().GetText(), "Unlock");
  // The system error carries the same position as the error around it.
  const std::string position = "common/mutex:" + std::to_string(error.GetLine()) + " (Unlock) ";
  EXPECT_EQ(error.ToString(), "E:980040: " + position + "Unlock mutex error: E:1: " + position +
                                  std::strerror(EPERM) + ".");
}

}  // namespace
}  // namespace Kestrova
