/*
 * Runs the parts of a stream request one at a time, as task trees over a fake stream, and checks
 * what they read, write and leave in the request. StepRequest counts its calls and can add a
 * field, add nothing or throw. The table covers the post-stream and final tasks in both
 * directions; the other tests cover a step that throws and the stream task that runs the request's
 * function.
 */
#include "connection_manager/stream_request_tasks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/raw_connection_helper.h"
#include "connection_manager/request.h"
#include "connection_manager/ties.h"

namespace Kestrova {
namespace {

using Testing::FakeStream;

std::string U32(uint32_t value) {
  std::string bytes;
  Testing::PutU32(bytes, value);
  return bytes;
}

// A stream request whose every step adds one u32 (or nothing, or refuses), counting its calls.
class StepRequest : public BaseRequestT<0x77, StreamRequest> {
 public:
  // The count goes up before the throw, so a refused call is counted too. The task's direction
  // decides whether `value` is sent or overwritten, so one step serves both sides.
  void AddStreamStep(RequestTaskBase& task) override {
    ++steps;
    if (refuse) {
      KESTROVA_THROW(0x9880B0, "Field is too large to send.");
    }
    if (add) {
      SerializeFields(task, value);
    }
  }

  int steps = 0;
  bool add = true;
  bool refuse = false;
  uint32_t value = 7;
};

TEST(StreamRequestTasksTest, EachTaskMovesItsCodeAndItsStep) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<RootTask>(const std::shared_ptr<StepRequest>&)> make;
    uint32_t result;  // the request's code before the task runs
    bool add;         // whether the step adds its field
    std::string incoming;
    std::string written;
    uint32_t result_after;
    int steps;
    bool more_follows;
    uint32_t value_after;
    std::size_t unread;
  };

  // The two template flags together set the direction: equal flags write (<true, true> the
  // server's answer, <false, false> the client's ask) and unequal flags read. A true second flag
  // also puts the code in front of the step.
  const auto server_answer = [](const std::shared_ptr<StepRequest>& request) {
    return std::make_shared<PostStreamRequestTaskT<true, true>>(request);
  };
  const auto client_answer = [](const std::shared_ptr<StepRequest>& request) {
    return std::make_shared<PostStreamRequestTaskT<false, true>>(request);
  };
  const auto client_ask = [](const std::shared_ptr<StepRequest>& request) {
    return std::make_shared<PostStreamRequestTaskT<false, false>>(request);
  };
  const auto server_ask = [](const std::shared_ptr<StepRequest>& request) {
    return std::make_shared<PostStreamRequestTaskT<true, false>>(request);
  };
  // The template needs a constant while is_server is a run-time value, hence the branch. The
  // return type is spelled out because the two branches build different types.
  const auto final_with_code = [](bool is_server) {
    return [is_server](const std::shared_ptr<StepRequest>& request) -> std::shared_ptr<RootTask> {
      if (is_server) {
        return std::make_shared<FinalRequestTask<true>>(request, true);
      }
      return std::make_shared<FinalRequestTask<false>>(request, true);
    };
  };
  // With false the code is left out and the step's field is the whole block, U32(7) in the last
  // row.
  const auto server_final_without_code = [](const std::shared_ptr<StepRequest>& request) {
    return std::make_shared<FinalRequestTask<true>>(request, false);
  };

  // In "client answer, a code" 8 bytes wait: the task reads 0x42 into the request, skips the step
  // and leaves the 4 bytes of the 9 unread, so value stays 7. The client answer rows start from
  // 0xFFFFFFFF, so a result of 0 or 0x42 can only have come from the stream.
  const Row rows[] = {
      {"server answer, code 0: the code, then the step", server_answer, 0, true, "",
       U32(0) + U32(7), 0, 1, true, 7, 0},
      {"server answer, a code: the code alone, no step", server_answer, 0x42, true, "", U32(0x42),
       0x42, 0, false, 7, 0},
      {"client answer, code 0: read into the request, then the step", client_answer, 0xFFFFFFFF,
       true, U32(0) + U32(9), "", 0, 1, true, 9, 0},
      {"client answer, a code: success without the step", client_answer, 0xFFFFFFFF, true,
       U32(0x42) + U32(9), "", 0x42, 0, false, 7, 4},
      {"client ask with a portion", client_ask, 0, true, "", U32(7), 0, 1, true, 7, 0},
      {"client ask without a portion: nothing written, nothing more follows", client_ask, 0, false,
       "", "", 0, 1, false, 7, 0},
      {"server ask reads the portion", server_ask, 0, true, U32(11), "", 0, 1, true, 11, 0},
      {"client final with a code that is not 0", final_with_code(false), 0, true,
       U32(0x42) + U32(9), "", 0x42, 0, false, 7, 4},
      {"server final with code 0", final_with_code(true), 0, true, "", U32(0) + U32(7), 0, 1, true,
       7, 0},
      {"server final without a code", server_final_without_code, 0, true, "", U32(7), 0, 1, true, 7,
       0},
  };
  Testing::StartedThreadPool pool(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = std::make_shared<StepRequest>();
    request->GetResult() = row.result;
    request->add = row.add;
    auto stream = std::make_shared<FakeStream>();
    stream->AddIncoming(row.incoming);
    const Testing::TreeOutcome outcome = Testing::RunTree(row.make(request), stream);
    // Holds for the 0x42 rows too: such a code is kept in the request's result and is not an error
    // of the task.
    EXPECT_EQ(outcome.error.GetCode(), 0U);
    EXPECT_EQ(stream->Written(), row.written);
    EXPECT_EQ(stream->UnreadBytes(), row.unread);
    EXPECT_EQ(request->GetResult(), row.result_after);
    EXPECT_EQ(request->steps, row.steps);
    // True in the rows where the step added its field; false both when the step was skipped and
    // when it ran and added nothing.
    EXPECT_EQ(request->MoreFollows(), row.more_follows);
    EXPECT_EQ(request->value, row.value_after);
  }
}

TEST(StreamRequestTasksTest, AStepThatRefusesItsFieldEndsTheTaskWithItsError) {
  Testing::StartedThreadPool pool(1);
  auto request = std::make_shared<StepRequest>();
  request->GetResult() = 0;
  request->refuse = true;
  auto stream = std::make_shared<FakeStream>();
  const Testing::TreeOutcome outcome =
      Testing::RunTree(std::make_shared<PostStreamRequestTaskT<true, true>>(request), stream);
  // The exception thrown inside the step comes out as the task's error.
  EXPECT_EQ(outcome.error.GetCode(), 0x9880B0U);
  // The code goes out before the step runs, so the 0 is already on the stream when the field is
  // refused.
  EXPECT_EQ(stream->Written(), U32(0));
}

TEST(StreamRequestTasksTest, TheStreamFunctionRunsOnceOnItsTask) {
  Testing::StartedThreadPool pool(1);
  auto request = std::make_shared<StepRequest>();
  int runs = 0;
  std::shared_ptr<BaseTask> ran_on;
  request->SetStreamFunction([&runs, &ran_on](const std::shared_ptr<BaseTask>& task) {
    ++runs;
    ran_on = task;
    task->Complete(Error());
  });
  auto stream = std::make_shared<FakeStream>();

  const std::shared_ptr<RequestStreamTask> first = RequestStreamTask::Make(request);
  // The request refers to its stream task weakly, and to the one made last, as the second Make
  // shows.
  EXPECT_EQ(request->StreamTaskRef().lock(), first);
  EXPECT_FALSE(request->TakeStreamFunction()) << "Make takes the function out of the request";
  EXPECT_EQ(Testing::RunTree(first, stream).error.GetCode(), 0U);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, first);

  // The function has been taken: a second task finds none.
  const std::shared_ptr<RequestStreamTask> second = RequestStreamTask::Make(request);
  EXPECT_EQ(request->StreamTaskRef().lock(), second);
  // With no function left to run, the task still completes, with an error, and the run count stays
  // at 1.
  const Error canceled = Testing::RunTree(second, stream).error;
  EXPECT_EQ(canceled.GetCode(), 0x980009U);
  EXPECT_STREQ(canceled.GetMessage().GetText(), "Canceled.");
  EXPECT_EQ(runs, 1);
  ran_on.reset();
}

}  // namespace
}  // namespace Kestrova
