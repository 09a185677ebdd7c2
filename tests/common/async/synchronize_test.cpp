/*
 * Checks that a blocking call over an asynchronous operation returns the error its completion
 * received. The table completes inline, through a posted call and from a separate thread, because
 * the result may arrive before the operation returns or long after.
 */
#include "common/async/synchronize.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/completion.h"
#include "common/exception.h"
#include "common/thread_pool_helper.h"

namespace Kestrova::Async {
namespace {

using Callback = std::function<void(const Error&)>;

TEST(SynchronizeTest, ReturnsTheDeliveredErrorHoweverItArrives) {
  Testing::StartedThreadPool pool(2);
  std::thread late_thread;

  struct Row {
    const char* name;
    Operation operation;
    uint32_t code;
  };

  const Row rows[] = {
      {"inline success", [](Callback&& completion) { completion(Error()); }, 0},
      {"inline failure",
       [](Callback&& completion) { completion(KESTROVA_ERROR(0x980028, "No such file.")); },
       0x980028},
      {"posted success", [](Callback&& completion) { PostCompletion(std::move(completion)); }, 0},
      {"posted failure",
       [](Callback&& completion) {
         PostCompletion(std::move(completion), KESTROVA_ERROR(0x98005C, "Refused."));
       },
       0x98005C},
      {"from a thread of its own",
       [&late_thread](Callback&& completion) {
         late_thread = std::thread([completion = std::move(completion)] {
           completion(KESTROVA_ERROR(0x980041, "Late."));
         });
       },
       0x980041},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Error result = Synchronize(row.operation);
    EXPECT_EQ(result.GetCode(), row.code);
    if (late_thread.joinable()) {
      // Synchronize can return while this thread is still finishing its call. Destroying or
      // reassigning a joinable std::thread would terminate the process.
      late_thread.join();
    }
  }
}

TEST(SynchronizeTest, AnEmptyOperationThrows) {
  // An empty operation would never call a completion, so it has to throw instead of waiting.
  EXPECT_THROW(Synchronize(Operation()), std::bad_function_call);
}

}  // namespace
}  // namespace Kestrova::Async
