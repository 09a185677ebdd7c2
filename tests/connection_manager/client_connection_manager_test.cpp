#include "connection_manager/client_connection_manager.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/mutex.h"
#include "common/spinlock.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/demo_server_helper.h"
#include "connection_manager/fake_connector_helper.h"
#include "connection_manager/scripted_peer_helper.h"
#include "connection_manager/test_request_helper.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"

namespace Kestrova {
namespace {

using Testing::InvokeIdOf;
using Testing::ResponseHeader;
using Testing::ScriptedPeer;

constexpr uint32_t kStopped = 0x980009;

// Shows how many supervisors the manager keeps.
class CountingManager : public ClientConnectionManagerImpl {
 public:
  std::size_t ShortSupervisors() {
    const ScopedLock<Mutex> lock(&short_dispatchers_.mutex);
    return short_dispatchers_.dispatchers.size();
  }
};

class ClientConnectionManagerTest : public ::testing::Test {
 protected:
  ClientConnectionManagerTest() {
    ConnectionManagerImpl::SetKeepConnectionTime(
        std::chrono::nanoseconds(std::chrono::seconds(30)).count());
  }

  ~ClientConnectionManagerTest() override { manager_.StopClient(); }

  void Send(const Network::EndPoint& endpoint, std::size_t index) {
    manager_.ExecuteClientRequest(endpoint, std::make_shared<Testing::EmptyRequest>(),
                                  outcomes_.Completion(index));
  }

  Testing::Outcomes outcomes_;
  Network::Testing::NetworkEnvironment environment_;
  CountingManager manager_;
};

TEST_F(ClientConnectionManagerTest, ConcurrentFirstRequestsShareOneSupervisor) {
  constexpr std::size_t kThreads = 8;
  ScriptedPeer peer;
  ClientConnectionManagerImpl::SetCurrent(&manager_);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Send(peer.GetEndPoint(), i);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(manager_.ShortSupervisors(), 1U);
  const int connection = peer.Accept();
  ASSERT_GE(connection, 0);
  const std::string bytes = ScriptedPeer::Read(connection, 16 * kThreads);
  ASSERT_EQ(bytes.size(), 16 * kThreads);
  EXPECT_FALSE(peer.HasPendingConnection());
  for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
    ScriptedPeer::Write(connection, ResponseHeader(0, InvokeIdOf(bytes.substr(offset, 16))));
  }
  ASSERT_EQ(outcomes_.WaitFor(kThreads), kThreads);
  EXPECT_EQ(outcomes_.Codes(kThreads), std::vector<int64_t>(kThreads, 0));
  ScriptedPeer::Close(connection);
}

TEST_F(ClientConnectionManagerTest, RequestsWithoutCurrentManagerAreRefused) {
  struct Row {
    const char* name;
    std::function<void(CountingManager&)> prepare;
  };

  const Row rows[] = {
      {"before the manager is current",
       [](CountingManager&) {
       }},
      {"after the stop",
       [](CountingManager& manager) {
         ClientConnectionManagerImpl::SetCurrent(&manager);
         manager.StopClient();
       }},
  };
  std::size_t index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare(manager_);
    Send(Network::EndPoint("127.0.0.1:1"), index);
    ASSERT_EQ(outcomes_.WaitFor(index + 1), index + 1);
    EXPECT_EQ(outcomes_.Get(index)->GetCode(), kStopped);
    EXPECT_STREQ(outcomes_.Get(index)->GetMessage().GetText(), "Connection manager stopped.");
    EXPECT_EQ(manager_.ShortSupervisors(), 0U);
    ++index;
  }
}

TEST_F(ClientConnectionManagerTest, EmptyCompletionReportsFailuresButNotCancellations) {
  Testing::CapturedErrors errors;
  // Refused while no manager is current: cancelled, so silent.
  manager_.ExecuteClientRequest(Network::EndPoint("127.0.0.1:1"),
                                std::make_shared<Testing::EmptyRequest>(), nullptr);
  ClientConnectionManagerImpl::SetCurrent(&manager_);

  // Answered well: silent too. Its handler tells the test that the answer has arrived.
  ScriptedPeer peer;
  std::promise<void> answered;
  auto request = std::make_shared<Testing::EmptyRequest>();
  request->SetHandler(std::function<void()>([&answered] { answered.set_value(); }));
  manager_.ExecuteClientRequest(peer.GetEndPoint(), request, nullptr);
  const int connection = peer.Accept();
  ASSERT_GE(connection, 0);
  ScriptedPeer::Write(connection,
                      ResponseHeader(0, InvokeIdOf(ScriptedPeer::Read(connection, 16))));
  ASSERT_EQ(answered.get_future().wait_for(Testing::kEventTimeout), std::future_status::ready);

  // Nobody listens on a closed peer's port: the connect fails and that is reported.
  Network::EndPoint closed;
  {
    const ScriptedPeer gone;
    closed = gone.GetEndPoint();
  }
  manager_.ExecuteClientRequest(closed, std::make_shared<Testing::EmptyRequest>(), nullptr);
  const std::vector<std::string> lines = errors.WaitForLines(1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("Error: E:", 0), 0U) << lines[0];
  ScriptedPeer::Close(connection);
}

TEST_F(ClientConnectionManagerTest, StopWaitsForTheAnswerThenClosesTheConnection) {
  ScriptedPeer peer;
  ClientConnectionManagerImpl::SetCurrent(&manager_);
  Send(peer.GetEndPoint(), 0);
  const int connection = peer.Accept();
  ASSERT_GE(connection, 0);
  const std::string request = ScriptedPeer::Read(connection, 16);
  ASSERT_EQ(request.size(), 16U);

  std::future<void> stopped = std::async(std::launch::async, [this] { manager_.StopClient(); });
  // New requests are refused from the moment the stop begins.
  const auto give_up = std::chrono::steady_clock::now() + Testing::kEventTimeout;
  while (ClientConnectionManagerImpl::GetCurrent() != nullptr &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(ClientConnectionManagerImpl::GetCurrent(), nullptr);
  // The request in flight holds the stop up.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(outcomes_.Calls(), 0U);

  ScriptedPeer::Write(connection, ResponseHeader(0, InvokeIdOf(request)));
  ASSERT_EQ(stopped.wait_for(Testing::kEventTimeout), std::future_status::ready);
  EXPECT_EQ(outcomes_.Codes(1), std::vector<int64_t>{0});
  // The idle connection was closed by the stop, and its socket is gone.
  EXPECT_TRUE(ScriptedPeer::WaitForClose(connection));
  ScriptedPeer::Close(connection);
}

// The process's manager (a server's, here the demo server's) sends through its own client
// side to its own listener, from several threads at once.
TEST(ClientThroughDemoServerTest, EchoesFromSeveralThreadsAtOnce) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 25;
  const int64_t keep = std::chrono::nanoseconds(std::chrono::seconds(30)).count();
  Testing::Outcomes outcomes;
  Network::Testing::NetworkEnvironment environment(std::chrono::seconds(30), 4);
  ConnectionManagerImpl::SetKeepConnectionTime(keep);
  Testing::DemoConnectionManager server({Network::Testing::LoopbackEndPoint(AF_INET, 0)}, keep);
  server.Listen();
  Testing::RegisterDemoRequests(server);
  const Network::EndPoint endpoint = server.GetLocalEndPointsForTest().at(0);
  ASSERT_EQ(ClientConnectionManagerImpl::GetCurrent(), &server);

  std::vector<std::shared_ptr<Testing::EchoRequest>> requests(kThreads * kPerThread);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t k = 0; k < kPerThread; ++k) {
        const std::size_t index = t * kPerThread + k;
        auto request = std::make_shared<Testing::EchoRequest>();
        request->payload = "echo " + std::to_string(index);
        requests[index] = request;
        ClientConnectionManagerImpl::GetCurrent()->ExecuteClientRequest(endpoint, request,
                                                                        outcomes.Completion(index));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(outcomes.WaitFor(requests.size()), requests.size());
  EXPECT_EQ(outcomes.Codes(requests.size()), std::vector<int64_t>(requests.size(), 0));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]->payload, "echo " + std::to_string(i));
  }
  // A request holds its guard while it lives, and the stop waits for every guard.
  requests.clear();
  server.Stop();
  EXPECT_EQ(ClientConnectionManagerImpl::GetCurrent(), nullptr);
}

}  // namespace
}  // namespace Kestrova
