/*
 * Drives the client side of pooled connections through both supervisor types, with a fake
 * connector and fake streams in place of a network. A request goes in through ExecuteRequest and
 * its result lands in an Outcomes slot chosen by index. The test plays the server by queuing bytes
 * on a stream, and lets a connect end with Finish. The supervisor tests check where a connection
 * goes afterwards: into the pool, or shut with a given reason. The dispatcher tests compare the
 * exact bytes of an exchange. Waits come before checks because the work runs on pool threads.
 */
#include "connection_manager/stream_request_supervisor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/completion.h"
#include "common/exception.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/demo_server_helper.h"
#include "connection_manager/fake_connector_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/long_request.h"
#include "connection_manager/raw_connection_helper.h"
#include "connection_manager/ties.h"
#include "network/end_point.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"

namespace Kestrova {
namespace {

using Testing::PutU32;
using Testing::PutU64;
using Testing::WatchableFakeStream;

constexpr uint32_t kStopped = 0x980009;
constexpr uint32_t kExpired = 0x980196;
constexpr uint32_t kShutdownWrapper = 0x980191;
constexpr uint32_t kWrongType = 0x98001F;
// Sixty seconds as a nanosecond count, 60,000,000,000. No test waits it out: the row about expiry
// ends the idle watch by hand.
constexpr int64_t kKeep = std::chrono::nanoseconds(std::chrono::seconds(60)).count();

using StreamSupervisor = StreamRequestSupervisor<StreamRequestDispatcher>;
using LongSupervisor = StreamRequestSupervisor<LongRequestExecutor>;

// Shares code 0x980009 with the supervisor's own "Shutting down" error, so tests that must tell
// the two apart compare the text as well.
Error Finished() {
  return KESTROVA_ERROR(kStopped, "Connection manager finished job.");
}

// A null text becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string MessageOf(const Error& error) {
  const char* text = error.GetMessage().GetText();
  return text == nullptr ? std::string() : std::string(text);
}

std::string U32(uint32_t value) {
  std::string bytes;
  PutU32(bytes, value);
  return bytes;
}

std::string U64(uint64_t value) {
  std::string bytes;
  PutU64(bytes, value);
  return bytes;
}

// The length as a u32, then the characters with no terminator: "ab" takes 4 + 2 = 6 bytes.
std::string Str(const std::string& text) {
  return U32(static_cast<uint32_t>(text.size())) + text;
}

// The smallest stream request: no fields, a stream part that moves nothing, no portions. Its
// server answers with two codes: the response's and the post-stream answer's.
class BareStreamRequest : public BaseRequestT<0x5A5A, StreamRequest> {
 public:
  // The function has to complete the task itself; the post-stream answer comes after that.
  BareStreamRequest() {
    SetStreamFunction([](const std::shared_ptr<BaseTask>& task) { task->Complete(Error()); });
  }
};

// A request of the stream kind that is no StreamRequest.
class NotAStreamRequest : public BaseRequestT<0x5B5B, ContinousRequest> {};

// A long request that writes a u32 1, reads a u32 code and gives the connection back on 0; a
// failure closes it. Its server answers with one code.
std::shared_ptr<LongRequest> MakeLongRequest() {
  // The function is stored in the request, so capturing the request strongly would make it own
  // itself and never be freed. The weak pointer sits in a shared holder because the request does
  // not exist yet while the lambda is built; it is filled in after construction.
  auto weak = std::make_shared<std::weak_ptr<LongRequest>>();
  auto request = std::make_shared<LongRequest>([weak](const LongRequest::Completion& completion) {
    // From here the strong pointer travels in the callbacks and keeps the request alive until the
    // exchange has ended.
    const std::shared_ptr<LongRequest> self = weak->lock();
    const std::shared_ptr<Network::AsyncStream> stream = self->GetStream();
    auto ask = TieSender::Make();
    SendTieTask::Temporary<unsigned int> one{1};
    SerializeFields(*ask, one);
    // Lives on the heap because the answer arrives after this function has returned; the last
    // callback holds it. The starting value is not 0, so a code that was never read cannot pass
    // for success.
    auto code = std::make_shared<unsigned int>(0xFFFFFFFF);
    auto answer = TieReceiver::Make();
    SerializeFields(*answer, *code);
    // Fail comes before the completion, so the connection's fate is settled by the time the caller
    // hears of the error.
    const auto fail = [self, completion](const Error& error) {
      self->Fail(error);
      completion(error);
    };
    ask->BeginExecute(stream, [self, stream, answer, code, completion, fail](const Error& error) {
      if (error) {
        fail(error);
        return;
      }
      answer->BeginExecute(stream, [self, code, completion, fail](const Error& result) {
        if (result || *code != 0) {
          // A transport error wins over the code, which may not have been read in that case. After
          // a good read of 0x42 the caller gets 0x42 with "Request result error.".
          fail(result ? result : KESTROVA_ERROR(*code, "Request result error."));
          return;
        }
        // Must precede the completion: tests read the idle count as soon as the outcome arrives
        // and expect the connection to be in the pool by then.
        self->ReleaseConnection();
        completion(Error());
      });
    });
  });
  *weak = request;
  return request;
}

// One supervisor of either kind over a fake connector. Destroyed in reverse: the supervisor
// is shut and every stream closed, then the pool stops, then the fakes go.
class PoolHarness {
 public:
  // Fills one of the two supervisor pointers and leaves the other null; Shutdown relies on that to
  // pick the right one.
  explicit PoolHarness(bool is_long) : is_long_(is_long) {
    ConnectionManagerImpl::SetKeepConnectionTime(kKeep);
    const Network::EndPoint endpoint("127.0.0.1:1");
    if (is_long_) {
      long_ = std::make_shared<LongSupervisor>(endpoint, &connector);
    } else {
      stream_ = std::make_shared<StreamSupervisor>(endpoint, &connector);
    }
  }

  PoolHarness(const PoolHarness&) = delete;
  PoolHarness& operator=(const PoolHarness&) = delete;

  // Runs before the members are destroyed, so the pool is still up for the callbacks these
  // shutdowns set off. Shutting the streams as well ends exchanges that still wait for an answer.
  // Some tests have shut the supervisor already, so a second shutdown must do no harm.
  ~PoolHarness() {
    Shutdown(Finished());
    for (std::size_t i = 0; i < connector.Connects(); ++i) {
      connector.Stream(i)->Shutdown(Finished());
    }
  }

  // The returned index is the outcome slot, counted in order of sending. It is not a connection
  // number: once connections 0 and 1 are pooled, requests 2 and 3 run on those two.
  std::size_t Send() {
    const std::size_t index = sent_++;
    if (is_long_) {
      long_->ExecuteRequest(MakeLongRequest(), outcomes.Completion(index));
    } else {
      stream_->ExecuteRequest(std::make_shared<BareStreamRequest>(), outcomes.Completion(index));
    }
    return index;
  }

  // What the server of this kind sends for one request that succeeds.
  std::string Answer() const { return is_long_ ? U32(0) : U32(0) + U32(0); }

  // Lets connection `index` answer one request.
  void AnswerOn(std::size_t index) { connector.Stream(index)->AddIncoming(Answer()); }

  // After Drop both pointers are null and the count is 0.
  std::size_t Idle() {
    if (is_long_) {
      return long_ ? long_->IdleCountForTest() : 0;
    }
    return stream_ ? stream_->IdleCountForTest() : 0;
  }

  void Shutdown(const Error& error) {
    if (long_) {
      long_->Shutdown(error);
    }
    if (stream_) {
      stream_->Shutdown(error);
    }
  }

  // Gives up the harness's reference without a shutdown, like an owner that goes away while a
  // request is still running. Later calls to Shutdown, the destructor's included, find both
  // pointers null and do nothing.
  void Drop() {
    long_.reset();
    stream_.reset();
  }

  std::shared_ptr<WatchableFakeStream> Stream(std::size_t index) { return connector.Stream(index); }

  Testing::Outcomes outcomes;
  Testing::FakeConnector connector;

 private:
  // Declared after the outcomes and the connector, and so destroyed before them: worker threads
  // may use both until the pool has stopped.
  Testing::StartedThreadPool pool_{2};
  const bool is_long_;
  std::shared_ptr<StreamSupervisor> stream_;
  std::shared_ptr<LongSupervisor> long_;
  std::size_t sent_ = 0;
};

// The reasons a stream was shut down with, as codes.
std::vector<uint32_t> ShutdownCodes(WatchableFakeStream& stream) {
  // A snapshot, so callers wait for the shutdown first. Comparing it with a one-element vector
  // also catches a second shutdown recorded by then.
  std::vector<uint32_t> codes;
  for (const Error& reason : stream.ShutdownReasons()) {
    codes.push_back(reason.GetCode());
  }
  return codes;
}

struct Kind {
  const char* name;
  bool is_long;
};

const Kind kKinds[] = {{"stream requests", false}, {"long requests", true}};

// The pool's life, once for each kind of request: how connections are opened, pooled, reused,
// expired, refused and shut.
TEST(StreamRequestSupervisorTest, PoolTable) {
  struct Row {
    const char* name;
    std::function<void(PoolHarness&)> run;
  };

  const Row rows[] = {
      {"two at once open two connections, both pooled, and the next two reuse them",
       [](PoolHarness& h) {
         // Both requests go out before either connect has finished, so the second finds nothing
         // idle and has to open its own connection.
         h.Send();
         h.Send();
         ASSERT_EQ(h.connector.WaitForConnects(2), 2U);
         for (std::size_t i = 0; i < 2; ++i) {
           h.AnswerOn(i);
           h.connector.Finish(i);
         }
         ASSERT_EQ(h.outcomes.WaitFor(2), 2U);
         // Read right after the outcomes, which works because a connection is pooled before its
         // request reports completion.
         EXPECT_EQ(h.Idle(), 2U);
         // Request 2 may end and pool its connection before request 3 takes one, so either
         // connection may serve both: each has two answers ready.
         for (std::size_t i = 0; i < 2; ++i) {
           h.AnswerOn(0);
           h.AnswerOn(1);
         }
         h.Send();
         h.Send();
         ASSERT_EQ(h.outcomes.WaitFor(4), 4U);
         EXPECT_EQ(h.outcomes.Codes(4), std::vector<int64_t>(4, 0));
         EXPECT_EQ(h.connector.Connects(), 2U);
         EXPECT_EQ(h.Idle(), 2U);
       }},
      {"an idle connection closes with 0x980196 at the keep time; the next request connects",
       [](PoolHarness& h) {
         h.Send();
         h.AnswerOn(0);
         h.connector.Finish(0);
         // A pooled connection is watched while idle. EndWatch needs that watch in place, so the
         // wait comes first.
         ASSERT_EQ(h.Stream(0)->WaitForWatches(1), 1U);
         ASSERT_TRUE(h.Stream(0)->EndWatch(KESTROVA_ERROR(0x980192, "Timeout.")));
         ASSERT_EQ(h.Stream(0)->WaitForShutdowns(1), 1U);
         // The watch ended with 0x980192, yet the stream is shut with 0x980196: the supervisor
         // gives its own expiry reason in place of the watch's error.
         EXPECT_EQ(ShutdownCodes(*h.Stream(0)), std::vector<uint32_t>{kExpired});
         EXPECT_EQ(h.Idle(), 0U);
         h.Send();
         // The second connect proves that the expired connection is not handed out again.
         EXPECT_EQ(h.connector.WaitForConnects(2), 2U);
       }},
      {"a request on a pooled connection replaces its watch, whose success changes nothing",
       [](PoolHarness& h) {
         h.Send();
         h.AnswerOn(0);
         h.connector.Finish(0);
         ASSERT_EQ(h.Stream(0)->WaitForWatches(1), 1U);
         // The first answer is used up by now, since the watch starts after the request's
         // exchange. This one is queued ahead of the send so the second request can finish.
         h.AnswerOn(0);
         h.Send();
         ASSERT_EQ(h.outcomes.WaitFor(2), 2U);
         EXPECT_EQ(h.outcomes.Codes(2), (std::vector<int64_t>{0, 0}));
         // The second watch shows that the connection went back to the pool. The checks below show
         // that the end of the first watch neither closed it nor took it out.
         EXPECT_EQ(h.Stream(0)->WaitForWatches(2), 2U);
         EXPECT_EQ(h.Idle(), 1U);
         EXPECT_TRUE(h.Stream(0)->ShutdownReasons().empty());
         EXPECT_EQ(h.connector.Connects(), 1U);
       }},
      {"a failed exchange is never pooled",
       [](PoolHarness& h) {
         h.Send();
         // With no bytes queued, the close makes the read of the first code fail. The caller sees
         // that read error, 0x980190, while the stream is shut with the wrapper code 0x980191.
         h.Stream(0)->CloseIncoming();
         h.connector.Finish(0);
         ASSERT_EQ(h.outcomes.WaitFor(1), 1U);
         EXPECT_EQ(h.outcomes.Codes(1), std::vector<int64_t>{0x980190});
         ASSERT_EQ(h.Stream(0)->WaitForShutdowns(1), 1U);
         EXPECT_EQ(ShutdownCodes(*h.Stream(0)), std::vector<uint32_t>{kShutdownWrapper});
         EXPECT_EQ(h.Idle(), 0U);
         h.Send();
         EXPECT_EQ(h.connector.WaitForConnects(2), 2U);
       }},
      {"shutdown shuts two idle connections at once while the busy one finishes",
       [](PoolHarness& h) {
         for (std::size_t i = 0; i < 3; ++i) {
           h.Send();
         }
         ASSERT_EQ(h.connector.WaitForConnects(3), 3U);
         h.AnswerOn(0);
         h.AnswerOn(1);
         for (std::size_t i = 0; i < 3; ++i) {
           h.connector.Finish(i);
         }
         ASSERT_EQ(h.outcomes.WaitFor(2), 2U);
         ASSERT_EQ(h.Idle(), 2U);
         // The write proves that request 2 is already running on its connection; without this wait
         // the shutdown could overtake it.
         ASSERT_EQ(h.Stream(2)->WaitForWrites(1), 1U);
         h.Shutdown(Finished());
         EXPECT_EQ(h.Idle(), 0U);
         for (std::size_t i = 0; i < 2; ++i) {
           ASSERT_EQ(h.Stream(i)->WaitForShutdowns(1), 1U);
           // Idle connections are shut with the error passed to Shutdown, text included. A
           // connection that comes back later gets "Shutting down" instead.
           EXPECT_EQ(MessageOf(h.Stream(i)->ShutdownReasons()[0]),
                     "Connection manager finished job.");
         }
         // The busy connection is left to its request, which the answer queued next completes with
         // code 0.
         EXPECT_TRUE(h.Stream(2)->ShutdownReasons().empty());
         h.AnswerOn(2);
         ASSERT_EQ(h.outcomes.WaitFor(3), 3U);
         EXPECT_EQ(h.outcomes.Codes(3), (std::vector<int64_t>{0, 0, 0}));
       }},
      {"a request after shutdown gets \"Shutting down\" and connects nothing",
       [](PoolHarness& h) {
         h.Shutdown(Finished());
         h.Send();
         ASSERT_EQ(h.outcomes.WaitFor(1), 1U);
         EXPECT_EQ(h.outcomes.Get(0)->GetCode(), kStopped);
         EXPECT_EQ(MessageOf(*h.outcomes.Get(0)), "Shutting down");
         EXPECT_EQ(h.connector.Connects(), 0U);
       }},
  };
  for (const Kind& kind : kKinds) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(kind.name) + ": " + row.name);
      // A fresh harness lets a row count its connections and outcomes from 0. A failed ASSERT
      // returns from the row's lambda alone, so the loop goes on with the next row.
      PoolHarness harness(kind.is_long);
      row.run(harness);
    }
  }
}

// A connection that comes back to a supervisor that was shut down, or dropped, while its
// request ran is shut at once with "Shutting down" and never pooled; a pooled one with a watch
// of the keep time would hold the stop for that long.
TEST(StreamRequestSupervisorTest, AConnectionComingBackAfterTheSupervisorEndedIsShutAtOnce) {
  struct Row {
    const char* name;
    bool drop;
  };

  const Row rows[] = {{"shut down", false}, {"dropped", true}};
  for (const Kind& kind : kKinds) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(kind.name) + ", supervisor " + row.name);
      PoolHarness h(kind.is_long);
      h.Send();
      h.connector.Finish(0);
      // No answer is queued yet, so after this write the request is waiting for its code. The
      // supervisor has to end within that window for the test to mean anything.
      ASSERT_EQ(h.Stream(0)->WaitForWrites(1), 1U);
      if (row.drop) {
        h.Drop();
      } else {
        h.Shutdown(Finished());
      }
      h.AnswerOn(0);
      ASSERT_EQ(h.outcomes.WaitFor(1), 1U);
      // The request is not cut short: it gets its answer and succeeds. What is refused is the
      // return of its connection.
      EXPECT_EQ(h.outcomes.Codes(1), std::vector<int64_t>{0});
      ASSERT_EQ(h.Stream(0)->WaitForShutdowns(1), 1U);
      EXPECT_EQ(ShutdownCodes(*h.Stream(0)), std::vector<uint32_t>{kStopped});
      EXPECT_EQ(MessageOf(h.Stream(0)->ShutdownReasons()[0]), "Shutting down");
      EXPECT_EQ(h.Stream(0)->WaitForWatches(0), 0U);
      EXPECT_EQ(h.Idle(), 0U);
    }
  }
}

// A stream whose idle watch ends with an error before WatchWrite returns (the peer closed
// right after the last block): the callback has run by the time WatchWrite returns.
class AbruptStream : public WatchableFakeStream {
 public:
  void WatchWrite(std::function<void(const Error&)>&& callback,
                  const Clock::time_point& /*deadline*/) override {
    // On a thread of its own: a task posted from this worker would wait for it to finish.
    std::thread ending([callback = std::move(callback)] {
      callback(KESTROVA_ERROR(0x980190, "Peer disconnected."));
    });
    // The join makes the callback finish before this returns. If the caller held a lock here that
    // the callback needs, the join would never return, so the caller must not.
    ending.join();
  }
};

class AbruptConnector : public ConnectorInterface {
 public:
  std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& /*endpoint*/,
                                                ConnectCallback callback) override {
    // Kept for the test to inspect; a second connect would replace it. The answer is loaded here,
    // so the test sets it before sending the request.
    stream = std::make_shared<AbruptStream>();
    stream->AddIncoming(answer);
    PostCompletion([callback = std::move(callback), connected = stream](const Error& error) {
      callback(connected, error);
    });
    return stream;
  }

  std::string answer;
  std::shared_ptr<AbruptStream> stream;
};

TEST(StreamRequestSupervisorTest, AWatchEndingBeforeItIsArmedLeavesThePoolEmpty) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ConnectionManagerImpl::SetKeepConnectionTime(kKeep);
    Testing::StartedThreadPool pool(2);
    AbruptConnector connector;
    Testing::Outcomes outcomes;
    const Network::EndPoint endpoint("127.0.0.1:1");
    std::size_t idle = 0;
    if (kind.is_long) {
      connector.answer = U32(0);
      auto supervisor = std::make_shared<LongSupervisor>(endpoint, &connector);
      supervisor->ExecuteRequest(MakeLongRequest(), outcomes.Completion(0));
      ASSERT_EQ(outcomes.WaitFor(1), 1U);
      idle = supervisor->IdleCountForTest();
    } else {
      connector.answer = U32(0) + U32(0);
      auto supervisor = std::make_shared<StreamSupervisor>(endpoint, &connector);
      supervisor->ExecuteRequest(std::make_shared<BareStreamRequest>(), outcomes.Completion(0));
      ASSERT_EQ(outcomes.WaitFor(1), 1U);
      idle = supervisor->IdleCountForTest();
    }
    EXPECT_EQ(outcomes.Codes(1), std::vector<int64_t>{0});
    // An entry left behind would offer a connection that has already ended to the next request.
    EXPECT_EQ(idle, 0U);
    ASSERT_EQ(connector.stream->WaitForShutdowns(1), 1U);
    // The watch's error was 0x980190 this time, and the reason is still 0x980196.
    EXPECT_EQ(ShutdownCodes(*connector.stream), std::vector<uint32_t>{kExpired});
  }
}

// The client's side of the echo stream exchange, row by row: what the server sends, what the
// client writes, how the request completes and where its connection goes.
TEST(StreamRequestDispatcherTest, ExchangeTable) {
  const std::string request_header = U64(Testing::kEchoStreamRequestId) + U64(0);
  // count 2, the more flag, fail stage 0, fail code 0: the client never sets the last two.
  const auto body = [](bool more) {
    // The flag byte is built with a count and a character because a "\0" literal would convert to
    // an empty string and lose the byte.
    return U32(2) + std::string(1, more ? '\1' : '\0') + U32(0) + U32(0);
  };
  const std::string portions = Str("ab") + Str("cde");

  struct Row {
    const char* name;
    bool more;
    std::string incoming;
    std::string written;
    int64_t code;
    // Where the connection goes: "pooled", "shut" or "held" (neither).
    const char* connection;
  };

  // In the first row the client sends header and body, gets code 0 and count 2, exchanges the two
  // portions, gets code 0 with U64(5), sends U64(50) and gets code 0 with U64(51). A code other
  // than 0 ends the exchange where it arrives, so `written` stops there: at the first response no
  // portion has gone out, and after the stream part U64(50) is missing.
  const Row rows[] = {
      {"code 0 through every step", true,
       U32(0) + U32(2) + portions + U32(0) + U64(5) + U32(0) + U64(51),
       request_header + body(true) + portions + U64(50), 0, "pooled"},
      {"nothing more after the ask: the last slot gets the completion", false,
       U32(0) + U32(2) + portions + U32(0) + U64(5), request_header + body(false) + portions, 0,
       "pooled"},
      {"a code at the first response", true, U32(0x42), request_header + body(true), 0x42,
       "pooled"},
      {"a code after the stream part", true, U32(0) + U32(2) + portions + U32(0x42),
       request_header + body(true) + portions, 0x42, "held"},
      {"a code at the final block", true, U32(0) + U32(2) + portions + U32(0) + U64(5) + U32(0x42),
       request_header + body(true) + portions + U64(50), 0x42, "pooled"},
      {"the peer closes in the stream part", true, U32(0) + U32(2) + Str("ab"),
       request_header + body(true) + portions, 0x980190, "shut"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Supplies the connector, the outcomes and the thread pool; its own supervisor gets no request
    // here.
    PoolHarness h(false);
    auto request = std::make_shared<Testing::EchoStreamRequest>();
    request->portions = {"ab", "cde"};
    request->more = row.more;
    auto supervisor =
        std::make_shared<StreamSupervisor>(Network::EndPoint("127.0.0.1:1"), &h.connector);
    supervisor->ExecuteRequest(request, h.outcomes.Completion(0));
    ASSERT_EQ(h.connector.WaitForConnects(1), 1U);
    const std::shared_ptr<WatchableFakeStream> stream = h.Stream(0);
    stream->AddIncoming(row.incoming);
    if (std::string(row.connection) == "shut") {
      stream->CloseIncoming();
    }
    h.connector.Finish(0);
    ASSERT_EQ(h.outcomes.WaitFor(1), 1U);
    const Error outcome = *h.outcomes.Get(0);
    EXPECT_EQ(outcome.GetCode(), row.code);
    if (row.code == 0x42) {
      EXPECT_EQ(MessageOf(outcome), "Request result error.");
    }
    EXPECT_EQ(stream->Written(), row.written);
    // A byte left over on a pooled connection would be read as the start of the next request's
    // response.
    EXPECT_EQ(stream->UnreadBytes(), 0U);
    const std::string where = row.connection;
    // A "held" connection shows as no idle entry here and no shutdown below.
    EXPECT_EQ(supervisor->IdleCountForTest(), where == "pooled" ? 1U : 0U);
    if (where == "shut") {
      ASSERT_EQ(stream->WaitForShutdowns(1), 1U);
      EXPECT_EQ(ShutdownCodes(*stream), std::vector<uint32_t>{kShutdownWrapper});
    } else {
      EXPECT_TRUE(stream->ShutdownReasons().empty());
    }
    if (row.code == 0) {
      EXPECT_EQ(request->echoes, (std::vector<std::string>{"ab", "cde"}));
      EXPECT_EQ(request->last_slot_ran, !row.more);
      // Without the more flag the client asks nothing further, so the answer keeps its 0 and the
      // last slot runs instead.
      EXPECT_EQ(request->answer, row.more ? 51U : 0U);
    }
    // The harness shuts its own supervisor, not this local one.
    supervisor->Shutdown(Finished());
  }
}

TEST(StreamRequestDispatcherTest, ARequestThatIsNoStreamRequestFailsAfterItsResponse) {
  PoolHarness h(false);
  auto supervisor =
      std::make_shared<StreamSupervisor>(Network::EndPoint("127.0.0.1:1"), &h.connector);
  supervisor->ExecuteRequest(std::make_shared<NotAStreamRequest>(), h.outcomes.Completion(0));
  ASSERT_EQ(h.connector.WaitForConnects(1), 1U);
  // Code 0 lets the request get past its response. The type is refused after that, when the header
  // has already been written.
  h.Stream(0)->AddIncoming(U32(0));
  h.connector.Finish(0);
  ASSERT_EQ(h.outcomes.WaitFor(1), 1U);
  EXPECT_EQ(h.outcomes.Get(0)->GetCode(), kWrongType);
  EXPECT_EQ(MessageOf(*h.outcomes.Get(0)), "Wrong request type.");
  EXPECT_EQ(h.Stream(0)->Written(), U64(0x5B5B) + U64(0));
  ASSERT_EQ(h.Stream(0)->WaitForShutdowns(1), 1U);
  EXPECT_EQ(ShutdownCodes(*h.Stream(0)), std::vector<uint32_t>{kShutdownWrapper});
  EXPECT_EQ(supervisor->IdleCountForTest(), 0U);
  supervisor->Shutdown(Finished());
}

}  // namespace
}  // namespace Kestrova
