#include "connection_manager/connection_manager.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/field_tasks.h"
#include "demo_server_helper.h"
#include "logging_lib/severity.h"
#include "logging_lib/syslog_capture_helper.h"
#include "network/descriptor_limit_helper.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"
#include "raw_connection_helper.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using Testing::EchoFrame;
using Testing::GetLittle;
using ::testing::HasSubstr;
using Testing::Header;
using Testing::kEventTimeout;
using Testing::PutU32;
using Testing::PutU64;
using Testing::RawConnection;
using ::testing::StartsWith;
using TestSupport::SyslogCapture;
using TestSupport::SyslogLine;

constexpr auto kLongKeep = std::chrono::seconds(30);

// ---------------------------------------------------------------------------------------------
// Requests whose handlers keep their completions until the test lets them go.

constexpr uint64_t kHeldRequestId = 0x00000000DE30F001;

class HeldHandlers {
 public:
  void Add(uint64_t tag, BasicRequest::Completion completion) {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.emplace_back(tag, std::move(completion));
    ++started_;
    condition_.notify_all();
  }

  // Waits until `count` handlers have started in all.
  bool WaitForStarted(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, kEventTimeout, [&] { return started_ >= count; });
  }

  std::size_t Started() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

  // Completes the held handler of `tag` (outside the lock: the completion may write).
  void Release(uint64_t tag, const Error& error = Error()) {
    BasicRequest::Completion completion;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      auto found = std::find_if(held_.begin(), held_.end(),
                                [tag](const auto& entry) { return entry.first == tag; });
      ASSERT_NE(found, held_.end()) << "no handler holds tag " << tag;
      completion = std::move(found->second);
      held_.erase(found);
    }
    completion(error);
  }

  void ReleaseAll() {
    std::vector<std::pair<uint64_t, BasicRequest::Completion>> held;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto& entry : held) {
      entry.second(Error());
    }
  }

  // The server-side completions of held requests.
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
  std::vector<std::pair<uint64_t, BasicRequest::Completion>> held_;
  std::size_t started_ = 0;
  std::vector<Error> finished_;
};

// Request body: u64 tag; response body: the same tag.
class HeldRequest : public BasicRequestT<kHeldRequestId> {
 public:
  explicit HeldRequest(const std::shared_ptr<HeldHandlers>& held) {
    SetHandler([this, held](Completion completion) { held->Add(tag, std::move(completion)); });
  }

  void SerializeRequestBody(RequestTaskBase& task) override { SerializeFields(task, tag); }

  void SerializeResponseBody(RequestTaskBase& task) override { SerializeFields(task, tag); }

  unsigned long tag = 0;
};

std::string HeldFrame(uint64_t invoke_id, uint64_t tag) {
  std::string frame = Header(kHeldRequestId, invoke_id);
  PutU64(frame, tag);
  return frame;
}

// ---------------------------------------------------------------------------------------------

// The demo server in this process over loopback, its log lines captured: every severity goes
// to the captured system log, message text only.
class ConnectionManagerTest : public TestSupport::CapturedSyslogTest {
 protected:
  void SetUp() override {
    CapturedSyslogTest::SetUp();
    StartEverySeverityWriter();
    environment_ =
        std::make_unique<Network::Testing::NetworkEnvironment>(std::chrono::seconds(30), 4);
    ConnectionManagerImpl::SetKeepConnectionTime(
        std::chrono::nanoseconds(std::chrono::seconds(30)).count());
  }

  void TearDown() override {
    if (held_) {
      held_->ReleaseAll();
    }
    StopServer();
    environment_.reset();
    ConnectionManagerImpl::SetKeepConnectionTime(0);
    CapturedSyslogTest::TearDown();
  }

  // Listens on one loopback port with the demo types and the held type registered.
  void StartServer(std::chrono::nanoseconds keep = kLongKeep) {
    manager_ = std::make_unique<Testing::DemoConnectionManager>(
        std::vector<Network::EndPoint>{Network::Testing::LoopbackEndPoint(AF_INET, 0)},
        keep.count());
    manager_->Listen();
    Testing::RegisterDemoRequests(*manager_);
    held_ = std::make_shared<HeldHandlers>();
    manager_->AddAcceptor(
        kHeldRequestId, [this, held = held_](const std::shared_ptr<Network::AsyncStream>& stream,
                                             const std::weak_ptr<Dispatcher>& dispatcher) {
          manager_->ExecuteServerRequest(stream, dispatcher, std::make_shared<HeldRequest>(held),
                                         [held](const Error& error) { held->Finished(error); });
        });
    endpoint_ = manager_->GetLocalEndPointsForTest().at(0);
  }

  void StopServer() {
    if (manager_) {
      manager_->Stop();
      manager_.reset();
    }
  }

  // Waits for a line of exactly `text`; fails the test when none comes.
  static void ExpectLine(const std::string& text) {
    EXPECT_TRUE(SyslogCapture::Get().WaitForText(text)) << "no log line \"" << text << "\"";
  }

  static std::vector<SyslogLine> LinesStarting(const std::string& head) {
    std::vector<SyslogLine> found;
    for (const SyslogLine& line : SyslogCapture::Get().Lines()) {
      if (line.text.rfind(head, 0) == 0) {
        found.push_back(line);
      }
    }
    return found;
  }

  // Writes a line of its own and waits for it: every line queued before is written by then.
  void LogMarker() {
    const std::string text = "marker " + std::to_string(++markers_);
    KESTROVA_LOG(marker_logger_, LoggingLib::kInfo, "marker %1%", markers_);
    ExpectLine(text);
  }

  static int PriorityOf(uint8_t severity) { return LoggingLib::StyleOf(severity).syslog_priority; }

  std::unique_ptr<Network::Testing::NetworkEnvironment> environment_;
  std::unique_ptr<Testing::DemoConnectionManager> manager_;
  std::shared_ptr<HeldHandlers> held_;
  Network::EndPoint endpoint_;
  LoggingLib::Log marker_logger_;
  int markers_ = 0;
};

TEST_F(ConnectionManagerTest, AnswersPipelinedRequestsInCompletionOrder) {
  StartServer();
  RawConnection client(endpoint_);
  ASSERT_TRUE(client.Send(HeldFrame(1, 0xA1) + HeldFrame(2, 0xA2)));
  ASSERT_TRUE(held_->WaitForStarted(2));

  held_->Release(0xA2);
  std::optional<RawConnection::Response> first = client.ReadResponse(8);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, 0U);
  EXPECT_EQ(first->invoke_id, 2U);
  EXPECT_EQ(GetLittle(first->body, 0, 8), 0xA2U);

  held_->Release(0xA1);
  std::optional<RawConnection::Response> second = client.ReadResponse(8);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->invoke_id, 1U);
  EXPECT_EQ(GetLittle(second->body, 0, 8), 0xA1U);

  // Both server-side completions report success once their responses are written.
  for (const Error& error : held_->WaitForFinished(2)) {
    EXPECT_EQ(error.GetCode(), 0U) << error.ToString();
  }
}

TEST_F(ConnectionManagerTest, AnswersEveryPipelinedRequestOfTheIndependentClient) {
  StartServer();
  TestClient::Client client;
  ASSERT_TRUE(
      client.Connect("127.0.0.1", static_cast<uint16_t>(Network::SplitPort(endpoint_.ToString()))))
      << client.LastError();
  constexpr int kRequests = 64;
  for (int k = 0; k < kRequests; ++k) {
    TestClient::Writer body;
    body.String("echo " + std::to_string(k));
    ASSERT_TRUE(client.Send(Testing::kEchoRequestId, body.Bytes(), {TestClient::Field::String}));
  }
  std::optional<std::map<uint64_t, TestClient::Response>> answers = client.ReceiveAll();
  ASSERT_TRUE(answers) << client.LastError();
  ASSERT_EQ(answers->size(), std::size_t{kRequests});
  for (const auto& [invoke_id, response] : *answers) {
    EXPECT_EQ(response.code, 0U);
    TestClient::Reader reader(response.body);
    std::string text;
    ASSERT_TRUE(reader.String(&text));
    // Invoke ids count from 1 in the order of sending.
    EXPECT_EQ(text, "echo " + std::to_string(invoke_id - 1));
  }
}

TEST_F(ConnectionManagerTest, EchoesAndFailsWithTheHandlersCodeOnOneConnection) {
  StartServer();
  RawConnection client(endpoint_);
  ASSERT_TRUE(client.Send(EchoFrame(7, "sixteen bytes!!!")));
  std::optional<RawConnection::Response> echo = client.ReadResponse(4 + 16);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->code, 0U);
  EXPECT_EQ(echo->invoke_id, 7U);
  EXPECT_EQ(echo->body.substr(4), "sixteen bytes!!!");
  ExpectLine("Request completed successfully.");
  SyslogCapture::Get().Reset();

  // A handler's failure is the request's answer, not a failure of the request: the response
  // is the 12-byte header with the code, and the server logs a success.
  std::string fail = Header(Testing::kFailRequestId, 8);
  PutU32(fail, 0x980028);
  ASSERT_TRUE(client.Send(fail));
  std::optional<std::string> bytes = client.Read(12);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("\x28\x00\x98\x00\x08\x00\x00\x00\x00\x00\x00\x00", 12));
  ExpectLine("Request completed successfully.");

  // And the connection goes on.
  ASSERT_TRUE(client.Send(EchoFrame(9, "again")));
  std::optional<RawConnection::Response> again = client.ReadResponse(4 + 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->invoke_id, 9U);
}

TEST_F(ConnectionManagerTest, AdmitsAThousandRequestsOfAConnectionAtOnce) {
  StartServer();
  constexpr uint64_t kSent = ConnectionManagerImpl::kRequestLimit + 1;
  RawConnection client(endpoint_);
  std::string frames;
  for (uint64_t k = 1; k <= kSent; ++k) {
    frames += HeldFrame(k, k);
  }
  ASSERT_TRUE(client.Send(frames));
  ASSERT_TRUE(held_->WaitForStarted(ConnectionManagerImpl::kRequestLimit));
  EXPECT_EQ(held_->Started(), ConnectionManagerImpl::kRequestLimit);

  // One response frees one permit: the last request starts.
  held_->Release(1);
  std::optional<RawConnection::Response> response = client.ReadResponse(8);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->invoke_id, 1U);
  ASSERT_TRUE(held_->WaitForStarted(kSent));

  held_->ReleaseAll();
  for (uint64_t k = 2; k <= kSent; ++k) {
    ASSERT_TRUE(client.ReadResponse(8)) << "response " << k;
  }
}

TEST_F(ConnectionManagerTest, EndsTheConnectionOfARequestThatCannotBeAccepted) {
  StartServer();
  // Registered after the demo types: the first acceptor of an id stays.
  manager_->AddAcceptor(Testing::kEchoRequestId,
                        [](const std::shared_ptr<Network::AsyncStream>&,
                           const std::weak_ptr<Dispatcher>&) { FAIL() << "second acceptor ran"; });
  manager_->AddAcceptor(
      0xBAD, [](const std::shared_ptr<Network::AsyncStream>&, const std::weak_ptr<Dispatcher>&) {
        KESTROVA_THROW(0x980028, "Refused by the acceptor.");
      });

  struct Row {
    const char* name;
    uint64_t type_id;
    const char* warning;  // nullptr: no Warning line
    const char* minor;    // nullptr: no Minor line
  };

  const Row rows[] = {
      {"id without an acceptor", 0x5555,
       "Acceptor for request not found: ", "Request 0x5555 execute error "},
      {"id 0", 0, "Acceptor for request not found: ", nullptr},
      {"throwing acceptor", 0xBAD, nullptr, "Request 0xBAD execute error "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyslogCapture::Get().Reset();
    RawConnection client(endpoint_);
    // A whole request follows its id: none of it is read and nothing is answered.
    std::string frames = Header(row.type_id, 1);
    PutU32(frames, 1);
    frames += "x" + EchoFrame(2, "y");
    ASSERT_TRUE(client.Send(frames));
    EXPECT_TRUE(client.WaitForCloseWithoutBytes()) << client.Received().size() << " bytes";
    // The manager logged everything about the request before the connection ended.
    LogMarker();
    if (row.warning != nullptr) {
      ASSERT_EQ(LinesStarting(row.warning).size(), 1U);
      EXPECT_EQ(LinesStarting(row.warning)[0].priority, PriorityOf(LoggingLib::kWarning));
      EXPECT_THAT(LinesStarting(row.warning)[0].text, HasSubstr("Unknown request 0x"));
    } else {
      EXPECT_TRUE(LinesStarting("Acceptor for request not found").empty());
    }
    if (row.minor != nullptr) {
      ASSERT_EQ(LinesStarting(row.minor).size(), 1U);
      EXPECT_EQ(LinesStarting(row.minor)[0].priority, PriorityOf(LoggingLib::kMinor));
    } else {
      EXPECT_TRUE(LinesStarting("Request 0x").empty());
    }
  }

  // The echo id kept its first acceptor.
  RawConnection client(endpoint_);
  ASSERT_TRUE(client.Send(EchoFrame(3, "kept")));
  std::optional<RawConnection::Response> echo = client.ReadResponse(4 + 4);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body.substr(4), "kept");
}

TEST_F(ConnectionManagerTest, ClosesAnIdleConnectionButNotOneWithARequestInFlight) {
  constexpr auto kKeep = std::chrono::milliseconds(200);
  StartServer(kKeep);
  {
    RawConnection idle(endpoint_);
    EXPECT_TRUE(idle.WaitForCloseWithoutBytes());
    ExpectLine("Client connection closed.");
    ASSERT_EQ(LinesStarting("Client connection closed.").size(), 1U);
    EXPECT_EQ(LinesStarting("Client connection closed.")[0].priority,
              PriorityOf(LoggingLib::kDebug));
  }

  // A request that takes ten keep times: the id read times out meanwhile and is armed again,
  // so the connection still reads the next request while the first is in flight.
  RawConnection busy(endpoint_);
  std::string delayed = Header(Testing::kDelayedRequestId, 1);
  PutU32(delayed, static_cast<uint32_t>(10 * kKeep.count()));
  PutU64(delayed, 0xD1);
  ASSERT_TRUE(busy.Send(delayed));
  {
    // A connection opened after the busy one's id read was armed closes only after that read
    // timed out once: the keep time's clock, without a sleep.
    RawConnection clock(endpoint_);
    EXPECT_TRUE(clock.WaitForCloseWithoutBytes());
  }
  // Sent after the timeout but long before the delayed answer; a closed connection, or one that
  // no longer reads, fails here. Responses leave in completion order: the echo first.
  ASSERT_TRUE(busy.Send(EchoFrame(2, "still open")));
  std::optional<RawConnection::Response> echo = busy.ReadResponse(4 + 10);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->invoke_id, 2U);
  std::optional<RawConnection::Response> answer = busy.ReadResponse(8);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->invoke_id, 1U);
  EXPECT_EQ(GetLittle(answer->body, 0, 8), 0xD1U);
}

TEST_F(ConnectionManagerTest, ClosesAConnectionWhoseBodyDoesNotArrive) {
  StartServer();
  Network::AsyncStream::SetDefaultTimeout(
      static_cast<uint64_t>(std::chrono::nanoseconds(std::chrono::milliseconds(200)).count()));

  struct Row {
    const char* name;
    bool end_sending;  // the client ends its side, or just stays silent
  };

  const Row rows[] = {{"truncated body", true}, {"silent mid-body", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection client(endpoint_);
    // The string announces 100 bytes; 10 come.
    std::string frame = Header(Testing::kEchoRequestId, 1);
    PutU32(frame, 100);
    frame += std::string(10, 'z');
    ASSERT_TRUE(client.Send(frame));
    if (row.end_sending) {
      client.ShutdownSending();
    }
    EXPECT_TRUE(client.WaitForCloseWithoutBytes());
  }
}

TEST_F(ConnectionManagerTest, FailsTheCompletionsOfAClientThatResetsWithResponsesPending) {
  StartServer();
  constexpr int kRequests = 3;
  {
    RawConnection client(endpoint_);
    std::string frames;
    for (int k = 1; k <= kRequests; ++k) {
      frames += HeldFrame(k, k);
    }
    ASSERT_TRUE(client.Send(frames));
    ASSERT_TRUE(held_->WaitForStarted(kRequests));
    client.Reset();
  }
  // The handlers finish after the reset: their responses cannot be written.
  held_->ReleaseAll();
  const std::vector<Error> finished = held_->WaitForFinished(kRequests);
  ASSERT_EQ(finished.size(), std::size_t{kRequests});
  for (const Error& error : finished) {
    EXPECT_NE(error.GetCode(), 0U) << "a response to a reset connection reported success";
  }
}

TEST_F(ConnectionManagerTest, StopWaitsForHeldRequestsAndClosesEveryConnection) {
  StartServer();
  RawConnection busy(endpoint_);
  RawConnection idle(endpoint_);
  ASSERT_TRUE(busy.Send(HeldFrame(1, 0x51)));
  ASSERT_TRUE(held_->WaitForStarted(1));
  // The idle connection is served (its id read armed) before the stop.
  ASSERT_TRUE(idle.Send(EchoFrame(1, "hi")));
  ASSERT_TRUE(idle.ReadResponse(4 + 2));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    manager_->Stop();
    stopped = true;
  });
  // Both connections end at once; the stop itself waits for the held request.
  EXPECT_TRUE(idle.WaitForCloseWithoutBytes());
  EXPECT_TRUE(busy.WaitForCloseWithoutBytes());
  EXPECT_FALSE(stopped.load());
  held_->ReleaseAll();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  ExpectLine("Connection manager stopped.");
  EXPECT_EQ(held_->WaitForFinished(1).size(), 1U);

  // Nothing new is taken any more.
  auto probe = Network::Testing::MakeProbe();
  manager_->ExecuteServerRequest(nullptr, {}, std::make_shared<Testing::EchoRequest>(),
                                 Network::Testing::CompletionProbe::Completion(probe));
  std::optional<Error> refused = probe->Wait();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetCode(), 0x980009U);
  EXPECT_EQ(Network::Testing::Message(*refused), "Connection manager stopped.");
  EXPECT_EQ(ClientConnectionManagerImpl::GetCurrent(), nullptr);
  manager_.reset();
}

TEST_F(ConnectionManagerTest, AConnectionServedAfterTheStopIsShutAtOnce) {
  // A connection accepted just before the stop may reach ServeStream after the stop's pass
  // over the connections; it must not keep the stop waiting for its idle limit.
  StartServer();
  Network::Testing::TcpPair pair = Network::Testing::MakeConnectedPair();
  ASSERT_TRUE(pair.accepted && pair.connecting);
  manager_->Stop();
  manager_->ServeStream(pair.accepted, {});
  auto buffer = std::make_shared<std::array<unsigned char, 1>>();
  auto probe = Network::Testing::MakeProbe();
  pair.connecting->Read(std::make_shared<Network::BuffersImpl>(MutableBuffer(buffer->data(), 1)),
                        Network::Testing::CompletionProbe::Completion(probe),
                        Clock::time_point::min());
  std::optional<Error> end = probe->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->GetCode(), 0x980190U) << Network::Testing::Text(*end);
  manager_.reset();
}

TEST_F(ConnectionManagerTest, AListenThatFailsStopsItsListenersAndLeavesNoCurrentManager) {
  // The second endpoint is taken by a listener of the test.
  auto taken = std::make_shared<Network::Listener>();
  taken->Listen(Network::Testing::LoopbackEndPoint(AF_INET, 0));
  const Network::EndPoint busy = taken->GetLocalEndPointForTest();

  // A free port for the first endpoint: bound by a listener that lets it go at once.
  Network::EndPoint first;
  {
    auto probe = std::make_shared<Network::Listener>();
    probe->Listen(Network::Testing::LoopbackEndPoint(AF_INET, 0));
    first = probe->GetLocalEndPointForTest();
    probe->Stop();
  }
  auto manager = std::make_unique<Testing::DemoConnectionManager>(
      std::vector<Network::EndPoint>{first, busy}, kLongKeep.count());
  try {
    manager->Listen();
    FAIL() << "Listen did not throw";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x9800DCU) << error.ToString();
  }
  EXPECT_EQ(ClientConnectionManagerImpl::GetCurrent(), nullptr);
  EXPECT_TRUE(manager->GetLocalEndPointsForTest().empty());

  // The first port no longer accepts once the stopped listener's pending accept has ended:
  // its completion, on the pool, lets the listening socket go.
  bool refused = false;
  const auto give_up = std::chrono::steady_clock::now() + kEventTimeout;
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    refused =
        ::connect(descriptor, first.GetSockAddr(), first.GetLength()) != 0 && errno == ECONNREFUSED;
    ::close(descriptor);
    if (!refused) {
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(refused);
  taken->Stop();

  // As the application does after a failed start: the manager is not stopped, the
  // multiplexer and the pool are, and they come to an end.
  environment_.reset();
  manager.reset();
}

// The process's descriptor limit lowered to the descriptors open now, for its lifetime.
// The sockets the process holds open, by descriptor and inode ("socket:[N]").
std::set<std::string> OpenSockets() {
  std::set<std::string> sockets;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
    if (!link_error && target.rfind("socket:", 0) == 0) {
      sockets.insert(it->path().filename().string() + " " + target);
    }
  }
  return sockets;
}

// The server closes an ended connection's socket on a pool thread, after its last log line;
// nothing else announces it, so the sockets are watched until none but `idle` is left.
bool WaitForSockets(const std::set<std::string>& idle) {
  const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  for (;;) {
    const std::set<std::string> open = OpenSockets();
    if (std::includes(idle.begin(), idle.end(), open.begin(), open.end())) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::yield();
  }
}

TEST_F(ConnectionManagerTest, AnAcceptRefusedForLackOfDescriptorsIsRetriedAfterASecond) {
  StartServer();
  const std::set<std::string> idle_sockets = OpenSockets();
  {
    // Every path of an accepted connection once, while descriptors are plenty.
    RawConnection warm_up(endpoint_);
    ASSERT_TRUE(warm_up.Send(EchoFrame(1, "w")));
    ASSERT_TRUE(warm_up.ReadResponse(4 + 1));
  }
  // And its socket's destruction: the sanitizers need descriptors of their own the first time
  // they check a call (a pipe probes the memory they read), and a server-side descriptor closed
  // while the limit is low would leave a hole below it that the refused accept could take.
  ExpectLine("Client connection closed.");
  ExpectLine("Request completed successfully.");
  ASSERT_TRUE(WaitForSockets(idle_sockets));
  LogMarker();
  // The listener's reserve descriptor takes the first connection at once; the second finds
  // none left.
  const int first = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(first, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  const auto start = std::chrono::steady_clock::now();
  {
    Network::Testing::LoweredDescriptorLimit limit;
    ASSERT_EQ(::connect(first, endpoint_.GetSockAddr(), endpoint_.GetLength()), 0);
    ASSERT_EQ(::connect(client, endpoint_.GetSockAddr(), endpoint_.GetLength()), 0);
    ASSERT_TRUE(SyslogCapture::Get().WaitForTextStarting("Error on incoming connection: {"));
  }
  ::close(first);
  // The connection waits in the backlog until the retry accepts it.
  const std::string frame = EchoFrame(2, "late");
  ASSERT_EQ(::send(client, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  std::string answer(12 + 4 + 4, '\0');
  std::size_t got = 0;
  while (got < answer.size()) {
    pollfd entry{client, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kEventTimeout).count())),
              1);
    const ssize_t n = ::recv(client, answer.data() + got, answer.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(client);
  EXPECT_EQ(answer.substr(16), "late");
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  const std::vector<SyslogLine> refusals = LinesStarting("Error on incoming connection: {");
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(refusals[0].priority, PriorityOf(LoggingLib::kMinor));
  // One refusal per pause, not a spin.
  EXPECT_LE(refusals.size(),
            static_cast<std::size_t>(
                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 1));
}

}  // namespace
}  // namespace Kestrova

namespace Kestrova {
namespace {

TEST(ClientConnectionManagerCoreTest, RefusesSocketsAndGuardsWithoutACurrentManager) {
  Network::Testing::NetworkEnvironment environment;
  ClientConnectionManagerImpl first;
  ClientConnectionManagerImpl second;
  JobTracker tracker;
  ASSERT_EQ(ClientConnectionManagerImpl::GetCurrent(), nullptr);
  try {
    first.CreateOutboundSocket();
    FAIL() << "a socket was made before the manager became current";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980009U);
    EXPECT_EQ(Network::Testing::Message(error), "Connection manager stopped.");
  }
  // The refused guard is not kept: the tracker has nothing to wait for.
  tracker.WaitFinalized();

  ClientConnectionManagerImpl::SetCurrent(&first);
  ClientConnectionManagerImpl::SetCurrent(&second);
  EXPECT_EQ(ClientConnectionManagerImpl::GetCurrent(), &first);
  EXPECT_NE(first.GetJobGuard(tracker), nullptr);

  first.StopClient();
  EXPECT_EQ(ClientConnectionManagerImpl::GetCurrent(), nullptr);
  EXPECT_THROW(first.GetJobGuard(tracker), Error);
}

TEST(ClientConnectionManagerCoreTest, ConnectHandsTheReturnedStreamToItsCallback) {
  Network::Testing::NetworkEnvironment environment;
  ClientConnectionManagerImpl manager;
  ClientConnectionManagerImpl::SetCurrent(&manager);
  auto listener = std::make_shared<Network::Listener>();
  listener->Listen(Network::Testing::LoopbackEndPoint(AF_INET, 0));
  const Network::EndPoint listening = listener->GetLocalEndPointForTest();
  Network::EndPoint refused;
  {
    auto closed = std::make_shared<Network::Listener>();
    closed->Listen(Network::Testing::LoopbackEndPoint(AF_INET, 0));
    refused = closed->GetLocalEndPointForTest();
    closed->Stop();
  }

  struct Row {
    const char* name;
    Network::EndPoint endpoint;
    bool succeeds;
  };

  const Row rows[] = {{"listening port", listening, true}, {"closed port", refused, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex mutex;
    std::condition_variable called;
    std::shared_ptr<Network::AsyncStream> received;
    std::optional<Error> result;
    std::shared_ptr<Network::AsyncStream> returned = manager.Connect(
        row.endpoint, [&](const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
          const std::lock_guard<std::mutex> lock(mutex);
          received = stream;
          result = error;
          called.notify_all();
        });
    ASSERT_NE(returned, nullptr);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(called.wait_for(lock, kEventTimeout, [&] { return result.has_value(); }));
    EXPECT_EQ(received, returned);
    EXPECT_EQ(result->GetCode() == 0, row.succeeds) << result->ToString();
    received.reset();
  }
  listener->Stop();
  manager.StopClient();
}

TEST(ClientConnectionManagerCoreTest, ReportsUnhandledFailuresOfRequestsSentWithoutACompletion) {
  Testing::CapturedErrors errors;
  ClientConnectionManagerImpl manager;
  manager.OnRequestCompleted(Error());
  manager.OnRequestCompleted(KESTROVA_ERROR(0x980009, "Connection manager stopped."));
  manager.OnRequestCompleted(KESTROVA_ERROR(0x980028, "Lost."));
  const std::vector<std::string> lines = errors.WaitForLines(1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], StartsWith("Error: E:980028: "));
}

TEST(ClientConnectionManagerCoreTest, RefusesRequestsUntilItCanSendThem) {
  Kestrova::Testing::StartedThreadPool pool(1);
  ClientConnectionManagerImpl manager;
  auto probe = Network::Testing::MakeProbe();
  manager.ExecuteClientRequest(Network::Testing::LoopbackEndPoint(AF_INET, 1),
                               std::make_shared<Testing::EchoRequest>(),
                               Network::Testing::CompletionProbe::Completion(probe));
  std::optional<Error> error = probe->Wait();
  ASSERT_TRUE(error);
  // Not current: refused before any supervisor is made.
  EXPECT_EQ(error->GetCode(), 0x980009U);
  EXPECT_FALSE(probe->RanOnMakingThread());
}

// A stop held up by a request that does not end says so now and then, at Warning, with how
// many requests it waits for (every 10 s in service; 50 ms here).
TEST_F(ConnectionManagerTest, StopReportsWhatItStillWaitsFor) {
  StartServer();
  manager_->SetStopReportPeriod(std::chrono::milliseconds(50));
  RawConnection client(endpoint_);
  ASSERT_TRUE(client.Send(HeldFrame(1, 0xB1)));
  ASSERT_TRUE(held_->WaitForStarted(1));
  std::future<void> stopped = std::async(std::launch::async, [this] { manager_->Stop(); });
  const std::string head = "Connection manager stop waits for ";
  EXPECT_TRUE(SyslogCapture::Get().WaitForTextStarting(head));
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held_->ReleaseAll();
  ASSERT_EQ(stopped.wait_for(kEventTimeout), std::future_status::ready);
  const std::vector<SyslogLine> reports = LinesStarting(head);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].priority, PriorityOf(LoggingLib::kWarning));
  EXPECT_NE(reports[0].text, head + "0 requests.") << reports[0].text;
  manager_.reset();
}

}  // namespace
}  // namespace Kestrova
