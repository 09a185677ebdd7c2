// Long requests served by the connection manager over loopback: the end of a request, the
// parameter block, the wait behind short requests of the same connection, and the demo types
// driven by the independent test client.
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/field_tasks.h"
#include "connection_manager/long_request_handler.h"
#include "connection_manager/recording_stream_helper.h"
#include "demo_server_helper.h"
#include "logging_lib/syslog_capture_helper.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"
#include "raw_connection_helper.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using Testing::GetLittle;
using ::testing::HasSubstr;
using Testing::Header;
using Testing::kEventTimeout;
using Testing::PutU64;
using Testing::RawConnection;
using Testing::RecordingStream;
using Testing::StreamRecord;
using TestSupport::SyslogCapture;

constexpr uint64_t kHeldLongRequestId = 0x00000000DE30F011;
constexpr uint64_t kHeldShortRequestId = 0x00000000DE30F012;
constexpr const char* kDiedText = "Request handler died with not released connection.";

class HeldLongHandler;

// What the held long type's start steps saw, and the handlers the test ends by hand.
class LongRegistry {
 public:
  struct Start {
    Error error;
    // Bytes the connection had written when the start step ran.
    uint64_t written_before = 0;
    uint64_t tag = 0;
    std::shared_ptr<HeldLongHandler> handler;
  };

  void Add(Start start) {
    const std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back(std::move(start));
    condition_.notify_all();
  }

  // Waits for `count` start steps; a start that does not come fails the test.
  std::vector<Start> WaitForStarts(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(condition_.wait_for(lock, kEventTimeout, [&] { return starts_.size() >= count; }))
        << "a long request did not start";
    return starts_;
  }

  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return starts_.size();
  }

  // Hands the `index`-th handler over to the test.
  std::shared_ptr<HeldLongHandler> Take(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::move(starts_.at(index).handler);
  }

  void Clear() {
    std::vector<Start> starts;
    const std::lock_guard<std::mutex> lock(mutex_);
    starts.swap(starts_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Start> starts_;
};

LongRegistry* g_registry = nullptr;

// Parameters: u64 tag. The start step reports to the registry and the handler waits there
// until the test ends the request.
class HeldLongHandler : public LongRequestHandler {
 public:
  static constexpr uint64_t kRequestId = kHeldLongRequestId;

  static std::shared_ptr<HeldLongHandler> Create(
      const std::shared_ptr<Network::AsyncStream>& stream) {
    return std::make_shared<HeldLongHandler>(
        std::dynamic_pointer_cast<RecordingStream>(stream)->Record());
  }

  explicit HeldLongHandler(std::shared_ptr<StreamRecord> record)
      : LongRequestHandler([this] {
          written_before_ = record_->BytesWritten();
          InteractWithClient(std::static_pointer_cast<HeldLongHandler>(shared_from_this()),
                             std::tuple<>(), std::tie(tag_),
                             [this, self = shared_from_this()](const Error& error) {
                               LongRegistry::Start start{error, written_before_, tag_, nullptr};
                               if (error.GetCode() == 0) {
                                 ResetPendingCallback();
                                 start.handler = std::static_pointer_cast<HeldLongHandler>(self);
                               }
                               g_registry->Add(std::move(start));
                             });
        }),
        record_(std::move(record)) {}

 private:
  std::shared_ptr<StreamRecord> record_;
  uint64_t written_before_ = 0;
  unsigned long tag_ = 0;
};

// Short requests whose handlers keep their completions until the test releases them.
class HeldShortHandlers {
 public:
  void Add(BasicRequest::Completion completion) {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(std::move(completion));
    condition_.notify_all();
  }

  bool WaitForHeld(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, kEventTimeout, [&] { return held_.size() >= count; });
  }

  void ReleaseAll() {
    std::vector<BasicRequest::Completion> held;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (BasicRequest::Completion& completion : held) {
      completion(Error());
    }
  }

  void Finished(const Error& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_.push_back(error);
    condition_.notify_all();
  }

  std::vector<Error> WaitForFinished(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, kEventTimeout, [&] { return finished_.size() >= count; });
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<BasicRequest::Completion> held_;
  std::vector<Error> finished_;
};

// Request body and response body: u64 tag.
class HeldShortRequest : public BasicRequestT<kHeldShortRequestId> {
 public:
  explicit HeldShortRequest(const std::shared_ptr<HeldShortHandlers>& held) {
    SetHandler([held](Completion completion) { held->Add(std::move(completion)); });
  }

  void SerializeRequestBody(RequestTaskBase& task) override { SerializeFields(task, tag); }

  void SerializeResponseBody(RequestTaskBase& task) override { SerializeFields(task, tag); }

  unsigned long tag = 0;
};

// The demo server, each accepted stream wrapped in a RecordingStream whose record the test
// keeps (never the stream: the stop waits for every socket).
class RecordingManager : public Testing::DemoConnectionManager {
 public:
  using DemoConnectionManager::DemoConnectionManager;

  void OnIncomingConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                            const Error& error) override {
    if (error.GetCode() != 0 || !stream) {
      ConnectionManagerImpl::OnIncomingConnection(stream, error);
      return;
    }
    auto record = std::make_shared<StreamRecord>();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
      condition_.notify_all();
    }
    ConnectionManagerImpl::OnIncomingConnection(std::make_shared<RecordingStream>(stream, record),
                                                error);
  }

  // The record of the `index`-th accepted connection, once it has been accepted.
  std::shared_ptr<StreamRecord> WaitForRecord(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(condition_.wait_for(lock, kEventTimeout, [&] { return records_.size() > index; }));
    return records_.size() > index ? records_[index] : std::make_shared<StreamRecord>();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<std::shared_ptr<StreamRecord>> records_;
};

std::string U32Bytes(uint32_t value) {
  return TestClient::Writer().U32(value).Bytes();
}

std::string HeldLongStart(uint64_t tag) {
  return TestClient::LongRequestStart(kHeldLongRequestId, TestClient::Writer().U64(tag).Bytes());
}

class LongRequestTest : public TestSupport::CapturedSyslogTest {
 protected:
  void SetUp() override {
    CapturedSyslogTest::SetUp();
    StartEverySeverityWriter();
    environment_ =
        std::make_unique<Network::Testing::NetworkEnvironment>(std::chrono::seconds(30), 4);
    ConnectionManagerImpl::SetKeepConnectionTime(
        std::chrono::nanoseconds(std::chrono::seconds(30)).count());
    g_registry = &registry_;

    manager_ = std::make_unique<RecordingManager>(
        std::vector<Network::EndPoint>{Network::Testing::LoopbackEndPoint(AF_INET, 0)},
        std::chrono::nanoseconds(std::chrono::seconds(30)).count());
    manager_->Listen();
    Testing::RegisterDemoRequests(*manager_);
    manager_->AddLongRequestAcceptor<HeldLongHandler>();
    held_ = std::make_shared<HeldShortHandlers>();
    manager_->AddAcceptor(kHeldShortRequestId,
                          [this, held = held_](const std::shared_ptr<Network::AsyncStream>& stream,
                                               const std::weak_ptr<Dispatcher>& dispatcher) {
                            manager_->ExecuteServerRequest(
                                stream, dispatcher, std::make_shared<HeldShortRequest>(held),
                                [held](const Error& error) { held->Finished(error); });
                          });
    endpoint_ = manager_->GetLocalEndPointsForTest().at(0);
  }

  void TearDown() override {
    held_->ReleaseAll();
    registry_.Clear();
    if (manager_) {
      manager_->Stop();
      manager_.reset();
    }
    environment_.reset();
    g_registry = nullptr;
    ConnectionManagerImpl::SetKeepConnectionTime(0);
    CapturedSyslogTest::TearDown();
  }

  void Connect(TestClient::Client& client) {
    ASSERT_TRUE(client.Connect("127.0.0.1",
                               static_cast<uint16_t>(Network::SplitPort(endpoint_.ToString()))))
        << client.LastError();
  }

  // An echo round trip on `client`: the connection is back at reading request ids.
  static void ExpectEchoServed(TestClient::Client& client) {
    TestClient::Writer body;
    body.String("after");
    ASSERT_TRUE(client.Send(Testing::kEchoRequestId, body.Bytes(), {TestClient::Field::String}));
    const std::optional<TestClient::Response> response = client.Receive();
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->code, 0U);
    EXPECT_EQ(response->body, TestClient::Writer().String("after").Bytes());
  }

  static void ExpectDiedShutdown(const std::shared_ptr<StreamRecord>& record) {
    const std::vector<Error> shutdowns = record->WaitForShutdowns(1);
    ASSERT_FALSE(shutdowns.empty());
    EXPECT_EQ(shutdowns.back().GetCode(), 0x980191U);
    EXPECT_THAT(shutdowns.back().ToString(), HasSubstr("E:980009:"));
    EXPECT_THAT(shutdowns.back().ToString(), HasSubstr("Request handler died."));
    EXPECT_TRUE(SyslogCapture::Get().WaitForText(kDiedText));
  }

  std::unique_ptr<Network::Testing::NetworkEnvironment> environment_;
  std::unique_ptr<RecordingManager> manager_;
  std::shared_ptr<HeldShortHandlers> held_;
  LongRegistry registry_;
  Network::EndPoint endpoint_;
};

TEST_F(LongRequestTest, AKeptEndWritesFourZeroBytesAndTheNextRequestIsServed) {
  TestClient::Client client;
  Connect(client);
  ASSERT_TRUE(client.SendRaw(HeldLongStart(0x51)));
  const std::vector<LongRegistry::Start> starts = registry_.WaitForStarts(1);
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].error.GetCode(), 0U) << starts[0].error.ToString();
  EXPECT_EQ(starts[0].tag, 0x51U);

  LongRequestHandler::RespondFinally(registry_.Take(0), 0, true);
  const std::optional<std::string> code = client.ReadBytes(4);
  ASSERT_TRUE(code) << client.LastError();
  EXPECT_EQ(*code, std::string(4, '\0'));
  // The response's first bytes follow at once: nothing else was written for the request.
  ExpectEchoServed(client);
  // And a second long request on the same connection.
  ASSERT_TRUE(client.SendRaw(HeldLongStart(0x52)));
  ASSERT_EQ(registry_.WaitForStarts(2).size(), 2U);
  LongRequestHandler::RespondFinally(registry_.Take(1), 0, true);
  ASSERT_EQ(client.ReadU32(), std::optional<uint32_t>(0));
  ExpectEchoServed(client);
  EXPECT_TRUE(manager_->WaitForRecord(0)->Shutdowns().empty());
}

TEST_F(LongRequestTest, AnEndWithoutTheConnectionClosesItAfterTheCode) {
  struct Row {
    const char* name;
    // Whether the command ends the request at all, and with which code.
    bool responds;
    uint32_t code;
  };

  const Row rows[] = {
      {"the code 7, not kept", true, 7},
      {"a command that never responds", false, 0},
  };
  for (std::size_t index = 0; index < std::size(rows); ++index) {
    const Row& row = rows[index];
    SCOPED_TRACE(row.name);
    SyslogCapture::Get().Reset();
    RawConnection client(endpoint_);
    ASSERT_TRUE(client.Send(HeldLongStart(index)));
    ASSERT_EQ(registry_.WaitForStarts(index + 1).size(), index + 1);
    std::shared_ptr<HeldLongHandler> handler = registry_.Take(index);
    if (row.responds) {
      LongRequestHandler::RespondFinally(std::move(handler), row.code, false);
      EXPECT_EQ(client.Read(4), std::optional<std::string>(U32Bytes(row.code)));
    } else {
      handler.reset();
    }
    EXPECT_TRUE(client.WaitForCloseWithoutBytes()) << "more bytes: " << client.Received().size();
    ExpectDiedShutdown(manager_->WaitForRecord(index));
  }
}

TEST_F(LongRequestTest, TheParameterBlockArrivesInPiecesOrFailsTheStartStep) {
  // One byte per write: the block is read whole however it arrives.
  {
    TestClient::Client client;
    Connect(client);
    for (const char byte : HeldLongStart(0x0102030405060708)) {
      ASSERT_TRUE(client.SendRaw(std::string(1, byte)));
    }
    const std::vector<LongRegistry::Start> starts = registry_.WaitForStarts(1);
    ASSERT_EQ(starts.size(), 1U);
    EXPECT_EQ(starts[0].error.GetCode(), 0U);
    EXPECT_EQ(starts[0].tag, 0x0102030405060708U);
    LongRequestHandler::RespondFinally(registry_.Take(0), 0, true);
    EXPECT_EQ(client.ReadU32(), std::optional<uint32_t>(0));
  }
  // The client goes away in the middle of the block. The end watch may see it before the long
  // request starts, which then never starts; started first, its start step gets the read's
  // error. Either way the connection is shut and nothing is answered.
  {
    RawConnection client(endpoint_);
    ASSERT_TRUE(client.Send(HeldLongStart(9).substr(0, 8 + 3)));
    client.ShutdownSending();
    EXPECT_TRUE(client.WaitForCloseWithoutBytes());
    if (registry_.Count() >= 2) {
      const std::vector<LongRegistry::Start> starts = registry_.WaitForStarts(2);
      const Error& failure = starts[1].error;
      EXPECT_NE(failure.GetCode(), 0U);
      // The end watch and the failed start step both shut the connection, in either order.
      EXPECT_FALSE(manager_->WaitForRecord(1)->WaitForShutdowns(1).empty());
    }
  }
}

// A short request still executes when a long request arrives behind it on the same
// connection: the long request starts only once the short response is on the wire.
TEST_F(LongRequestTest, ALongRequestWaitsForTheShortResponsesOfItsConnection) {
  RawConnection client(endpoint_);
  std::string frames = Header(kHeldShortRequestId, 5);
  PutU64(frames, 0xAB);
  frames += HeldLongStart(0x77);
  ASSERT_TRUE(client.Send(frames));
  ASSERT_TRUE(held_->WaitForHeld(1));
  // The long request's id has been read and its acceptor has returned: nothing reads now.
  ASSERT_TRUE(SyslogCapture::Get().WaitForTextStarting("Incoming request 0xDE30F011"));
  const std::shared_ptr<StreamRecord> record = manager_->WaitForRecord(0);
  ASSERT_TRUE(record->WaitForNoReadPending());
  EXPECT_EQ(registry_.Count(), 0U);

  held_->ReleaseAll();
  const std::optional<RawConnection::Response> response = client.ReadResponse(8);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->code, 0U);
  EXPECT_EQ(response->invoke_id, 5U);
  EXPECT_EQ(GetLittle(response->body, 0, 8), 0xABU);

  const std::vector<LongRegistry::Start> starts = registry_.WaitForStarts(1);
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].error.GetCode(), 0U);
  EXPECT_EQ(starts[0].tag, 0x77U);
  EXPECT_EQ(starts[0].written_before, 12U + 8U);
  LongRequestHandler::RespondFinally(registry_.Take(0), 0, true);
  EXPECT_EQ(client.Read(4), std::optional<std::string>(U32Bytes(0)));

  // The connection goes on, never shut (no second write of one direction).
  ASSERT_TRUE(client.Send(Testing::EchoFrame(6, "more")));
  const std::optional<RawConnection::Response> echo = client.ReadResponse(4 + 4);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->invoke_id, 6U);
  EXPECT_TRUE(record->Shutdowns().empty());
  for (const Error& error : held_->WaitForFinished(1)) {
    EXPECT_EQ(error.GetCode(), 0U) << error.ToString();
  }
}

TEST_F(LongRequestTest, AStopWhileALongRequestWaitsClosesTheConnectionWithoutAnAnswer) {
  RawConnection client(endpoint_);
  std::string frames = Header(kHeldShortRequestId, 5);
  PutU64(frames, 0xAB);
  frames += HeldLongStart(0x77);
  ASSERT_TRUE(client.Send(frames));
  ASSERT_TRUE(held_->WaitForHeld(1));
  ASSERT_TRUE(SyslogCapture::Get().WaitForTextStarting("Incoming request 0xDE30F011"));
  const std::shared_ptr<StreamRecord> record = manager_->WaitForRecord(0);
  ASSERT_TRUE(record->WaitForNoReadPending());

  // The stop shuts the connection and then waits for the held request and the waiting one.
  std::thread stopping([this] { manager_->Stop(); });
  ASSERT_FALSE(record->WaitForShutdowns(1).empty());
  held_->ReleaseAll();
  stopping.join();
  manager_.reset();

  EXPECT_TRUE(client.WaitForCloseWithoutBytes()) << "bytes: " << client.Received().size();
  // The deferred step came after the shutdown, so it refused (and logged it) whether or not
  // the stop had begun to refuse new requests yet. Started, it would have read its parameters
  // (they were sent, and only the server's side is shut) and stayed held here, and the stop
  // with it.
  EXPECT_TRUE(SyslogCapture::Get().WaitForTextStarting("Request 0xDE30F011 execute error"));
  EXPECT_EQ(registry_.Count(), 0U);
  const std::vector<Error> finished = held_->WaitForFinished(1);
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_NE(finished[0].GetCode(), 0U);
}

TEST_F(LongRequestTest, ALongRequestWhoseConnectionWasShutMeanwhileIsNotStarted) {
  // Its id was read just before the connections were shut, so the pass did not see it: the
  // acceptor hands it over afterwards.
  Network::Testing::TcpPair pair = Network::Testing::MakeConnectedPair();
  ASSERT_TRUE(pair.accepted && pair.connecting);
  auto stream = std::make_shared<RecordingStream>(pair.accepted, std::make_shared<StreamRecord>());
  manager_->CloseConnections();

  const Error refused = InvokeCatchingError(
      [&] { manager_->StartLongRequest(stream, HeldLongHandler::Create(stream)); });
  EXPECT_EQ(refused.GetCode(), 0x980009U) << refused.ToString();
  // A start step that ran anyway waits for its parameters: the shutdown ends it, and it
  // reports to the registry.
  stream->Shutdown(KESTROVA_ERROR(0x980009, "test over"));
  manager_->Stop();
  EXPECT_EQ(registry_.Count(), 0U);
}

// ---------------------------------------------------------------------------------------------
// The demo long types through the independent test client.

std::string SampleParameters(uint32_t capacity, bool echo, bool suppress_zeros) {
  return TestClient::Writer().U32(capacity).Bool(echo).Bool(suppress_zeros).Bytes();
}

TEST_F(LongRequestTest, TheSampleTypeEchoesFramesAndEndsAtTheEmptyFrame) {
  constexpr uint32_t kCapacity = 4096;

  struct Row {
    const char* name;
    bool echo;
    bool suppress_zeros;
  };

  const Row rows[] = {
      {"echo", true, false},
      {"echo, zeros suppressed", true, true},
      {"no echo", false, false},
  };
  std::string full(kCapacity, '\0');
  for (std::size_t k = 0; k < full.size(); ++k) {
    full[k] = static_cast<char>('a' + k % 26);
  }
  const std::vector<std::string> payloads = {"x", std::string(1, '\0'), full,
                                             std::string(kCapacity, '\0')};
  TestClient::Client client;
  Connect(client);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(client.SendRaw(
        TestClient::LongRequestStart(Testing::kSampleStreamRequestId,
                                     SampleParameters(kCapacity, row.echo, row.suppress_zeros))));
    ASSERT_EQ(client.ReadU32(), std::optional<uint32_t>(0)) << client.LastError();
    for (const std::string& payload : payloads) {
      ASSERT_TRUE(client.SendRaw(TestClient::SampleFrame(payload)));
      if (!row.echo) {
        continue;
      }
      const std::optional<TestClient::Sample> echoed = client.ReceiveSample();
      ASSERT_TRUE(echoed) << client.LastError();
      const bool all_zero = payload.find_first_not_of('\0') == std::string::npos;
      EXPECT_EQ(echoed->zero, row.suppress_zeros && all_zero);
      EXPECT_EQ(echoed->size, payload.size());
      EXPECT_EQ(echoed->payload, payload);
    }
    // A frame sent as its zero header arrives as zeros.
    if (row.echo) {
      ASSERT_TRUE(client.SendRaw(TestClient::ZeroSampleFrame(3)));
      const std::optional<TestClient::Sample> echoed = client.ReceiveSample();
      ASSERT_TRUE(echoed) << client.LastError();
      EXPECT_EQ(echoed->payload, std::string(3, '\0'));
    }
    ASSERT_TRUE(client.SendRaw(TestClient::SampleFrame("")));
    EXPECT_EQ(client.ReadU32(), std::optional<uint32_t>(0)) << client.LastError();
  }
  ExpectEchoServed(client);
}

TEST_F(LongRequestTest, TheSampleTypeRefusesAFrameLargerThanItsCapacity) {
  TestClient::Client client;
  Connect(client);
  ASSERT_TRUE(client.SendRaw(TestClient::LongRequestStart(Testing::kSampleStreamRequestId,
                                                          SampleParameters(16, true, false))));
  ASSERT_EQ(client.ReadU32(), std::optional<uint32_t>(0));
  // The header alone: the server refuses the frame from its size.
  ASSERT_TRUE(client.SendRaw(TestClient::SampleFrame(std::string(17, 'z')).substr(0, 4)));
  EXPECT_EQ(client.ReadU32(), std::optional<uint32_t>(0x9801D7)) << client.LastError();
  EXPECT_TRUE(client.WaitForClose()) << client.LastError();
  ExpectDiedShutdown(manager_->WaitForRecord(0));

  // A capacity the server will not allocate is refused before any sample.
  TestClient::Client greedy;
  Connect(greedy);
  ASSERT_TRUE(greedy.SendRaw(TestClient::LongRequestStart(
      Testing::kSampleStreamRequestId, SampleParameters(0xFFFFFFFF, false, false))));
  EXPECT_EQ(greedy.ReadU32(), std::optional<uint32_t>(0x9801D7)) << greedy.LastError();
  EXPECT_TRUE(greedy.WaitForClose()) << greedy.LastError();
}

std::string ContainerParameters(uint32_t piece_size) {
  return TestClient::Writer().U32(piece_size).Bytes();
}

TEST_F(LongRequestTest, TheContainerLoopCountsDataAndAnswersBothFlushes) {
  TestClient::Client client;
  Connect(client);
  ASSERT_TRUE(client.SendRaw(
      TestClient::LongRequestStart(Testing::kContainerLoopRequestId, ContainerParameters(4))));
  ASSERT_TRUE(client.SendRaw(TestClient::ContainerMessage(0, "") +
                             TestClient::ContainerMessage(0, "0123456789") +
                             TestClient::ContainerMessage(1, "")));
  std::optional<TestClient::Message> answer = client.ReceiveMessage();
  ASSERT_TRUE(answer) << client.LastError();
  EXPECT_EQ(answer->type, 1U);
  EXPECT_EQ(answer->payload, TestClient::Writer().U64(10).Bytes());

  ASSERT_TRUE(client.SendRaw(TestClient::ContainerMessage(0, "abcdefghij") +
                             TestClient::ContainerMessage(2, "")));
  answer = client.ReceiveMessage();
  ASSERT_TRUE(answer) << client.LastError();
  EXPECT_EQ(answer->type, 1U);
  EXPECT_EQ(answer->payload, TestClient::Writer().U64(20).Bytes());
  EXPECT_EQ(client.ReadU32(), std::optional<uint32_t>(0)) << client.LastError();
  ExpectEchoServed(client);
}

TEST_F(LongRequestTest, TheContainerLoopAnswersAnUnknownTypeWithItsErrorAndCloses) {
  TestClient::Client client;
  Connect(client);
  ASSERT_TRUE(client.SendRaw(
      TestClient::LongRequestStart(Testing::kContainerLoopRequestId, ContainerParameters(4)) +
      TestClient::ContainerMessage(7, "")));
  const std::optional<TestClient::Message> answer = client.ReceiveMessage();
  ASSERT_TRUE(answer) << client.LastError();
  EXPECT_EQ(answer->type, 0U);
  EXPECT_EQ(answer->payload, U32Bytes(0x98806E));
  EXPECT_EQ(client.ReadU32(), std::optional<uint32_t>(0x98806E)) << client.LastError();
  EXPECT_TRUE(client.WaitForClose()) << client.LastError();
  ExpectDiedShutdown(manager_->WaitForRecord(0));
}

}  // namespace
}  // namespace Kestrova
