/*
 * Checks a request on its own, without a stream: its defaults, its result codes, its handler, and
 * the error that reports a connection's shutdown. The handler tests store a handler or a plain
 * action, take it out and call it with a completion that records or counts its calls. Together
 * they hold the rule that a completion is called once, with success or with the action's error.
 */
#include "connection_manager/request.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/trace.h"
#include "connection_manager/test_request_helper.h"
#include "connection_manager/ties.h"
#include "network/end_point.h"

namespace Kestrova {
namespace {

using Testing::EmptyRequest;
using Testing::FieldRequest;

// The message with its parameters filled in, which is what the tests compare instead of the bare
// format text.
std::string Rendered(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

[[noreturn]] void ThrowNoSuchFile() {
  KESTROVA_THROW(0x980028, "No such file.");
}

// Every call a completion received, in order.
struct CompletionLog {
  std::vector<Error> calls;

  // The returned completion points at this log, so the log must outlive it.
  BasicRequest::Completion Recorder() {
    return [this](const Error& error) {
      calls.push_back(error);
    };
  }
};

TEST(BasicRequestTest, AFreshRequestHasNoAnswerNoHandlerAndNoGuard) {
  const auto request = std::make_shared<FieldRequest>();
  // 0xFFFFFFFF means not answered yet. It has to differ from 0, since a stored 0 would announce a
  // response body.
  EXPECT_EQ(request->GetResult(), 0xFFFFFFFFu);
  EXPECT_FALSE(request->HasResponseBody());
  EXPECT_FALSE(request->IsStream());
  EXPECT_FALSE(request->TakeHandler());
  EXPECT_EQ(request->GetJobGuard(), nullptr);
  EXPECT_EQ(request->GetRequestId(), 0x0000000A0B0C0D0Eu);

  // Only a stored 0 announces a body.
  request->GetResult() = 0x98006A;
  EXPECT_FALSE(request->HasResponseBody());
  request->GetResult() = 0;
  EXPECT_TRUE(request->HasResponseBody());
}

TEST(BasicRequestTest, FailureCodesGoOutUnchangedAndThePeerChangesNothing) {
  EmptyRequest request;
  // The ends of the range are included: neither 0 nor the not-answered value 0xFFFFFFFF is treated
  // specially.
  for (const uint32_t code : {0u, 1u, 0x98006Au, 0x98806Eu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(request.MapResultCode(code), code);
  }
  request.SetPeer(Network::EndPoint());
  EXPECT_EQ(request.GetResult(), 0xFFFFFFFFu);

  // A request without body operations of its own adds nothing to a task.
  const std::shared_ptr<TieSender> sender = TieSender::Make();
  request.SerializeRequestBody(*sender);
  request.SerializeResponseBody(*sender);
  EXPECT_TRUE(sender->IsEmpty());
}

TEST(BasicRequestTest, ASynchronousHandlerCompletesOnceWithTheActionsOutcome) {
  struct Row {
    const char* name;
    std::function<void()> action;
    uint32_t code;
  };

  const Row rows[] = {
      {"the action returns: success", [] {}, 0},
      {"the action throws: its Error, never success", [] { ThrowNoSuchFile(); }, 0x980028},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EmptyRequest request;
    // A copy, because the row is const and the action is moved into the request.
    std::function<void()> action = row.action;
    // An action without parameters gets a handler around it that calls the completion itself. A
    // handler that takes the completion, as in a later test, has to call it on its own.
    request.SetHandler(std::move(action));
    const BasicRequest::Handler handler = request.TakeHandler();
    ASSERT_TRUE(handler);
    CompletionLog log;
    handler(log.Recorder());
    // Checks the count before the first entry is indexed, and would also catch a second call after
    // the action threw.
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].GetCode(), row.code);
    if (row.code != 0) {
      EXPECT_EQ(Rendered(log.calls[0]), "No such file.");
    }
  }
}

TEST(BasicRequestTest, ACompletionThatThrowsIsNotCalledAgain) {
  EmptyRequest request;
  request.SetHandler([] {});
  const BasicRequest::Handler handler = request.TakeHandler();
  int calls = 0;
  // Were the completion run inside the action's catch, its own Error would come back as
  // the action's failure and the completion would run a second time.
  EXPECT_THROW(handler([&calls](const Error&) {
                 ++calls;
                 ThrowNoSuchFile();
               }),
               Error);
  EXPECT_EQ(calls, 1);
}

TEST(BasicRequestTest, AHandlerIsTakenOnceAndRunsAtMostOnce) {
  EmptyRequest request;
  int runs = 0;
  request.SetHandler([&runs](const BasicRequest::Completion& completion) {
    ++runs;
    completion(Error());
  });
  BasicRequest::Handler first = request.TakeHandler();
  // Taking moves the handler out of the request, so the second take finds an empty one, and no
  // second caller can run it.
  const BasicRequest::Handler second = request.TakeHandler();
  ASSERT_TRUE(first);
  EXPECT_FALSE(second);
  CompletionLog log;
  first(log.Recorder());
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].GetCode(), 0u);
}

TEST(ConnectionShutdownErrorTest, NestsItsReasonInsideTheBraces) {
  Error shutdown;
  std::string reason_text;
  {
    const Error reason = KESTROVA_ERROR(0x980009, "Canceled.");
    // Taken while the reason still exists, to compare with the text rendered after this block.
    reason_text = Error::ToString(reason);
    shutdown = MakeConnectionShutdownError(reason);
  }
  // Rendered after the reason is gone: the shutdown error holds its own copy.
  EXPECT_EQ(shutdown.GetCode(), 0x980191u);
  // The error names the function and file that built it, not this test, which only supplied the
  // reason.
  EXPECT_STREQ(shutdown.GetFunction().GetText(), "MakeConnectionShutdownError");
  EXPECT_STREQ(shutdown.GetFile().GetText(), "connection_manager/request");
  EXPECT_EQ(Rendered(shutdown), "Shutting down connection by reason {" + reason_text + "}");
}

}  // namespace
}  // namespace Kestrova
