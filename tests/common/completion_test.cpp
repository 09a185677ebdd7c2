/*
 * Checks that PostCompletion runs a completion on a pool thread with the error's code and text
 * intact, and that TakeCallback empties what it takes from. PostCompletion is handed no pool, so
 * each test that posts starts one first. In the tests that count down, the completion writes to
 * plain locals and then arrives; the test reads them only after its wait has succeeded.
 */
#include "common/completion.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"

namespace Kestrova {
namespace {

using Callback = std::function<void(const Error&)>;

struct Delivery {
  // No row expects this code, so an untouched record cannot pass for a delivery.
  uint32_t code = 0xFFFFFFFF;
  std::string message;
  std::thread::id thread;
};

TEST(PostCompletionTest, EveryFormDeliversOnAWorkerNeverOnTheCaller) {
  Testing::StartedThreadPool pool(2);

  struct Row {
    const char* name;
    std::function<void(Callback&)> post;
    uint32_t code;
    const char* message;
  };

  // A success that carries a text travels as it is; only a bare one may be replaced by the
  // shared success value.
  const Row rows[] = {
      {"moved, with error",
       [](Callback& callback) {
         PostCompletion(std::move(callback), KESTROVA_ERROR(0x980028, "No such file."));
       },
       0x980028, "No such file."},
      {"moved, success", [](Callback& callback) { PostCompletion(std::move(callback)); }, 0, ""},
      {"moved, bare success as an error",
       [](Callback& callback) { PostCompletion(std::move(callback), Error()); }, 0, ""},
      {"moved, success with a text",
       [](Callback& callback) {
         // Code 0 is success, yet the text must survive: %1% becomes 12, giving "Served 12 bytes."
         PostCompletion(std::move(callback), KESTROVA_ERROR(0, "Served %1% bytes.", 12));
       },
       0, "Served 12 bytes."},
      {"copied, with error",
       [](Callback& callback) {
         const Error error = KESTROVA_ERROR(0x980028, "No such file.");
         // Both arguments are named objects here, which selects the form that copies the
         // completion rather than moving it.
         PostCompletion(callback, error);
       },
       0x980028, "No such file."},
      {"copied, success", [](Callback& callback) { PostCompletion(callback); }, 0, ""},
      {"copied, success with a text",
       [](Callback& callback) {
         const Error error = KESTROVA_ERROR(0, "Served %1% bytes.", 12);
         PostCompletion(callback, error);
       },
       0, "Served 12 bytes."},
      {"a lambda",
       [](Callback& callback) {
         PostCompletion([callback](const Error& error) { callback(error); },
                        KESTROVA_ERROR(0x980028, "No such file."));
       },
       0x980028, "No such file."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Testing::CountDown done(1);
    Delivery delivery;
    Callback callback = [&](const Error& error) {
      // Rendered inside the completion, while the referenced error is certain to exist.
      delivery = {error.GetCode(), Trace::Render(error.GetMessage(), error.GetParams()),
                  std::this_thread::get_id()};
      // Must come last: once it arrives, the test thread may read the record and leave the
      // iteration, destroying the locals captured by reference.
      done.Arrive();
    };
    // The row may move from the callback, so each iteration builds its own.
    row.post(callback);
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(delivery.code, row.code);
    EXPECT_EQ(delivery.message, row.message);
    EXPECT_NE(delivery.thread, std::this_thread::get_id());
  }
}

TEST(PostCompletionTest, FromAWorkerItRunsOnThatWorkerAfterTheTaskReturns) {
  // With a second worker free to take the completion, matching thread ids mean more than they
  // would in a pool of one.
  Testing::StartedThreadPool pool(2);
  Testing::CountDown done(1);
  std::atomic<bool> task_returned{false};
  bool ran_after_return = false;
  std::thread::id task_thread;
  std::thread::id completion_thread;
  pool.Get().Post([&] {
    task_thread = std::this_thread::get_id();
    PostCompletion([&](const Error& /*error*/) {
      ran_after_return = task_returned.load();
      completion_thread = std::this_thread::get_id();
      done.Arrive();
    });
    // Set as the task's last step, so a completion run inside the PostCompletion call would still
    // read false.
    task_returned = true;
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(ran_after_return);
  EXPECT_EQ(completion_thread, task_thread);
}

TEST(PostCompletionTest, AnEmptyCompletionIsPrintedByTheWorker) {
  Testing::StartedThreadPool pool(1);
  // Set up before the post, so that the worker's line cannot be printed before capturing starts.
  Testing::CapturedErrors errors;
  // Calling an empty std::function throws std::bad_function_call, a std::exception, which the
  // worker must catch and print.
  PostCompletion(Callback());
  const auto lines = errors.WaitForLines(1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("std::exception in thread pool: ", 0), 0U) << lines[0];
}

TEST(TakeCallbackTest, LeavesTheMemberEmptyAndReturnsTheCallback) {
  int calls = 0;
  Callback member = [&calls](const Error& /*error*/) {
    ++calls;
  };
  Callback taken = TakeCallback(member);
  // A moved-from std::function is left in an unspecified state, so a plain move would not
  // guarantee this.
  EXPECT_FALSE(member);
  ASSERT_TRUE(taken);
  taken(Error());
  EXPECT_EQ(calls, 1);
  // Taking again from the emptied member yields an empty callback, so the first one cannot be run
  // twice through it.
  EXPECT_FALSE(TakeCallback(member));
}

}  // namespace
}  // namespace Kestrova
