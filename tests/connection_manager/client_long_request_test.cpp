/*
 * Checks how a LongRequest reacts to a failure recorded at different moments of its life. The
 * first test drives one request by hand through connect, execute and release, and calls Fail
 * before the connect, before the execute or while the work runs. The second lets a
 * StreamRequestSupervisor drive the request over a fake connector and records the failure while
 * the connect is still pending. In both, a Recorder stands in for the real work, so its start
 * count shows whether the request got that far.
 */
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/fake_connector_helper.h"
#include "connection_manager/long_request.h"
#include "connection_manager/stream_request_supervisor.h"
#include "network/end_point.h"

namespace Kestrova {
namespace {

using Testing::WatchableFakeStream;

Error Cancelled() {
  return KESTROVA_ERROR(0x980009, "Canceled by the caller.");
}

// A long request whose start function only records that it ran and keeps its completion.
struct Recorder {
  int starts = 0;
  // Empty until start has run; calling it plays the part of the work coming to its end.
  LongRequest::Completion completion;

  // The start function captures this, so the Recorder has to outlive any request that may still
  // start. The tests declare it before the request for that reason.
  std::shared_ptr<LongRequest> Make() {
    return std::make_shared<LongRequest>([this](LongRequest::Completion done) {
      ++starts;
      completion = std::move(done);
    });
  }
};

TEST(ClientLongRequestTest, StepsFollowTheRecordedFailure) {
  Testing::StartedThreadPool pool(1);
  const auto stream = std::make_shared<WatchableFakeStream>();
  const auto connect = [&stream] {
    return stream;
  };

  {
    SCOPED_TRACE("no failure: the stream is kept, start runs, the release runs once");
    Recorder recorder;
    const std::shared_ptr<LongRequest> request = recorder.Make();
    request->Connect(connect);
    EXPECT_EQ(request->GetStream(), stream);
    int releases = 0;
    Testing::Outcomes outcomes;
    // The start count is read right after this call without a wait, so start has to run inside
    // Execute.
    request->Execute([&releases] { ++releases; }, outcomes.Completion(0));
    EXPECT_EQ(recorder.starts, 1);
    ASSERT_TRUE(recorder.completion);
    request->ReleaseConnection();
    // The second call must find nothing left to give back, so releases stays at 1.
    request->ReleaseConnection();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(request->GetStream(), nullptr);
    recorder.completion(Error());
    EXPECT_EQ(outcomes.Codes(1), std::vector<int64_t>{0});
  }
  {
    SCOPED_TRACE("a failure before the connect: the connect throws it and connects nothing");
    Recorder recorder;
    const std::shared_ptr<LongRequest> request = recorder.Make();
    request->Fail(Cancelled());
    bool connected = false;
    try {
      request->Connect([&connected, &stream] {
        connected = true;
        return stream;
      });
      ADD_FAILURE() << "the recorded failure was not thrown";
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), 0x980009U);
    }
    EXPECT_FALSE(connected);
    EXPECT_EQ(request->GetStream(), nullptr);
  }
  {
    SCOPED_TRACE("a failure before the execute: posted to the completion, start never runs");
    Recorder recorder;
    const std::shared_ptr<LongRequest> request = recorder.Make();
    request->Fail(Cancelled());
    // The first failure wins: the completion below gets 0x980009, not 0x980190.
    request->Fail(KESTROVA_ERROR(0x980190, "A later failure."));
    Testing::Outcomes outcomes;
    request->Execute([] { ADD_FAILURE() << "released"; }, outcomes.Completion(0));
    ASSERT_EQ(outcomes.WaitFor(1), 1U);
    EXPECT_EQ(outcomes.Codes(1), std::vector<int64_t>{0x980009});
    EXPECT_EQ(recorder.starts, 0);
  }
  {
    SCOPED_TRACE("a failure while running: the connection is shut and never given back");
    Recorder recorder;
    const auto own = std::make_shared<WatchableFakeStream>();
    const std::shared_ptr<LongRequest> request = recorder.Make();
    request->Connect([&own] { return own; });
    request->Execute([] { ADD_FAILURE() << "released"; }, [](const Error&) {});
    request->Fail(KESTROVA_ERROR(0x980190, "Peer disconnected."));
    request->ReleaseConnection();
    ASSERT_EQ(own->WaitForShutdowns(1), 1U);
    // The stream is shut with 0x980191, while the request itself keeps the 0x980190 passed to
    // Fail.
    EXPECT_EQ(own->ShutdownReasons()[0].GetCode(), 0x980191U);
    EXPECT_EQ(request->GetFailure().GetCode(), 0x980190U);
    recorder.completion = nullptr;
  }
}

// A failure recorded while the connect runs: the connection opened for the request is shut
// with it, and the request's completion gets it.
TEST(ClientLongRequestTest, AConnectionOpenedForAFailedRequestIsShutWithTheFailure) {
  // With a keep time of 0 an idle connection would end at once, and the idle count of 0 checked
  // below would not show that the connection was never pooled.
  ConnectionManagerImpl::SetKeepConnectionTime(
      std::chrono::nanoseconds(std::chrono::seconds(60)).count());
  Testing::StartedThreadPool pool(2);
  Testing::FakeConnector connector;
  Testing::Outcomes outcomes;
  Recorder recorder;
  const std::shared_ptr<LongRequest> request = recorder.Make();
  auto supervisor = std::make_shared<StreamRequestSupervisor<LongRequestExecutor>>(
      Network::EndPoint("127.0.0.1:1"), &connector);
  supervisor->ExecuteRequest(std::shared_ptr<LongRequest>(request), outcomes.Completion(0));
  // Fail must come after the connect has begun; recorded earlier, it would stop the connect step
  // and no stream would be opened.
  ASSERT_EQ(connector.WaitForConnects(1), 1U);
  request->Fail(Cancelled());
  connector.Finish(0);
  ASSERT_EQ(outcomes.WaitFor(1), 1U);
  EXPECT_EQ(outcomes.Codes(1), std::vector<int64_t>{0x980009});
  EXPECT_EQ(recorder.starts, 0);
  // Shut by the failure itself (the request held the stream from its connect step), then again
  // by the supervisor that found the failure recorded.
  ASSERT_EQ(connector.Stream(0)->WaitForShutdowns(2), 2U);
  // Index 1 is the supervisor's own shutdown, which passes on the recorded failure with its code
  // unchanged.
  EXPECT_EQ(connector.Stream(0)->ShutdownReasons()[1].GetCode(), 0x980009U);
  EXPECT_EQ(supervisor->IdleCountForTest(), 0U);
  supervisor->Shutdown(Cancelled());
}

}  // namespace
}  // namespace Kestrova
