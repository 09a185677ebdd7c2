/*
 * Plays the client against the server-side dispatchers: bytes are queued on a fake stream, a
 * dispatcher runs one request, and the test compares what was written, how the request completed
 * and whether the connection went back to the acceptor. RecordingAcceptor takes the place of the
 * code that would serve the connection next and notes those hand-backs. Two further tests put
 * requests on the wrong kind of dispatcher, and send a stream request followed by a short one over
 * a loopback connection.
 */
#include "connection_manager/stream_response_dispatcher.h"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/demo_server_helper.h"
#include "connection_manager/fake_connector_helper.h"
#include "connection_manager/raw_connection_helper.h"
#include "connection_manager/response_dispatcher.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"

namespace Kestrova {
namespace {

using Testing::EchoStreamRequest;
using Testing::WatchableFakeStream;

// The limit given to the stream dispatchers here; the short dispatcher gets kRequestLimit instead.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

std::string U32(uint32_t value) {
  std::string bytes;
  Testing::PutU32(bytes, value);
  return bytes;
}

std::string U64(uint64_t value) {
  std::string bytes;
  Testing::PutU64(bytes, value);
  return bytes;
}

std::string Str(const std::string& text) {
  return U32(static_cast<uint32_t>(text.size())) + text;
}

std::string MessageOf(const Error& error) {
  const char* text = error.GetMessage().GetText();
  return text == nullptr ? std::string() : std::string(text);
}

// What follows an echo stream request's type id: the invoke id 0 and the body (count 2).
std::string RequestBytes(bool more, uint32_t fail_stage, uint32_t fail_code) {
  // The type id is left out because the dispatcher is handed a request that is already built; the
  // loopback test puts the id in front. A fail stage of 0 asks for no failure.
  return U64(0) + U32(2) + std::string(1, more ? '\1' : '\0') + U32(fail_stage) + U32(fail_code);
}

// Records every hand-back of the connection.
class RecordingAcceptor : public AcceptorInterface {
 public:
  void ServeStream(const std::shared_ptr<Network::AsyncStream>& /*stream*/,
                   std::weak_ptr<Dispatcher> dispatcher) override {
    // Hand-backs come from pool threads while the test thread waits, so both sides take the lock.
    // The weak pointers are stored as given and do not prolong a dispatcher's life.
    const std::lock_guard<std::mutex> lock(mutex_);
    dispatchers_.push_back(std::move(dispatcher));
    changed_.notify_all();
  }

  std::size_t WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after kEventTimeout and returns the count it has, so a missing hand-back shows as a
    // failed comparison and not as a hang. A count of 0 is met at once and just reads the current
    // number.
    changed_.wait_for(lock, Testing::kEventTimeout, [&] { return dispatchers_.size() >= count; });
    return dispatchers_.size();
  }

  // Whether every hand-back came without a dispatcher (an empty weak pointer, not an expired
  // one).
  bool AllWithoutDispatcher() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Two weak pointers share an owner when neither orders before the other. An expired pointer
    // still refers to its control block and so differs from an empty one, while expired() would be
    // true for both. With no hand-backs the result is true, so wait for one first.
    const std::weak_ptr<Dispatcher> empty;
    for (const std::weak_ptr<Dispatcher>& dispatcher : dispatchers_) {
      if (dispatcher.owner_before(empty) || empty.owner_before(dispatcher)) {
        return false;
      }
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::weak_ptr<Dispatcher>> dispatchers_;
};

// A request of the stream kind that is no StreamRequest; its handler succeeds.
class NotAStreamRequest : public BaseRequestT<0x5B5B, ContinousRequest> {};

// The server's side of the echo stream exchange, row by row: what the client sends, what the
// server writes, how the request completes and whether the connection is handed back.
TEST(StreamResponseDispatcherTest, ExchangeTable) {
  const std::string portions = Str("ab") + Str("cde");

  struct Row {
    const char* name;
    std::string incoming;
    bool peer_closes;
    std::string written;
    int64_t code;
    bool handed_back;
  };

  // The incoming bytes stop where a client would stop: with a failure after the stream part there
  // is no U64(50), because the client does not ask once it has read 0x42. When the peer closes
  // early, the server has already echoed "ab" and fails on the second portion, so `written` ends
  // with Str("ab").
  const Row rows[] = {
      {"code 0 through every step", RequestBytes(true, 0, 0) + portions + U64(50), false,
       U32(0) + U32(2) + portions + U32(0) + U64(5) + U32(0) + U64(51), 0, true},
      {"no ask: the final block is empty", RequestBytes(false, 0, 0) + portions, false,
       U32(0) + U32(2) + portions + U32(0) + U64(5), 0, true},
      {"a code at the first response", RequestBytes(true, EchoStreamRequest::kFailAtResponse, 0x42),
       false, U32(0x42), 0, true},
      {"a code after the stream part",
       RequestBytes(true, EchoStreamRequest::kFailAfterStream, 0x42) + portions, false,
       U32(0) + U32(2) + portions + U32(0x42), 0, true},
      {"a code at the final block",
       RequestBytes(true, EchoStreamRequest::kFailAtFinal, 0x42) + portions + U64(50), false,
       U32(0) + U32(2) + portions + U32(0) + U64(5) + U32(0x42), 0, true},
      {"the peer closes in the stream part", RequestBytes(true, 0, 0) + Str("ab"), true,
       U32(0) + U32(2) + Str("ab"), 0x980190, false},
  };
  Testing::StartedThreadPool pool(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = std::make_shared<WatchableFakeStream>();
    RecordingAcceptor acceptor;
    Testing::Outcomes outcomes;
    stream->AddIncoming(row.incoming);
    if (row.peer_closes) {
      stream->CloseIncoming();
    }
    const std::shared_ptr<ResponseDispatcher> dispatcher =
        MakeResponseDispatcher(true, stream, &acceptor, kNoLimit);
    ASSERT_TRUE(dispatcher->IsStream());
    dispatcher->ExecuteRequest(std::make_shared<EchoStreamRequest>(true), outcomes.Completion(0));
    ASSERT_EQ(outcomes.WaitFor(1), 1U);
    // The 0x42 rows complete with 0 here: for the server, sending a code is a finished exchange,
    // while the client reports that code as its outcome.
    EXPECT_EQ(outcomes.Get(0)->GetCode(), row.code);
    EXPECT_EQ(stream->Written(), row.written);
    EXPECT_EQ(stream->UnreadBytes(), 0U);
    if (row.handed_back) {
      EXPECT_EQ(acceptor.WaitFor(1), 1U);
      EXPECT_TRUE(acceptor.AllWithoutDispatcher());
      EXPECT_TRUE(stream->ShutdownReasons().empty());
    } else {
      ASSERT_EQ(stream->WaitForShutdowns(1), 1U);
      // Asking for 0 does not block; by now the shutdown has been seen.
      EXPECT_EQ(acceptor.WaitFor(0), 0U);
    }
  }
}

TEST(StreamResponseDispatcherTest, ARequestOfEitherKindOnTheOtherDispatcherIsRefused) {
  Testing::StartedThreadPool pool(2);
  {
    SCOPED_TRACE("no StreamRequest on the stream dispatcher: 0x98001F after its response");
    auto stream = std::make_shared<WatchableFakeStream>();
    RecordingAcceptor acceptor;
    Testing::Outcomes outcomes;
    // The invoke id alone, since this request has no fields.
    stream->AddIncoming(U64(0));
    // The test keeps no pointer to the dispatcher beyond this statement, so the running exchange
    // has to keep it alive.
    MakeResponseDispatcher(true, stream, &acceptor, kNoLimit)
        ->ExecuteRequest(std::make_shared<NotAStreamRequest>(), outcomes.Completion(0));
    ASSERT_EQ(outcomes.WaitFor(1), 1U);
    EXPECT_EQ(outcomes.Get(0)->GetCode(), 0x98001FU);
    EXPECT_EQ(MessageOf(*outcomes.Get(0)), "Wrong request type.");
    EXPECT_EQ(stream->Written(), U32(0));
    ASSERT_EQ(stream->WaitForShutdowns(1), 1U);
    // The stream is shut with the cause itself, unlike the client side, which uses the wrapper
    // code 0x980191.
    EXPECT_EQ(stream->ShutdownReasons()[0].GetCode(), 0x98001FU);
    EXPECT_EQ(acceptor.WaitFor(0), 0U);
  }
  {
    SCOPED_TRACE("a stream request on a live short dispatcher: answered 0x980195, not read on");
    auto stream = std::make_shared<WatchableFakeStream>();
    RecordingAcceptor acceptor;
    Testing::Outcomes outcomes;
    stream->AddIncoming(RequestBytes(true, 0, 0) + Str("ab"));
    MakeResponseDispatcher(false, stream, &acceptor, ConnectionManagerImpl::kRequestLimit)
        ->ExecuteRequest(std::make_shared<EchoStreamRequest>(true), outcomes.Completion(0));
    ASSERT_EQ(outcomes.WaitFor(1), 1U);
    EXPECT_EQ(outcomes.Get(0)->GetCode(), 0U);
    EXPECT_EQ(stream->Written(), U32(0x980195));
    // The body was read but the 6 bytes of the portion were not. If the connection were handed
    // back, they would be taken for the next type id.
    EXPECT_EQ(stream->UnreadBytes(), Str("ab").size());
    EXPECT_EQ(acceptor.WaitFor(0), 0U);
  }
}

// Over loopback through the demo server: after a stream request the connection reads the next
// type id with a new dispatcher, so a short request that follows on it is answered as one.
TEST(StreamResponseDispatcherTest, AfterAStreamExchangeTheNextRequestGetsANewDispatcher) {
  const int64_t keep = std::chrono::nanoseconds(std::chrono::seconds(30)).count();
  Network::Testing::NetworkEnvironment environment(std::chrono::seconds(30), 2);
  ConnectionManagerImpl::SetKeepConnectionTime(keep);
  // Port 0 lets the system choose a free port, so the client asks the server for the real end
  // point below.
  Testing::DemoConnectionManager server({Network::Testing::LoopbackEndPoint(AF_INET, 0)}, keep);
  server.Listen();
  Testing::RegisterDemoRequests(server);
  {
    Testing::RawConnection connection(server.GetLocalEndPointsForTest().at(0));
    ASSERT_TRUE(connection.Send(U64(Testing::kEchoStreamRequestId) + RequestBytes(false, 0, 0) +
                                Str("ab") + Str("cde")));
    const std::string answer = U32(0) + U32(2) + Str("ab") + Str("cde") + U32(0) + U64(5);
    // Reading exactly the expected length leaves the connection at the start of the next response.
    EXPECT_EQ(connection.Read(answer.size()), answer);
    ASSERT_TRUE(connection.Send(Testing::EchoFrame(7, "short")));
    // The body is a length and five characters, 4 + 5 = 9 bytes; the code and the invoke id are
    // not counted.
    const std::optional<Testing::RawConnection::Response> response =
        connection.ReadResponse(Str("short").size());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, 0U);
    EXPECT_EQ(response->invoke_id, 7U);
    EXPECT_EQ(response->body, Str("short"));
  }
  // The client's connection went out of scope with the block above, before the server is stopped.
  server.Stop();
}

}  // namespace
}  // namespace Kestrova
