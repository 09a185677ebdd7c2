#include "connection_manager/client_connection_manager.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/mutex.h"
#include "common/spinlock.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/demo_server_helper.h"
#include "connection_manager/fake_connector_helper.h"
#include "connection_manager/raw_connection_helper.h"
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

// A request that its peer never answers fails at its time-out even while the peer keeps
// answering later requests on the same connection: the response read waits at most until the
// oldest request in flight is due. The connection fails as on any read time-out.
TEST(ResponseDeadlineTest, AnUnansweredRequestFailsWhileOthersAreAnswered) {
  constexpr auto kTimeout = std::chrono::milliseconds(500);
  constexpr std::size_t kMaxOthers = 40;
  // Outlives the environment's workers, which may still run the completions of the requests
  // failed with the connection.
  Testing::Outcomes outcomes;
  Network::Testing::NetworkEnvironment environment(kTimeout, 2);
  ConnectionManagerImpl::SetKeepConnectionTime(
      std::chrono::nanoseconds(std::chrono::seconds(30)).count());
  CountingManager manager;
  ClientConnectionManagerImpl::SetCurrent(&manager);
  ScriptedPeer peer;
  const auto send = [&](std::size_t index) {
    manager.ExecuteClientRequest(peer.GetEndPoint(), std::make_shared<Testing::EmptyRequest>(),
                                 outcomes.Completion(index));
  };
  send(0);
  const int connection = peer.Accept();
  ASSERT_GE(connection, 0);
  ASSERT_EQ(ScriptedPeer::Read(connection, 16).size(), 16U);
  const auto started = std::chrono::steady_clock::now();
  // Another request every 100 ms, each answered at once, until request 0 has its outcome.
  std::size_t others = 1;
  for (; others <= kMaxOthers && !outcomes.Get(0); ++others) {
    send(others);
    const std::string bytes = ScriptedPeer::Read(connection, 16);
    if (bytes.size() != 16) {
      break;  // the connection was failed meanwhile
    }
    ScriptedPeer::Write(connection, ResponseHeader(0, InvokeIdOf(bytes)));
    // The pace of a client's traffic, not a wait for work.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The connection failed (or the loop gave up): request 0's outcome follows at once.
  const auto give_up = std::chrono::steady_clock::now() + Testing::kEventTimeout;
  while (!outcomes.Get(0) && others <= kMaxOthers && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcomes.Get(0)) << "request 0 still pending after " << others << " others";
  EXPECT_EQ(outcomes.Get(0)->GetCode(), 0x980192U) << outcomes.Get(0)->ToString();
  EXPECT_LT(took, 8 * kTimeout);
  manager.StopClient();
  ScriptedPeer::Close(connection);
  ConnectionManagerImpl::SetKeepConnectionTime(0);
}

// A request sent without a completion through a server's manager that is not (or no longer)
// current is refused; what reports the refusal must not reach the manager once it is gone,
// even when the pool runs it late: here its only worker is busy until the manager has been
// destroyed.
TEST(ServerManagerClientSideTest, ARefusedRequestWithoutCompletionOutlivesNoManager) {
  Network::Testing::NetworkEnvironment environment(std::chrono::seconds(30), 1);
  std::promise<void> release;
  std::promise<void> holding;
  GetExecutionPool()->Post([&holding, wait = release.get_future().share()] {
    holding.set_value();
    wait.wait();
  });
  holding.get_future().wait();
  auto manager = std::make_unique<Testing::DemoConnectionManager>(
      std::vector<Network::EndPoint>{Network::Testing::LoopbackEndPoint(AF_INET, 0)},
      std::chrono::nanoseconds(std::chrono::seconds(30)).count());
  ASSERT_EQ(ClientConnectionManagerImpl::GetCurrent(), nullptr);
  manager->ExecuteClientRequest(Network::EndPoint("127.0.0.1:1"),
                                std::make_shared<Testing::EmptyRequest>(), nullptr);
  manager.reset();
  release.set_value();
  // Whatever was posted before this task has run once it has.
  std::promise<void> drained;
  GetExecutionPool()->Post([&drained] { drained.set_value(); });
  EXPECT_EQ(drained.get_future().wait_for(Testing::kEventTimeout), std::future_status::ready);
}

// The keep time of idle connections, on the server (the wait for the next request id) and on
// the client (a pooled connection's idle watch): 0 and 1 ns end an idle connection at once;
// an hour and the largest value (what "<Hours>2147483647</Hours>" saturates to) keep it past
// the streams' default time-out, which a deadline wrapped to the past would apply instead.
TEST(KeepTimeTest, IdleConnectionsLastTheirKeepTimeOnBothSides) {
  constexpr auto kDefaultTimeout = std::chrono::milliseconds(200);

  struct Row {
    const char* name;
    int64_t keep;
    bool closes_at_once;
  };

  const Row rows[] = {
      {"0", 0, true},
      {"1 ns", 1, true},
      {"an hour", std::chrono::nanoseconds(std::chrono::hours(1)).count(), false},
      {"the maximum", std::numeric_limits<int64_t>::max(), false},
  };
  Network::Testing::NetworkEnvironment environment(kDefaultTimeout, 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionManagerImpl::SetKeepConnectionTime(row.keep);
    {
      SCOPED_TRACE("server");
      Testing::DemoConnectionManager server({Network::Testing::LoopbackEndPoint(AF_INET, 0)},
                                            row.keep);
      server.Listen();
      Testing::RegisterDemoRequests(server);
      Testing::RawConnection client(server.GetLocalEndPointsForTest().at(0));
      ASSERT_TRUE(client.Send(Testing::EchoFrame(1, "a")));
      ASSERT_TRUE(client.ReadResponse(4 + 1));
      if (row.closes_at_once) {
        EXPECT_TRUE(client.WaitForCloseWithoutBytes());
      } else {
        // Nothing to wait for but the time: the connection must outlast the default
        // time-out that a wrapped deadline would have given it.
        std::this_thread::sleep_for(3 * kDefaultTimeout);
        ASSERT_TRUE(client.Send(Testing::EchoFrame(2, "b")));
        const std::optional<Testing::RawConnection::Response> second = client.ReadResponse(4 + 1);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->invoke_id, 2U);
      }
      server.Stop();
    }
    {
      SCOPED_TRACE("client");
      Testing::Outcomes outcomes;
      CountingManager manager;
      ClientConnectionManagerImpl::SetCurrent(&manager);
      ScriptedPeer peer;
      manager.ExecuteClientRequest(peer.GetEndPoint(), std::make_shared<Testing::EmptyRequest>(),
                                   outcomes.Completion(0));
      const int connection = peer.Accept();
      ASSERT_GE(connection, 0);
      ScriptedPeer::Write(connection,
                          ResponseHeader(0, InvokeIdOf(ScriptedPeer::Read(connection, 16))));
      ASSERT_EQ(outcomes.WaitFor(1), 1U);
      if (row.closes_at_once) {
        EXPECT_TRUE(ScriptedPeer::WaitForClose(connection));
      } else {
        std::this_thread::sleep_for(3 * kDefaultTimeout);
        // The pooled connection carries the next request.
        manager.ExecuteClientRequest(peer.GetEndPoint(), std::make_shared<Testing::EmptyRequest>(),
                                     outcomes.Completion(1));
        const std::string second = ScriptedPeer::Read(connection, 16);
        ASSERT_EQ(second.size(), 16U);
        ScriptedPeer::Write(connection, ResponseHeader(0, InvokeIdOf(second)));
        ASSERT_EQ(outcomes.WaitFor(2), 2U);
        EXPECT_FALSE(peer.HasPendingConnection());
      }
      EXPECT_EQ(outcomes.Codes(outcomes.Calls()), std::vector<int64_t>(outcomes.Calls(), 0));
      manager.StopClient();
      ScriptedPeer::Close(connection);
    }
  }
  ConnectionManagerImpl::SetKeepConnectionTime(0);
}

}  // namespace
}  // namespace Kestrova
