#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/fake_connector_helper.h"
#include "connection_manager/field_tasks.h"
#include "connection_manager/request.h"
#include "connection_manager/request_dispatcher.h"
#include "connection_manager/scripted_peer_helper.h"
#include "connection_manager/tasks.h"
#include "connection_manager/test_request_helper.h"
#include "connection_manager/ties.h"
#include "network/async_stream.h"
#include "network/multiplexer_fixture_helper.h"

namespace Kestrova {
namespace {

using Testing::InvokeIdOf;
using Testing::ResponseHeader;
using Testing::ScriptedPeer;

constexpr uint64_t kAnswerRequestId = 0x00000000AB5E0001;

// A request without request fields whose response carries one u64.
class AnswerRequest : public BasicRequestT<kAnswerRequestId> {
 public:
  uint64_t answer = 0;

  uint64_t InvokeId() const { return invokeId; }

  void SerializeResponseBody(RequestTaskBase& task) override { SerializeFields(task, answer); }
};

// A request whose body is a field, a step of its own and another field: more than one plain
// write, so it cannot simply join the bytes of the requests around it.
class SteppedRequest : public AnswerRequest {
 public:
  unsigned int before = 0x11111111;
  unsigned int after = 0x22222222;
  std::atomic<bool> stepped{false};

  void SerializeRequestBody(RequestTaskBase& task) override {
    SerializeFields(task, before);
    task.AddChild(std::make_shared<CallbackTask>([this] { stepped = true; }));
    SerializeFields(task, after);
  }
};

// A request whose fields cannot be put on the wire.
class RefusedRequest : public AnswerRequest {
 public:
  void SerializeRequestBody(RequestTaskBase& /*task*/) override {
    KESTROVA_THROW(0x9880B0, "Too large size: %1%", static_cast<unsigned long>(1) << 32);
  }
};

std::string AnswerBytes(uint64_t invoke_id, uint64_t answer) {
  std::string bytes = ResponseHeader(0, invoke_id);
  bytes.append(reinterpret_cast<const char*>(&answer), sizeof(answer));
  return bytes;
}

// The request type id of written request bytes.
uint64_t RequestIdOf(const std::string& bytes) {
  uint64_t id = 0;
  std::memcpy(&id, bytes.data(), sizeof(id));
  return id;
}

// A supervisor over real loopback TCP, talking to a peer the test scripts byte by byte.
class ShortRequestDispatcherTest : public ::testing::Test {
 protected:
  ShortRequestDispatcherTest() {
    ConnectionManagerImpl::SetKeepConnectionTime(
        std::chrono::nanoseconds(std::chrono::seconds(30)).count());
    ShortRequestSupervisor::DisconnectedState::Enter(*supervisor_);
  }

  ~ShortRequestDispatcherTest() override {
    supervisor_->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
  }

  std::shared_ptr<AnswerRequest> Send(std::size_t index) {
    auto request = std::make_shared<AnswerRequest>();
    supervisor_->ExecuteRequest(request, outcomes_.Completion(index));
    return request;
  }

  // Reads `count` field-less requests from `connection`; their bytes, one string each.
  static std::vector<std::string> ReadRequests(int connection, std::size_t count) {
    const std::string bytes = ScriptedPeer::Read(connection, 16 * count);
    EXPECT_EQ(bytes.size(), 16 * count);
    std::vector<std::string> requests;
    for (std::size_t offset = 0; offset + 16 <= bytes.size(); offset += 16) {
      requests.push_back(bytes.substr(offset, 16));
    }
    return requests;
  }

  template <class State>
  bool StateIs() {
    return std::dynamic_pointer_cast<State>(supervisor_->GetStateForTest()) != nullptr;
  }

  Testing::Outcomes outcomes_;
  Network::Testing::NetworkEnvironment environment_;
  ScriptedPeer peer_;
  Testing::TcpConnector connector_;
  std::shared_ptr<ShortRequestSupervisor> supervisor_ =
      std::make_shared<ShortRequestSupervisor>(peer_.GetEndPoint(), &connector_);
};

TEST_F(ShortRequestDispatcherTest, QueuedRequestsGoOutInOrderAndAnswersFindTheirOwn) {
  std::vector<std::shared_ptr<AnswerRequest>> requests;
  for (std::size_t i = 0; i < 3; ++i) {
    requests.push_back(Send(i));
  }
  const int connection = peer_.Accept();
  ASSERT_GE(connection, 0);
  // All three arrive before any response has been sent.
  const std::vector<std::string> written = ReadRequests(connection, 3);
  ASSERT_EQ(written.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(RequestIdOf(written[i]), kAnswerRequestId);
    EXPECT_EQ(InvokeIdOf(written[i]), requests[i]->InvokeId());
    if (i > 0) {
      EXPECT_EQ(InvokeIdOf(written[i]), InvokeIdOf(written[i - 1]) + 1);
    }
  }
  for (std::size_t i = 3; i-- > 0;) {
    ScriptedPeer::Write(connection, AnswerBytes(requests[i]->InvokeId(), 100 + i));
  }
  ASSERT_EQ(outcomes_.WaitFor(3), 3U);
  EXPECT_EQ(outcomes_.Codes(3), (std::vector<int64_t>{0, 0, 0}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i]->answer, 100 + i);
    EXPECT_EQ(requests[i]->GetResult(), 0U);
  }
  EXPECT_FALSE(peer_.HasPendingConnection());
  ScriptedPeer::Close(connection);
}

TEST_F(ShortRequestDispatcherTest, FailedAnswersEndTheirOwnRequestsOnly) {
  const std::shared_ptr<AnswerRequest> refused = Send(0);
  auto throwing = std::make_shared<AnswerRequest>();
  throwing->SetHandler(BasicRequest::Handler([](const BasicRequest::Completion& /*completion*/) {
    KESTROVA_THROW(0x980077, "The answer cannot be used.");
  }));
  supervisor_->ExecuteRequest(throwing, outcomes_.Completion(1));
  const std::shared_ptr<AnswerRequest> plain = Send(2);

  const int connection = peer_.Accept();
  ASSERT_GE(connection, 0);
  ASSERT_EQ(ReadRequests(connection, 3).size(), 3U);
  // The server's failure carries no body, and the next header is read right after it.
  ScriptedPeer::Write(connection, ResponseHeader(0x980028, refused->InvokeId()) +
                                      AnswerBytes(throwing->InvokeId(), 7) +
                                      AnswerBytes(plain->InvokeId(), 8));
  ASSERT_EQ(outcomes_.WaitFor(3), 3U);
  EXPECT_EQ(outcomes_.Codes(3), (std::vector<int64_t>{0x980028, 0x980077, 0}));
  EXPECT_STREQ(outcomes_.Get(0)->GetMessage().GetText(), "Request result error.");
  EXPECT_EQ(refused->GetResult(), 0x980028U);
  EXPECT_EQ(plain->answer, 8U);
  EXPECT_FALSE(peer_.HasPendingConnection());
  ScriptedPeer::Close(connection);
}

// The two ways a connection breaks under requests in flight: both fail with the cause, the
// connection is closed and a new one serves the next request.
TEST_F(ShortRequestDispatcherTest, BrokenConnectionFailsWhatIsInFlightAndReconnects) {
  struct Row {
    const char* name;
    bool close;  // the peer closes; otherwise it answers an id nobody asked
    uint32_t code;
    const char* message;
  };

  const Row rows[] = {
      {"unknown invoke id", false, 0x980191, "Unknown invoke id received."},
      {"peer closed", true, 0x980190, "Peer disconnected."},
  };
  std::size_t sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Send(sent++);
    Send(sent++);
    const int connection = peer_.Accept();
    ASSERT_GE(connection, 0);
    const std::vector<std::string> written = ReadRequests(connection, 2);
    ASSERT_EQ(written.size(), 2U);
    if (row.close) {
      ScriptedPeer::Close(connection);
    } else {
      ScriptedPeer::Write(connection, ResponseHeader(0, InvokeIdOf(written[1]) + 1000));
    }
    ASSERT_EQ(outcomes_.WaitFor(sent), sent);
    for (std::size_t i = sent - 2; i < sent; ++i) {
      ASSERT_TRUE(outcomes_.Get(i));
      EXPECT_EQ(outcomes_.Get(i)->GetCode(), row.code);
      EXPECT_STREQ(outcomes_.Get(i)->GetMessage().GetText(), row.message);
    }
    if (!row.close) {
      EXPECT_TRUE(ScriptedPeer::WaitForClose(connection));
      ScriptedPeer::Close(connection);
    }
    // A new connection is made at once, even with nothing left to send, and the next request
    // travels on it.
    const int next = peer_.Accept();
    ASSERT_GE(next, 0);
    const std::shared_ptr<AnswerRequest> request = Send(sent++);
    ASSERT_EQ(ReadRequests(next, 1).size(), 1U);
    ScriptedPeer::Write(next, AnswerBytes(request->InvokeId(), 5));
    ASSERT_EQ(outcomes_.WaitFor(sent), sent);
    EXPECT_EQ(outcomes_.Get(sent - 1)->GetCode(), 0U);
    EXPECT_TRUE(StateIs<ShortRequestSupervisor::IdleState>());
    // Leaves the supervisor without a connection for the next row.
    ScriptedPeer::Close(next);
    supervisor_->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
    supervisor_ = std::make_shared<ShortRequestSupervisor>(peer_.GetEndPoint(), &connector_);
    ShortRequestSupervisor::DisconnectedState::Enter(*supervisor_);
  }
}

// Requests still waiting to be written when an unknown invoke id arrives are not lost with the
// connection: they fail nothing and go out, in order, on a new one.
TEST_F(ShortRequestDispatcherTest, UnknownInvokeIdSendsTheQueuedRequestsOnANewConnection) {
  // A body larger than both kernel buffers together keeps its write pending while the peer
  // reads only the header, so the requests behind it stay queued.
  auto stalled = std::make_shared<Testing::FieldRequest>();
  stalled->name.assign(std::size_t{64} << 20, 'x');
  supervisor_->ExecuteRequest(stalled, outcomes_.Completion(0));
  const std::shared_ptr<AnswerRequest> first = Send(1);
  const std::shared_ptr<AnswerRequest> second = Send(2);

  const int connection = peer_.Accept();
  ASSERT_GE(connection, 0);
  const std::string header = ScriptedPeer::Read(connection, 16);
  ASSERT_EQ(header.size(), 16U);
  ASSERT_EQ(RequestIdOf(header), stalled->GetRequestId());
  const uint64_t stalled_id = InvokeIdOf(header);
  ScriptedPeer::Write(connection, ResponseHeader(0, stalled_id + 1000));

  ASSERT_EQ(outcomes_.WaitFor(1), 1U);
  ASSERT_TRUE(outcomes_.Get(0));
  EXPECT_EQ(outcomes_.Get(0)->GetCode(), 0x980191U);
  EXPECT_TRUE(ScriptedPeer::WaitForClose(connection));
  ScriptedPeer::Close(connection);

  const int next = peer_.Accept();
  ASSERT_GE(next, 0);
  const std::vector<std::string> written = ReadRequests(next, 2);
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(RequestIdOf(written[0]), kAnswerRequestId);
  EXPECT_EQ(RequestIdOf(written[1]), kAnswerRequestId);
  EXPECT_GT(InvokeIdOf(written[0]), stalled_id);
  EXPECT_EQ(InvokeIdOf(written[1]), InvokeIdOf(written[0]) + 1);
  ScriptedPeer::Write(
      next, AnswerBytes(InvokeIdOf(written[1]), 22) + AnswerBytes(InvokeIdOf(written[0]), 11));
  ASSERT_EQ(outcomes_.WaitFor(3), 3U);
  EXPECT_EQ(outcomes_.Codes(3), (std::vector<int64_t>{0x980191, 0, 0}));
  EXPECT_EQ(first->answer, 11U);
  EXPECT_EQ(second->answer, 22U);
  EXPECT_EQ(outcomes_.Calls(), 3U);
  EXPECT_FALSE(peer_.HasPendingConnection());
  ScriptedPeer::Close(next);
}

TEST_F(ShortRequestDispatcherTest, IdleConnectionIsReusedWithinTheKeepTimeThenClosed) {
  ConnectionManagerImpl::SetKeepConnectionTime(
      std::chrono::nanoseconds(std::chrono::seconds(2)).count());
  std::shared_ptr<AnswerRequest> request = Send(0);
  const int connection = peer_.Accept();
  ASSERT_GE(connection, 0);
  ASSERT_EQ(ReadRequests(connection, 1).size(), 1U);
  ScriptedPeer::Write(connection, AnswerBytes(request->InvokeId(), 1));
  ASSERT_EQ(outcomes_.WaitFor(1), 1U);
  // No read is left armed once nothing is in flight: the connection is idle.
  EXPECT_TRUE(StateIs<ShortRequestSupervisor::IdleState>());

  request = Send(1);
  ASSERT_EQ(ReadRequests(connection, 1).size(), 1U);
  ScriptedPeer::Write(connection, AnswerBytes(request->InvokeId(), 2));
  ASSERT_EQ(outcomes_.WaitFor(2), 2U);
  EXPECT_EQ(outcomes_.Codes(2), (std::vector<int64_t>{0, 0}));
  EXPECT_FALSE(peer_.HasPendingConnection());

  // The keep time passes: the client closes the connection and forgets it.
  EXPECT_TRUE(ScriptedPeer::WaitForClose(connection));
  ScriptedPeer::Close(connection);
  EXPECT_TRUE(StateIs<ShortRequestSupervisor::DisconnectedState>());

  request = Send(2);
  const int next = peer_.Accept();
  ASSERT_GE(next, 0);
  ASSERT_EQ(ReadRequests(next, 1).size(), 1U);
  ScriptedPeer::Write(next, AnswerBytes(request->InvokeId(), 3));
  ASSERT_EQ(outcomes_.WaitFor(3), 3U);
  EXPECT_EQ(request->answer, 3U);
  ScriptedPeer::Close(next);
}

// Requests queued behind a write leave together in the next one. Whatever the batch holds,
// the peer sees every request once, whole and in the order it was sent, with consecutive
// invoke ids, and every caller is answered exactly once.
TEST_F(ShortRequestDispatcherTest, BurstsLeaveInOrderAndEveryCallerIsAnsweredOnce) {
  constexpr std::size_t kNone = ~std::size_t{0};

  struct Row {
    const char* name;
    std::size_t count;
    std::size_t stepped_at;  // a request written in steps (kNone: none)
    std::size_t refused_at;  // a request that cannot be written (kNone: none)
    std::size_t answered;    // answers before the peer closes (count: it answers all)
  };

  const Row rows[] = {
      {"one request", 1, kNone, kNone, 1},
      {"a burst larger than one write", 3 * ShortRequestDispatcher::kMaxGatheredRequests + 5, kNone,
       kNone, 3 * ShortRequestDispatcher::kMaxGatheredRequests + 5},
      {"a request written in steps amid a burst", 100, 30, kNone, 100},
      {"the connection lost mid-burst", 150, kNone, kNone, 40},
      {"a request refused amid a burst", 100, kNone, 50, 100},
  };
  std::size_t base = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::shared_ptr<AnswerRequest>> requests;
    std::shared_ptr<SteppedRequest> stepped;
    for (std::size_t i = 0; i < row.count; ++i) {
      std::shared_ptr<AnswerRequest> request = std::make_shared<AnswerRequest>();
      if (i == row.stepped_at) {
        stepped = std::make_shared<SteppedRequest>();
        request = stepped;
      } else if (i == row.refused_at) {
        request = std::make_shared<RefusedRequest>();
      }
      requests.push_back(request);
      supervisor_->ExecuteRequest(request, outcomes_.Completion(base + i));
    }

    // What the peer gets on the first connection: everything before a refused request.
    const std::size_t written = std::min(row.count, row.refused_at);
    const int connection = peer_.Accept();
    ASSERT_GE(connection, 0);
    std::vector<uint64_t> ids;
    for (std::size_t i = 0; i < written; ++i) {
      const std::string header = ScriptedPeer::Read(connection, 16);
      ASSERT_EQ(header.size(), 16U) << i;
      EXPECT_EQ(RequestIdOf(header), kAnswerRequestId) << i;
      if (i > 0) {
        EXPECT_EQ(InvokeIdOf(header), ids.back() + 1) << i;
      }
      ids.push_back(InvokeIdOf(header));
      if (i == row.stepped_at) {
        const std::string body = ScriptedPeer::Read(connection, 8);
        ASSERT_EQ(body.size(), 8U);
        unsigned int fields[2] = {0, 0};
        std::memcpy(fields, body.data(), sizeof fields);
        EXPECT_EQ(fields[0], stepped->before);
        EXPECT_EQ(fields[1], stepped->after);
      }
    }

    if (row.refused_at != kNone) {
      // The refusal fails the connection: what is in flight (the refused request too) fails
      // with it, and the requests behind it go out on a new connection.
      EXPECT_TRUE(ScriptedPeer::WaitForClose(connection));
      ScriptedPeer::Close(connection);
      const int next = peer_.Accept();
      ASSERT_GE(next, 0);
      std::string answers;
      for (std::size_t i = row.refused_at + 1; i < row.count; ++i) {
        const std::string header = ScriptedPeer::Read(next, 16);
        ASSERT_EQ(header.size(), 16U) << i;
        ids.push_back(InvokeIdOf(header));
        answers += AnswerBytes(ids.back(), 1000 + i);
      }
      ScriptedPeer::Write(next, answers);
      ASSERT_EQ(outcomes_.WaitFor(base + row.count), base + row.count);
      for (std::size_t i = 0; i < row.count; ++i) {
        ASSERT_TRUE(outcomes_.Get(base + i)) << i;
        if (i < row.refused_at) {
          EXPECT_EQ(ids[i], requests[i]->InvokeId()) << i;
        }
        if (i <= row.refused_at) {
          EXPECT_EQ(outcomes_.Get(base + i)->GetCode(), 0x9880B0U) << i;
        } else {
          EXPECT_EQ(outcomes_.Get(base + i)->GetCode(), 0U) << i;
          EXPECT_EQ(requests[i]->answer, 1000 + i) << i;
          EXPECT_EQ(ids[i - 1], requests[i]->InvokeId()) << i;
        }
      }
      ScriptedPeer::Close(next);
    } else {
      // Answered from the last to the first, so each answer must find its own request.
      std::string answers;
      for (std::size_t i = row.answered; i-- > 0;) {
        answers += AnswerBytes(ids[i], 1000 + i);
      }
      ScriptedPeer::Write(connection, answers);
      if (row.answered < row.count) {
        ASSERT_EQ(outcomes_.WaitFor(base + row.answered), base + row.answered);
        ScriptedPeer::Close(connection);
      }
      ASSERT_EQ(outcomes_.WaitFor(base + row.count), base + row.count);
      for (std::size_t i = 0; i < row.count; ++i) {
        ASSERT_TRUE(outcomes_.Get(base + i)) << i;
        // Read once the caller has been answered: set on another thread.
        EXPECT_EQ(ids[i], requests[i]->InvokeId()) << i;
        if (i < row.answered) {
          EXPECT_EQ(outcomes_.Get(base + i)->GetCode(), 0U) << i;
          EXPECT_EQ(requests[i]->answer, 1000 + i) << i;
        } else {
          EXPECT_EQ(outcomes_.Get(base + i)->GetCode(), 0x980190U) << i;
        }
      }
      if (row.answered == row.count) {
        ScriptedPeer::Close(connection);
      } else {
        // The lost connection is replaced at once.
        const int next = peer_.Accept();
        ASSERT_GE(next, 0);
        ScriptedPeer::Close(next);
      }
    }
    if (stepped) {
      EXPECT_TRUE(stepped->stepped);
    }
    EXPECT_EQ(outcomes_.Calls(), base + row.count);
    base += row.count;
    supervisor_->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
    supervisor_ = std::make_shared<ShortRequestSupervisor>(peer_.GetEndPoint(), &connector_);
    ShortRequestSupervisor::DisconnectedState::Enter(*supervisor_);
  }
}

}  // namespace
}  // namespace Kestrova
