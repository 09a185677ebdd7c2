#include "connection_manager/dispatcher.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/test_request_helper.h"

namespace Kestrova {
namespace {

// The message text of an error; empty for success, which has none.
std::string MessageOf(const Error& error) {
  const char* text = error.GetMessage().GetText();
  return text == nullptr ? std::string() : std::string(text);
}

using Testing::EmptyRequest;

// What one completion was called with, and where.
struct Call {
  std::string name;
  uint32_t code = 0;
  std::string message;
  std::thread::id thread;
};

// Completions that record their calls, for a test to wait on.
class CompletionLog {
 public:
  Dispatcher::Completion For(const std::string& name) {
    return [this, name](const Error& error) {
      const std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(Call{name, error.GetCode(), MessageOf(error), std::this_thread::get_id()});
      condition_.notify_all();
    };
  }

  // Waits (up to the event timeout) for `count` calls; returns the calls made by then.
  std::vector<Call> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Testing::kEventTimeout, [&] { return calls_.size() >= count; });
    return calls_;
  }

  std::vector<Call> Calls() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Call> calls_;
};

// Lets every task already posted from this thread, and what those post, run: the one-worker
// pool runs them in order, and each round reaches one hop further.
void SettlePool() {
  for (int round = 0; round < 3; ++round) {
    Testing::CountDown done(1);
    GetExecutionPool()->Post([&done] { done.Arrive(); });
    ASSERT_TRUE(done.Wait());
  }
}

std::shared_ptr<BasicRequest> Tagged(char tag) {
  auto request = std::make_shared<EmptyRequest>();
  request->SetInvokeId(static_cast<uint64_t>(tag));
  return request;
}

char TagOf(const std::shared_ptr<BasicRequest>& request) {
  return static_cast<char>(static_cast<EmptyRequest&>(*request).InvokeId());
}

std::string Names(const std::vector<Call>& calls) {
  std::string names;
  for (const Call& call : calls) {
    names += call.name;
  }
  return names;
}

class RequestPipelineTest : public ::testing::Test {
 protected:
  // A consumer that records the tags of the items it is handed and keeps their completions.
  RequestPipeline::Consumer Consumer() {
    return [this](std::shared_ptr<BasicRequest>&& request, Dispatcher::Completion&& completion) {
      consumed_ += TagOf(request);
      held_.push_back(std::move(completion));
    };
  }

  Testing::StartedThreadPool pool_{1};
  RequestPipeline pipeline_;
  CompletionLog log_;
  std::string consumed_;
  std::vector<Dispatcher::Completion> held_;
};

TEST_F(RequestPipelineTest, StartsOneItemAtATimeInQueueOrder) {
  // Steps: "+a" queues item a; "?1" / "?0" is ProcessIfIdle expecting true / false; "n" is
  // ProcessNext; "r" is ResetBusy; "e1" / "e0" is IsEmpty expecting true / false.
  struct Row {
    const char* name;
    const char* steps;
    const char* consumed;
  };

  const Row rows[] = {
      {"an idle empty pipeline starts nothing and stays idle", "?0 e1 +a ?1", "a"},
      {"a busy pipeline starts nothing though items wait", "+a ?1 +b +c ?0 ?0 e0", "a"},
      {"next starts the following items in queue order", "+a +b +c ?1 n n", "abc"},
      {"next on an empty queue leaves the pipeline idle", "+a ?1 n +b ?1", "ab"},
      {"next after the last item keeps it idle for later items", "+a ?1 n n +b ?1 +c ?0", "ab"},
      {"reset busy lets a waiting item start", "+a ?1 +b ?0 r ?1", "ab"},
      {"the item in progress is not counted as queued", "+a e0 ?1 e1", "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RequestPipeline pipeline;
    consumed_.clear();
    const std::string steps = row.steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      switch (steps[i]) {
        case '+':
          pipeline.ExecuteRequest(Tagged(steps[i + 1]), log_.For(std::string(1, steps[i + 1])));
          ++i;
          break;
        case '?':
          EXPECT_EQ(pipeline.ProcessIfIdle(Consumer()), steps[i + 1] == '1') << "at " << i;
          ++i;
          break;
        case 'e':
          EXPECT_EQ(pipeline.IsEmpty(), steps[i + 1] == '1') << "at " << i;
          ++i;
          break;
        case 'n':
          pipeline.ProcessNext(Consumer());
          break;
        case 'r':
          pipeline.ResetBusy();
          break;
        default:
          break;
      }
    }
    EXPECT_EQ(consumed_, row.consumed);
  }
  // A pipeline completes nothing by itself: the consumer's work does.
  SettlePool();
  EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(RequestPipelineTest, ShutdownFailsTheQueueInOrderAndEveryLaterRequest) {
  pipeline_.ExecuteRequest(Tagged('a'), log_.For("a"));
  ASSERT_TRUE(pipeline_.ProcessIfIdle(Consumer()));
  pipeline_.ExecuteRequest(Tagged('b'), log_.For("b"));
  pipeline_.ExecuteRequest(Tagged('c'), log_.For("c"));
  pipeline_.ExecuteRequest(Tagged('d'), log_.For("d"));

  pipeline_.Shutdown(KESTROVA_ERROR(0x980190, "Peer disconnected."));
  EXPECT_TRUE(pipeline_.IsEmpty());
  std::vector<Call> calls = log_.WaitFor(3);
  EXPECT_EQ(Names(calls), "bcd");
  for (const Call& call : calls) {
    EXPECT_EQ(call.code, 0x980190U);
    // Posted, never run on the caller's stack.
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }

  pipeline_.ExecuteRequest(Tagged('e'), log_.For("e"));
  EXPECT_TRUE(pipeline_.IsEmpty());
  calls = log_.WaitFor(4);
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[3].name, "e");
  EXPECT_EQ(calls[3].code, 0x980190U);
  EXPECT_EQ(calls[3].message, "Peer disconnected.");

  // Busy keeps its value, and nothing is started again.
  EXPECT_FALSE(pipeline_.ProcessIfIdle(Consumer()));
  pipeline_.ProcessNext(Consumer());
  EXPECT_FALSE(pipeline_.ProcessIfIdle(Consumer()));
  EXPECT_EQ(consumed_, "a");
  // The item that was in progress is its consumer's to finish.
  SettlePool();
  EXPECT_EQ(log_.Calls().size(), 4U);
}

TEST_F(RequestPipelineTest, AnEmptyConsumerThrowsAfterThePairIsRemoved) {
  pipeline_.ExecuteRequest(Tagged('a'), log_.For("a"));
  EXPECT_THROW(pipeline_.PopFront(RequestPipeline::Consumer()), std::bad_function_call);
  EXPECT_TRUE(pipeline_.IsEmpty());
  EXPECT_FALSE(pipeline_.PopFront(Consumer()));
}

// A dispatcher that carries nothing: both forms keep their refusing defaults.
class RefusingDispatcher : public Dispatcher {
 public:
  void Shutdown(const Error& /*error*/) override {}
};

TEST(DispatcherTest, RefusesBothKindsOfRequestOnThePool) {
  const Testing::StartedThreadPool pool(1);
  CompletionLog log;
  const auto dispatcher = std::make_shared<RefusingDispatcher>();

  dispatcher->ExecuteRequest(std::static_pointer_cast<BasicRequest>(Tagged('a')), log.For("basic"));
  dispatcher->ExecuteRequest(std::shared_ptr<LongRequest>(), log.For("long"));

  const std::vector<Call> calls = log.WaitFor(2);
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].name, "basic");
  EXPECT_EQ(calls[0].code, 0x98001FU);
  EXPECT_EQ(calls[0].message, "Can't execute BasicRequest");
  EXPECT_EQ(calls[1].name, "long");
  EXPECT_EQ(calls[1].code, 0x98001FU);
  EXPECT_EQ(calls[1].message, "Can't execute LongRequest");
  for (const Call& call : calls) {
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }
}

TEST(DispatcherTest, PostsTheTasksItHoldsOnceTheLastReferenceIsGone) {
  // One worker: the tasks are posted in the order given, and two workers could run them in
  // either order.
  const Testing::StartedThreadPool pool(1);
  std::mutex mutex;
  std::condition_variable ran;
  std::vector<std::string> order;
  const auto task = [&](const std::string& name) {
    return [&, name] {
      const std::lock_guard<std::mutex> lock(mutex);
      order.push_back(name);
      ran.notify_all();
    };
  };
  auto dispatcher = std::make_shared<RefusingDispatcher>();
  std::shared_ptr<Dispatcher> in_flight = dispatcher;
  dispatcher->PostWhenDone(task("first"));
  dispatcher->PostWhenDone(task("second"));
  dispatcher.reset();
  {
    // Still referenced: nothing is posted yet.
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  in_flight.reset();
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(ran.wait_for(lock, Testing::kEventTimeout, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(PostCallbackTest, PostsACompletionAndIgnoresAnEmptyOne) {
  const Testing::StartedThreadPool pool(1);
  Testing::CapturedErrors errors;
  CompletionLog log;

  PostCallback(Dispatcher::Completion(), KESTROVA_ERROR(0x980009, "Canceled."));
  PostCallback(log.For("a"), KESTROVA_ERROR(0x980009, "Canceled."));

  const std::vector<Call> calls = log.WaitFor(1);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].code, 0x980009U);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  SettlePool();
  // The core would have posted the empty completion, and its worker printed the bad call.
  EXPECT_TRUE(errors.Lines().empty()) << errors.Lines()[0];
}

TEST(RunRequestHandlerTest, CompletesAtOnceForAnEmptyOrAThrowingHandler) {
  const Testing::StartedThreadPool pool(1);

  struct Row {
    const char* name;
    BasicRequest::Handler handler;
    uint32_t code;
  };

  const Error no_such_file = KESTROVA_ERROR(0x98006A, "No such file.");
  const Row rows[] = {
      {"empty handler: success", BasicRequest::Handler(), 0},
      {"throwing handler: its Error",
       [&no_such_file](const BasicRequest::Completion& /*completion*/) {
         throw no_such_file;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference)
       },
       0x98006A},
      {"handler that throws a code-0 Error still completes",
       [](const BasicRequest::Completion& /*completion*/) { throw Error(); }, 0},
      // Standard exceptions are answered with a code as well, so the connection's responses
      // keep their order and nothing leaves the pool task.
      {"handler out of memory",
       [](const BasicRequest::Completion& /*completion*/) { throw std::bad_alloc(); }, 0x980002},
      {"handler throwing a standard exception",
       [](const BasicRequest::Completion& /*completion*/) { throw std::out_of_range("index 7"); },
       0x980002},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Call> calls;
    RunRequestHandler(row.handler, [&calls](const Error& error) {
      calls.push_back(Call{"", error.GetCode(), "", std::this_thread::get_id()});
    });
    // Immediate: on this thread, before RunRequestHandler returned.
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].code, row.code);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  }
}

TEST(RunRequestHandlerTest, LeavesTheCompletionToAHandlerThatTakesIt) {
  const Testing::StartedThreadPool pool(1);
  BasicRequest::Completion kept;
  int calls = 0;
  RunRequestHandler([&kept](BasicRequest::Completion completion) { kept = std::move(completion); },
                    [&calls](const Error& /*error*/) { ++calls; });
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(kept);
  kept(Error());
  EXPECT_EQ(calls, 1);
}

TEST(RunRequestHandlerTest, ACompletionThatThrowsIsPrintedAndGoesNoFurther) {
  const Testing::StartedThreadPool pool(1);
  Testing::CapturedErrors errors;
  const Error no_such_file = KESTROVA_ERROR(0x98006A, "No such file.");
  const Error lock_error = KESTROVA_ERROR(0x980040, "Lock mutex error: %1%.", std::string("busy"));
  const BasicRequest::Handler throwing_handler =
      [&no_such_file](const BasicRequest::Completion& /*completion*/) {
        throw no_such_file;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference)
      };
  int calls = 0;
  const BasicRequest::Completion throwing_completion = [&calls, &lock_error](const Error&) {
    ++calls;
    throw lock_error;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference)
  };

  EXPECT_NO_THROW(RunRequestHandler(BasicRequest::Handler(), throwing_completion));
  EXPECT_NO_THROW(RunRequestHandler(throwing_handler, throwing_completion));
  EXPECT_EQ(calls, 2);
  const std::vector<std::string> lines = errors.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2U);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("Error in thread pool"), std::string::npos) << line;
    EXPECT_NE(line.find("Lock mutex error: busy."), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace Kestrova
