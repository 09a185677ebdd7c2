/*
 * Walks a ShortRequestSupervisor through its states by hand, with a fake connector and fake
 * streams in place of sockets. A test sends field-less requests through Harness, then decides when
 * a connect finishes, what bytes come in and when a stream ends. The supervisor's events run on a
 * thread pool, so the tests wait for a count of writes, watches, shutdowns or outcomes before they
 * look at the result. The table test gives each row a fresh Harness and compares the final state,
 * the code of each request and the number of connects; a second test covers answers that arrive
 * out of order.
 */
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/fake_connector_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/request_dispatcher.h"
#include "connection_manager/test_request_helper.h"
#include "network/async_stream.h"
#include "network/end_point.h"

namespace Kestrova {
namespace {

using Testing::FakeConnector;
using Testing::FakeStream;
using Testing::InvokeIdOf;
using Testing::ResponseHeader;

constexpr uint32_t kStopped = 0x980009;
// What a request in flight completes with when the incoming side of its stream is closed.
constexpr uint32_t kPeerClosed = 0x980190;

Error Finished() {
  return KESTROVA_ERROR(kStopped, "Connection manager finished job.");
}

Error Refused() {
  return KESTROVA_ERROR(0x9800DB, "Connection refused.");
}

// One supervisor over a fake connector, with the pool its events run on. Members are
// destroyed in reverse: the supervisor is shut and every stream closed first, so no event is
// left pending, then the pool stops, then the fakes go.
class Harness {
 public:
  Harness()
      : supervisor_(std::make_shared<ShortRequestSupervisor>(Network::EndPoint("127.0.0.1:1"),
                                                             &connector)) {
    // A response is due within the streams' default time-out of its sending; at 0 (the
    // process's value until it is set) every request would be late at once.
    Network::AsyncStream::SetDefaultTimeout(
        static_cast<uint64_t>(std::chrono::nanoseconds(std::chrono::seconds(30)).count()));
    // The first state is entered by a separate call, not by the supervisor's constructor. The
    // "created" row runs an empty script and relies on this call to find "disconnected".
    ShortRequestSupervisor::DisconnectedState::Enter(*supervisor_);
  }

  // A copy would share the supervisor, which holds the address of the first harness's connector,
  // and both destructors would shut it.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The loop covers every connect made, including those a row left unfinished. Some rows have
  // already shut the supervisor, so the call here may be a repeated one.
  ~Harness() {
    supervisor_->Shutdown(Finished());
    for (std::size_t i = 0; i < connector.Connects(); ++i) {
      connector.Stream(i)->Shutdown(Finished());
    }
  }

  ShortRequestSupervisor& Supervisor() { return *supervisor_; }

  // Sends a field-less request; returns its index in `outcomes`.
  std::size_t Send() {
    // The index is taken before the request is handed over, because its completion may run on a
    // pool thread. A request that fails at once still uses up its index.
    const std::size_t index = sent_++;
    supervisor_->ExecuteRequest(std::make_shared<Testing::EmptyRequest>(),
                                outcomes.Completion(index));
    return index;
  }

  std::size_t Sent() const { return sent_; }

  std::shared_ptr<Testing::WatchableFakeStream> Stream(std::size_t index) {
    return connector.Stream(index);
  }

  // Connected, one request answered with success, the connection idle.
  void ReachIdle() {
    // Needs a fresh harness: it relies on connect 0, outcome 0 and the first write of stream 0.
    // The answer must repeat the invoke id read from the written header. The watch is awaited last
    // because it marks the connection as idle, which the completed outcome alone does not. A
    // failed ASSERT leaves only this helper, and the calling row goes on.
    Send();
    connector.Finish(0);
    ASSERT_EQ(Stream(0)->WaitForWrites(1), 1U);
    Stream(0)->AddIncoming(ResponseHeader(0, InvokeIdOf(Stream(0)->Writes()[0])));
    ASSERT_EQ(outcomes.WaitFor(1), 1U);
    ASSERT_EQ(Stream(0)->WaitForWatches(1), 1U);
  }

  // The name of the current state.
  std::string State() {
    // One pointer is held for all the casts, so a state change on a pool thread in between cannot
    // mix two states. A null pointer fails each cast and ends as "none".
    const std::shared_ptr<Dispatcher> state = supervisor_->GetStateForTest();
    if (std::dynamic_pointer_cast<ShortRequestSupervisor::DisconnectedState>(state)) {
      return "disconnected";
    }
    if (std::dynamic_pointer_cast<ShortRequestSupervisor::ConnectingState>(state)) {
      return "connecting";
    }
    if (std::dynamic_pointer_cast<ShortRequestSupervisor::IdleState>(state)) {
      return "idle";
    }
    if (std::dynamic_pointer_cast<ShortRequestDispatcher>(state)) {
      return "dispatching";
    }
    if (std::dynamic_pointer_cast<ShortRequestSupervisor::ShutdownState>(state)) {
      return "shut down";
    }
    return "none";
  }

  Testing::Outcomes outcomes;
  // Declared before supervisor_, whose initializer takes this member's address.
  FakeConnector connector;

 private:
  Testing::StartedThreadPool pool_{2};
  std::shared_ptr<ShortRequestSupervisor> supervisor_;
  std::size_t sent_ = 0;
};

// Every transition of the supervisor: how each row gets there and what the event does, the
// state after it, the code each request got (-1: not completed) and the connects made.
TEST(ShortRequestSupervisorTest, TransitionTable) {
  struct Row {
    const char* name;
    // The results are compared as soon as this returns, so a script whose last effect happens on
    // the pool has to wait for that effect itself.
    std::function<void(Harness&)> run;
    const char* state;
    std::vector<int64_t> codes;
    std::size_t connects;
  };

  const Row rows[] = {
      {"created", [](Harness&) {}, "disconnected", {}, 0},
      {"disconnected, shutdown changes nothing",
       [](Harness& h) { h.Supervisor().Shutdown(Finished()); },
       "disconnected",
       {},
       0},
      {"disconnected, a request starts a connect",
       [](Harness& h) {
         h.Send();
         h.connector.WaitForConnects(1);
       },
       "connecting",
       {-1},
       1},
      {"connecting, a request is queued without a second connect",
       [](Harness& h) {
         h.Send();
         h.Send();
       },
       "connecting",
       {-1, -1},
       1},
      {"connecting, the connect fails every queued request with its error",
       [](Harness& h) {
         h.Send();
         h.Send();
         h.connector.Finish(0, Refused());
         h.outcomes.WaitFor(2);
       },
       "disconnected",
       {0x9800DB, 0x9800DB},
       1},
      {"connecting, a failed connect is not retried: the next request connects",
       [](Harness& h) {
         h.Send();
         h.connector.Finish(0, Refused());
         h.outcomes.WaitFor(1);
         h.Send();
         // The refused attempt counts as connect 0, so the new one brings the total to 2.
         h.connector.WaitForConnects(2);
       },
       "connecting",
       {0x9800DB, -1},
       2},
      {"connecting, the connector refuses at once",
       [](Harness& h) {
         // The connect call itself throws. The error must reach the request through its completion
         // and not escape from Send, and the refused call is not counted, hence 0 connects.
         h.connector.ThrowNext(KESTROVA_ERROR(kStopped, "Connection manager stopped."));
         h.Send();
         h.outcomes.WaitFor(1);
       },
       "disconnected",
       {kStopped},
       0},
      {"connecting, connected with requests queued writes them all",
       [](Harness& h) {
         h.Send();
         h.Send();
         h.connector.Finish(0);
         // Two requests of 16 bytes each make 32. No response is given, so both codes stay -1.
         EXPECT_EQ(h.Stream(0)->WaitForWrittenBytes(32), 32U);
       },
       "dispatching",
       {-1, -1},
       1},
      {"connecting, connected with nothing queued goes idle",
       [](Harness& h) {
         // A broken connection hands its (empty) queue to a new connect.
         h.Send();
         h.connector.Finish(0);
         h.Stream(0)->WaitForWrites(1);
         // The only request is in flight, so it fails with the connection and leaves nothing to
         // carry over. Connect 1 then finishes with an empty queue, and stream 1 gets a watch
         // instead of a write.
         h.Stream(0)->CloseIncoming();
         h.connector.WaitForConnects(2);
         h.connector.Finish(1);
         h.Stream(1)->WaitForWatches(1);
         // The failed request's completion is posted: it may run after the new connection
         // has gone idle.
         h.outcomes.WaitFor(1);
       },
       "idle",
       {kPeerClosed},
       2},
      {"connecting, shutdown fails the queue; the late connection is shut",
       [](Harness& h) {
         h.Send();
         h.Send();
         h.Supervisor().Shutdown(Finished());
         h.outcomes.WaitFor(2);
         // The shutdown did not withdraw the pending connect, so its stream still arrives and has
         // to be shut. Its reason has the same code as Finished() but another text, which is why
         // the message is checked too.
         h.connector.Finish(0);
         ASSERT_EQ(h.Stream(0)->WaitForShutdowns(1), 1U);
         const Error reason = h.Stream(0)->ShutdownReasons()[0];
         EXPECT_EQ(reason.GetCode(), kStopped);
         EXPECT_EQ(reason.GetMessage().GetText(), std::string("The service is shutting down."));
       },
       "shut down",
       {kStopped, kStopped},
       1},
      {"dispatching, the last response makes the connection idle",
       [](Harness& h) { h.ReachIdle(); },
       "idle",
       {0},
       1},
      {"dispatching, a request is written on the same connection",
       [](Harness& h) {
         h.Send();
         h.connector.Finish(0);
         // Waiting for the first write makes sure the second request meets a working connection
         // and is not queued behind the connect.
         h.Stream(0)->WaitForWrites(1);
         h.Send();
         h.Stream(0)->WaitForWrites(2);
       },
       "dispatching",
       {-1, -1},
       1},
      {"dispatching, a connection error fails what is in flight and reconnects",
       [](Harness& h) {
         h.Send();
         h.connector.Finish(0);
         h.Stream(0)->WaitForWrites(1);
         h.Stream(0)->CloseIncoming();
         h.outcomes.WaitFor(1);
         h.connector.WaitForConnects(2);
         ASSERT_GE(h.Stream(0)->WaitForShutdowns(1), 1U);
         // The two sides see different codes: the request gets 0x980190, while the stream is shut
         // with 0x980191.
         EXPECT_EQ(h.Stream(0)->ShutdownReasons()[0].GetCode(), 0x980191U);
       },
       "connecting",
       {kPeerClosed},
       2},
      {"dispatching, shutdown fails what is in flight and queued",
       [](Harness& h) {
         h.Send();
         h.connector.Finish(0);
         h.Stream(0)->WaitForWrites(1);
         h.Send();
         h.Supervisor().Shutdown(Finished());
         h.outcomes.WaitFor(2);
         ASSERT_GE(h.Stream(0)->WaitForShutdowns(1), 1U);
         EXPECT_EQ(h.Stream(0)->ShutdownReasons()[0].GetCode(), kStopped);
       },
       "shut down",
       {kStopped, kStopped},
       1},
      {"idle, a request reuses the connection",
       [](Harness& h) {
         h.ReachIdle();
         h.Send();
         // Writes are counted from the start of the stream, and ReachIdle made the first.
         h.Stream(0)->WaitForWrites(2);
       },
       "dispatching",
       {0, -1},
       1},
      {"idle, the watch ends: the connection is closed as expired",
       [](Harness& h) {
         h.ReachIdle();
         h.Stream(0)->EndWatch(KESTROVA_ERROR(0x980192, "Socket %1% timeout.", 7));
         ASSERT_EQ(h.Stream(0)->WaitForShutdowns(1), 1U);
         // The watch's own error, 0x980192, is replaced by 0x980196 as the reason. No request
         // fails and no new connect follows.
         EXPECT_EQ(h.Stream(0)->ShutdownReasons()[0].GetCode(), 0x980196U);
       },
       "disconnected",
       {0},
       1},
      {"idle, shutdown closes the connection with the error",
       [](Harness& h) {
         h.ReachIdle();
         h.Supervisor().Shutdown(Finished());
         ASSERT_EQ(h.Stream(0)->WaitForShutdowns(1), 1U);
         EXPECT_EQ(h.Stream(0)->ShutdownReasons()[0].GetCode(), kStopped);
       },
       "shut down",
       {0},
       1},
      {"shut down, a request fails with the stored error",
       [](Harness& h) {
         h.Send();
         h.Supervisor().Shutdown(Finished());
         // The first error is kept: the request sent after this call still gets kStopped, not
         // 0x980001.
         h.Supervisor().Shutdown(KESTROVA_ERROR(0x980001, "Another error."));
         h.Send();
         h.outcomes.WaitFor(2);
       },
       "shut down",
       {kStopped, kStopped},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness harness;
    row.run(harness);
    EXPECT_EQ(harness.State(), row.state);
    // Asking for as many codes as requests were sent makes an unfinished one show up as -1 instead
    // of being left out.
    EXPECT_EQ(harness.outcomes.Codes(harness.Sent()), row.codes);
    EXPECT_EQ(harness.connector.Connects(), row.connects);
  }
}

// Two requests queued before the connection exists travel on it with consecutive ids, and
// answers in the opposite order reach their own requests.
TEST(ShortRequestSupervisorTest, AnswersFindTheirRequestsInAnyOrder) {
  Harness harness;
  harness.Send();
  harness.Send();
  harness.connector.Finish(0);
  // Both may leave in one write: the bytes tell them apart.
  ASSERT_EQ(harness.Stream(0)->WaitForWrittenBytes(32), 32U);
  const std::string written = harness.Stream(0)->Written();
  const uint64_t first = InvokeIdOf(written.substr(0, 16));
  EXPECT_EQ(InvokeIdOf(written.substr(16, 16)), first + 1);
  // The second request is answered first, with a failure that has no body, so the next header
  // follows directly. Codes are listed by sending order, which gives 0 and then 0x980028.
  harness.Stream(0)->AddIncoming(ResponseHeader(0x980028, first + 1) + ResponseHeader(0, first));
  ASSERT_EQ(harness.outcomes.WaitFor(2), 2U);
  EXPECT_EQ(harness.outcomes.Codes(2), (std::vector<int64_t>{0, 0x980028}));
  EXPECT_EQ(harness.outcomes.Get(1)->GetMessage().GetText(), std::string("Request result error."));
  // Both outcomes can be in before the connection has turned idle, so the watch is awaited before
  // the state is read.
  harness.Stream(0)->WaitForWatches(1);
  EXPECT_EQ(harness.State(), "idle");
}

}  // namespace
}  // namespace Kestrova
