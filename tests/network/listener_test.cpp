#include "network/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/thread.h"
#include "common/thread_pool_helper.h"
#include "descriptor_limit_helper.h"
#include "multiplexer_fixture_helper.h"
#include "network/tcp_socket.h"
#include "operation_helper.h"
#include "tcp_pair_helper.h"

namespace Kestrova::Network {
namespace {

using ::testing::HasSubstr;
using Testing::LoopbackEndPoint;
using Testing::Message;
using Testing::NetworkEnvironment;
using ::testing::StartsWith;
using Testing::Text;

// What one StartAcception delivered.
class AcceptProbe {
 public:
  Listener::AcceptCallback Callback() {
    return [this](const std::shared_ptr<AsyncStream>& stream, const Error& error) {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      stream_ = stream;
      error_ = error;
      thread_ = std::this_thread::get_id();
      condition_.notify_all();
    };
  }

  // The delivered error, or nothing when no call came in time.
  std::optional<Error> Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Kestrova::Testing::kEventTimeout, [this] { return calls_ > 0; });
    return error_;
  }

  std::shared_ptr<AsyncStream> Stream() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
  }

  int Calls() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  bool RanOnMakingThread() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return thread_ == making_thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  int calls_ = 0;
  std::shared_ptr<AsyncStream> stream_;
  std::optional<Error> error_;
  std::thread::id thread_;
  const std::thread::id making_thread_ = std::this_thread::get_id();
};

// A plain connecting descriptor, closed with this object.
class RawClient {
 public:
  RawClient() : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {}

  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  ~RawClient() { ::close(descriptor_); }

  // Blocks until the connection is established (queued at the listener).
  bool Connect(const EndPoint& endpoint) {
    return ::connect(descriptor_, endpoint.GetSockAddr(), endpoint.GetLength()) == 0;
  }

 private:
  int descriptor_;
};

// The listening descriptor of this process bound to `listening`, or -1 when there is none.
int ListeningDescriptor(const EndPoint& listening) {
  for (int descriptor = 3; descriptor < 1024; ++descriptor) {
    EndPoint local;
    socklen_t length = EndPoint::kCapacity;
    int listening_flag = 0;
    socklen_t flag_length = sizeof(listening_flag);
    if (::getsockname(descriptor, local.GetSockAddr(), &length) != 0 ||
        ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening_flag, &flag_length) != 0 ||
        listening_flag == 0) {
      continue;
    }
    local.SetLength(length);
    if (EndPoint::Compare(local, listening) == 0) {
      return descriptor;
    }
  }
  return -1;
}

// Connections established and not yet accepted (TCP_INFO of a listening socket).
uint32_t QueuedConnections(const EndPoint& listening) {
  // The listener's own descriptor is private; find it by its local address.
  for (int descriptor = 3; descriptor < 1024; ++descriptor) {
    EndPoint local;
    socklen_t length = EndPoint::kCapacity;
    int listening_flag = 0;
    socklen_t flag_length = sizeof(listening_flag);
    if (::getsockname(descriptor, local.GetSockAddr(), &length) != 0 ||
        ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening_flag, &flag_length) != 0 ||
        listening_flag == 0) {
      continue;
    }
    local.SetLength(length);
    if (EndPoint::Compare(local, listening) == 0) {
      tcp_info info{};
      socklen_t info_length = sizeof(info);
      EXPECT_EQ(::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &info_length), 0);
      return info.tcpi_unacked;
    }
  }
  ADD_FAILURE() << "no listening descriptor for " << listening.ToString();
  return 0;
}

// Waits until the number of connections waiting in the listener's backlog satisfies `wanted`;
// false when it did not within the event timeout.
bool QueueReaches(const EndPoint& listening, const std::function<bool(uint32_t)>& wanted) {
  const auto give_up = std::chrono::steady_clock::now() + Kestrova::Testing::kEventTimeout;
  while (!wanted(QueuedConnections(listening))) {
    if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Two calls for two connections waiting in the backlog: the first call leaves the backlog
// empty before it returns, and each call hands out one open socket of its own, on a worker.
void ExpectTwoCallsTakeBothAtTheFirst(Listener& listener, const EndPoint& listening) {
  AcceptProbe accepted[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    listener.StartAcception(accepted[i].Callback(), nullptr);
    EXPECT_EQ(QueuedConnections(listening), 0U);
    const std::optional<Error> result = accepted[i].Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(Text(*result), "Success");
    EXPECT_FALSE(accepted[i].RanOnMakingThread());
    EXPECT_EQ(accepted[i].Calls(), 1);
    auto socket = std::dynamic_pointer_cast<TcpSocket>(accepted[i].Stream());
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->IsOpen());
  }
  EXPECT_NE(accepted[0].Stream()->GetHandle(), accepted[1].Stream()->GetHandle());
}

// Hands out a first connection: from then on the drain operation waits on the unit thread and
// takes every connection that comes ahead of the calls.
void HandOutAFirstConnection(Listener& listener, const EndPoint& listening, RawClient& first,
                             AcceptProbe& probe) {
  ASSERT_TRUE(first.Connect(listening));
  listener.StartAcception(probe.Callback(), nullptr);
  ASSERT_TRUE(probe.Wait().has_value());
  ASSERT_EQ(Text(*probe.Wait()), "Success");
}

// Client number `index` connected to `listening`, or -1 (with the reason added as a failure).
// A connect dropped by a full backlog gives up after the event timeout instead of hanging the
// test.
int ConnectOrGiveUp(const EndPoint& listening, int index) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0) {
    ADD_FAILURE() << "client " << index << ": " << std::strerror(errno);
    return -1;
  }
  const timeval bound{std::chrono::seconds(Kestrova::Testing::kEventTimeout).count(), 0};
  if (::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound)) != 0 ||
      ::connect(client, listening.GetSockAddr(), listening.GetLength()) != 0) {
    ADD_FAILURE() << "client " << index << ": " << std::strerror(errno);
    ::close(client);
    return -1;
  }
  return client;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_shared<Listener>();
    listener_->Listen(LoopbackEndPoint(AF_INET, 0));
    endpoint_ = listener_->GetLocalEndPointForTest();
  }

  NetworkEnvironment environment_{std::chrono::seconds(30)};
  std::shared_ptr<Listener> listener_;
  EndPoint endpoint_;
};

// The waiting connections leave the kernel's backlog at the first call, and each call hands
// out one of them, on a worker.
TEST_F(ListenerTest, ConnectionsWaitingTogetherLeaveTheBacklogAtOnceAndGoOutOnePerCall) {
  RawClient first;
  RawClient second;
  ASSERT_TRUE(first.Connect(endpoint_));
  ASSERT_TRUE(second.Connect(endpoint_));
  // The handshake's last step reaches the listener just after connect returns on loopback.
  ASSERT_TRUE(QueueReaches(endpoint_, [](uint32_t queued) { return queued >= 2; }))
      << "the connections never queued";

  // Both are taken in the first call's own attempt, before it returns.
  ExpectTwoCallsTakeBothAtTheFirst(*listener_, endpoint_);
}

// More clients than the kernel's backlog holds connect one after another while nobody asks for
// them: the listener drains the backlog as they come (before, every connect past the 128th
// waited for a call that never came), and every connection is handed out once, with its own
// descriptor, by one call each.
TEST_F(ListenerTest, AClientBurstPastTheBacklogIsTakenAheadAndEachConnectionHandedOutOnce) {
  constexpr int kClients = 300;
  AcceptProbe warm_up;
  RawClient first;
  ASSERT_NO_FATAL_FAILURE(HandOutAFirstConnection(*listener_, endpoint_, first, warm_up));

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int client = ConnectOrGiveUp(endpoint_, i);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    const uint32_t index = static_cast<uint32_t>(i);
    ASSERT_EQ(::send(client, &index, sizeof(index), 0), static_cast<ssize_t>(sizeof(index)));
  }

  std::vector<int> seen(kClients, 0);
  std::vector<std::shared_ptr<AsyncStream>> streams;
  for (int i = 0; i < kClients; ++i) {
    AcceptProbe accepted;
    listener_->StartAcception(accepted.Callback(), nullptr);
    const std::optional<Error> result = accepted.Wait();
    ASSERT_TRUE(result.has_value()) << "call " << i;
    ASSERT_EQ(Text(*result), "Success") << "call " << i;
    streams.push_back(accepted.Stream());
    const int handle = accepted.Stream()->GetHandle();
    pollfd readable{handle, POLLIN, 0};
    ASSERT_EQ(
        ::poll(&readable, 1, std::chrono::milliseconds(Kestrova::Testing::kEventTimeout).count()),
        1);
    uint32_t index = 0;
    ASSERT_EQ(::recv(handle, &index, sizeof(index), 0), static_cast<ssize_t>(sizeof(index)));
    ASSERT_LT(index, static_cast<uint32_t>(kClients));
    ++seen[index];
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(seen[i], 1) << "client " << i;
  }
  for (const int client : clients) {
    ::close(client);
  }
}

// While the unit thread is held up (in a burst, by the workers setting connections up on its
// processor), the owner's own calls take what waits in the backlog: a call for which nothing
// was accepted ahead gets a connection that arrived after the drain operation last ran, and the
// connections behind it are taken ahead with it, so the kernel's backlog does not fill.
TEST_F(ListenerTest, TheOwnersCallsEmptyTheBacklogWhileTheUnitThreadIsHeldUp) {
  RawClient first;
  ASSERT_TRUE(first.Connect(endpoint_));
  AcceptProbe warm_up;
  // Takes the first connection in its own attempt; the drain operation then waits on the unit.
  listener_->StartAcception(warm_up.Callback(), nullptr);
  ASSERT_TRUE(warm_up.Wait().has_value());
  ASSERT_EQ(Text(*warm_up.Wait()), "Success");

  // An operation that holds the unit thread once its descriptor is readable.
  Kestrova::Testing::SocketPair pair;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Kestrova::Testing::CompletionLog log;
  auto holder = Kestrova::Testing::MakeFake(log, "holder", false, WantedFlag::Read);
  bool first_attempt = true;
  holder->attempt = [&first_attempt, &entered, released] {
    if (std::exchange(first_attempt, false)) {
      return false;
    }
    entered.set_value();
    released.wait();
    return true;
  };
  environment_.GetMultiplexer().Add(pair.Left(), holder);
  ASSERT_TRUE(Kestrova::Testing::WriteByte(pair.Right()));
  ASSERT_EQ(entered.get_future().wait_for(Kestrova::Testing::kEventTimeout),
            std::future_status::ready);

  RawClient second;
  RawClient third;
  ASSERT_TRUE(second.Connect(endpoint_));
  ASSERT_TRUE(third.Connect(endpoint_));
  ASSERT_TRUE(QueueReaches(endpoint_, [](uint32_t queued) { return queued >= 2; }))
      << "the connections never queued";
  // The unit is still held: the first call's own attempt takes both.
  ExpectTwoCallsTakeBothAtTheFirst(*listener_, endpoint_);
  release.set_value();
  EXPECT_TRUE(log.WaitForCount(1));
}

// Two thousand clients connect while nobody asks for them, as a burst does while the workers
// are still setting the first connections up: every connect succeeds. With room for only a
// thousand ahead, the kernel's backlog filled behind them and dropped the rest, whose clients
// tried again a second later and again after that, for as long as nobody asked.
TEST_F(ListenerTest, ABurstOfTwoThousandClientsIsTakenAheadWhileNobodyAsks) {
  constexpr int kClients = 2000;
  // Each client and its accepted end hold a descriptor in this process.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kNeeded = 2 * kClients + 256;
  if (limit.rlim_cur < kNeeded) {
    if (limit.rlim_max < kNeeded) {
      GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " holds no such burst";
    }
    rlimit raised = limit;
    raised.rlim_cur = kNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  AcceptProbe warm_up;
  RawClient first;
  ASSERT_NO_FATAL_FAILURE(HandOutAFirstConnection(*listener_, endpoint_, first, warm_up));

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int client = ConnectOrGiveUp(endpoint_, i);
    ASSERT_GE(client, 0);
    clients.push_back(client);
  }
  for (const int client : clients) {
    ::close(client);
  }
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Stop closes the connections accepted ahead and never asked for: their clients see the end,
// and no descriptor is left behind.
TEST_F(ListenerTest, StopClosesTheConnectionsAcceptedAheadOfTheCalls) {
  RawClient first;
  ASSERT_TRUE(first.Connect(endpoint_));
  AcceptProbe accepted;
  listener_->StartAcception(accepted.Callback(), nullptr);
  ASSERT_TRUE(accepted.Wait().has_value());
  ASSERT_EQ(Text(*accepted.Wait()), "Success");

  constexpr int kWaiting = 3;
  std::vector<int> clients;
  for (int i = 0; i < kWaiting; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    ASSERT_EQ(::connect(client, endpoint_.GetSockAddr(), endpoint_.GetLength()), 0);
  }
  // Taken ahead by the unit thread.
  const auto give_up = std::chrono::steady_clock::now() + Kestrova::Testing::kEventTimeout;
  ASSERT_TRUE(QueueReaches(endpoint_, [](uint32_t queued) { return queued == 0; }))
      << "the connections were never taken";
  listener_->Stop();
  for (const int client : clients) {
    pollfd ended{client, POLLIN, 0};
    ASSERT_EQ(
        ::poll(&ended, 1, std::chrono::milliseconds(Kestrova::Testing::kEventTimeout).count()), 1);
    char byte = 0;
    EXPECT_LE(::recv(client, &byte, 1, 0), 0);
    ::close(client);
  }
  // The listening socket itself goes once the unit has let the draining go.
  while (ListeningDescriptor(endpoint_) != -1) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the listening socket stayed open";
    std::this_thread::yield();
  }
}

TEST_F(ListenerTest, StopEndsThePendingAcceptAndLaterCallsAreRefused) {
  AcceptProbe pending;
  listener_->StartAcception(pending.Callback(), nullptr);
  listener_->Stop();
  const std::optional<Error> stopped = pending.Wait();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->GetCode(), 0x980009U) << Text(*stopped);
  EXPECT_EQ(Message(*stopped), "Stop listen.");
  // The unaccepted socket comes with it.
  ASSERT_TRUE(pending.Stream());
  EXPECT_EQ(pending.Stream()->GetHandle(), -1);

  // A second Stop does nothing; the port no longer takes connections.
  listener_->Stop();
  RawClient client;
  EXPECT_FALSE(client.Connect(endpoint_));

  auto idle = std::make_shared<Listener>();

  struct Row {
    const char* name;
    std::shared_ptr<Listener> listener;
  };

  const Row rows[] = {{"stopped", listener_}, {"never listened", idle}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AcceptProbe refused;
    row.listener->StartAcception(refused.Callback(), nullptr);
    const std::optional<Error> result = refused.Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->GetCode(), 0x9801FEU) << Text(*result);
    EXPECT_EQ(Message(*result), "Impossible to accept, object is destroyed.");
    EXPECT_FALSE(refused.Stream());
    EXPECT_FALSE(refused.RanOnMakingThread());
    EXPECT_EQ(refused.Calls(), 1);
  }
  idle->Stop();
}

// A pending accept must not outlive the socket it waits on: listening again, or dropping the
// listener without Stop, ends it as Stop does (before, it waited on a closed descriptor until
// the multiplexer stopped).
TEST_F(ListenerTest, ListeningAgainOrDroppingTheListenerEndsThePendingAccept) {
  struct Row {
    const char* name;
    std::function<void(std::shared_ptr<Listener>&)> act;
  };

  const Row rows[] = {
      {"listening again",
       [](std::shared_ptr<Listener>& listener) {
         listener->Listen(LoopbackEndPoint(AF_INET, 0));
       }},
      {"dropped without Stop",
       [](std::shared_ptr<Listener>& listener) {
         listener.reset();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto listener = std::make_shared<Listener>();
    listener->Listen(LoopbackEndPoint(AF_INET, 0));
    const EndPoint first = listener->GetLocalEndPointForTest();
    AcceptProbe pending;
    listener->StartAcception(pending.Callback(), nullptr);
    row.act(listener);
    const std::optional<Error> ended = pending.Wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->GetCode(), 0x980009U) << Text(*ended);
    EXPECT_EQ(Message(*ended), "Stop listen.");
    EXPECT_EQ(ListeningDescriptor(first), -1);
    if (listener) {
      listener->Stop();
    }
  }
}

// Stop closes the listening descriptor only once the pending accept has let it go: an attempt
// may be running on a unit thread, which must not meet a closed (or reused) descriptor. Here
// the accept's completion waits behind the pool's only worker, so the socket outlives Stop.
TEST(ListenerStopTest, TheSocketIsClosedOnlyAfterThePendingAcceptLetsItGo) {
  NetworkEnvironment environment(std::chrono::seconds(30), 1);
  auto listener = std::make_shared<Listener>();
  listener->Listen(LoopbackEndPoint(AF_INET, 0));
  const EndPoint endpoint = listener->GetLocalEndPointForTest();
  const int descriptor = ListeningDescriptor(endpoint);
  ASSERT_GE(descriptor, 0);
  AcceptProbe pending;
  listener->StartAcception(pending.Callback(), nullptr);

  std::promise<void> release;
  std::promise<void> holding;
  GetExecutionPool()->Post([&holding, wait = release.get_future().share()] {
    holding.set_value();
    wait.wait();
  });
  holding.get_future().wait();
  listener->Stop();
  EXPECT_EQ(ListeningDescriptor(endpoint), descriptor);
  release.set_value();
  const std::optional<Error> ended = pending.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->GetCode(), 0x980009U) << Text(*ended);
  // Closed before the callback ran.
  EXPECT_EQ(ListeningDescriptor(endpoint), -1);
}

TEST_F(ListenerTest, ListenFailuresAreThrown) {
  auto second = std::make_shared<Listener>();
  const Error in_use = InvokeCatchingError([&] { second->Listen(endpoint_); });
  EXPECT_EQ(in_use.GetCode(), 0x9800DCU) << Text(in_use);
  // The operator learns which address is taken, not only that one is.
  EXPECT_THAT(Message(in_use),
              StartsWith("Can't listen on " + endpoint_.ToString() + ": bind failed with error: "));
  EXPECT_THAT(Message(in_use), HasSubstr(std::strerror(EADDRINUSE)));

  // An endpoint whose host did not resolve has no family to open a socket of; the listener
  // keeps the socket it had.
  const Error empty = InvokeCatchingError([&] { listener_->Listen(EndPoint()); });
  EXPECT_EQ(empty.GetCode(), 0x9800DDU) << Text(empty);
  EXPECT_THAT(Message(empty), StartsWith("Socket create failed: {"));
  EXPECT_THAT(Message(empty), HasSubstr(std::strerror(EAFNOSUPPORT)));
  EXPECT_EQ(EndPoint::Compare(listener_->GetLocalEndPointForTest(), endpoint_), 0);
  RawClient client;
  ASSERT_TRUE(client.Connect(endpoint_));
  AcceptProbe accepted;
  listener_->StartAcception(accepted.Callback(), nullptr);
  ASSERT_TRUE(accepted.Wait().has_value());
  EXPECT_EQ(Text(*accepted.Wait()), "Success");
}

// With no descriptor left the listener still takes one connection, on the descriptor it keeps in
// reserve: a client is not left waiting behind a tenant who holds every other one. Past the
// reserve an accept is a shortage, not a failure; the reserve is taken again once descriptors
// are free.
TEST_F(ListenerTest, NoDescriptorLeftTakesOneConnectionOnTheReserveThenIsAShortage) {
  // One accept that succeeds first: the sanitizers check each polymorphic call once, and the
  // first check of a call needs descriptors of its own.
  RawClient warm_up;
  ASSERT_TRUE(warm_up.Connect(endpoint_));
  AcceptProbe first;
  listener_->StartAcception(first.Callback(), nullptr);
  ASSERT_TRUE(first.Wait().has_value());
  ASSERT_EQ(Text(*first.Wait()), "Success");

  // The draining ends once before the limit is lowered (here by listening anew), for the
  // same reason.
  AcceptProbe ended;
  listener_->StartAcception(ended.Callback(), nullptr);
  listener_->Listen(LoopbackEndPoint(AF_INET, 0));
  endpoint_ = listener_->GetLocalEndPointForTest();
  ASSERT_TRUE(ended.Wait().has_value());
  ASSERT_EQ(ended.Wait()->GetCode(), 0x980009U);

  RawClient client;
  RawClient short_of;
  AcceptProbe accepted;
  AcceptProbe refused;
  {
    // The listener takes connections as they come, on its unit thread: the limit holds until
    // the shortage has been reported.
    Testing::LoweredDescriptorLimit limit;
    ASSERT_TRUE(client.Connect(endpoint_));
    listener_->StartAcception(accepted.Callback(), nullptr);
    ASSERT_TRUE(accepted.Wait().has_value());
    ASSERT_TRUE(short_of.Connect(endpoint_));
    listener_->StartAcception(refused.Callback(), nullptr);
    ASSERT_TRUE(refused.Wait().has_value());
  }
  EXPECT_EQ(Text(*accepted.Wait()), "Success");
  ASSERT_TRUE(accepted.Stream());
  EXPECT_NE(accepted.Stream()->GetHandle(), -1);
  const Error error = *refused.Wait();
  EXPECT_EQ(error.GetCode(), 0x9800D9U) << Text(error);
  EXPECT_THAT(Message(error), StartsWith("Can't accept right now. Error: {"));
  EXPECT_THAT(Message(error), HasSubstr(std::strerror(EMFILE)));
  // The owner asks again, and the connection is still there.
  ASSERT_TRUE(refused.Stream());
  EXPECT_EQ(refused.Stream()->GetHandle(), -1);
  AcceptProbe retried;
  listener_->StartAcception(retried.Callback(), nullptr);
  ASSERT_TRUE(retried.Wait().has_value());
  EXPECT_EQ(Text(*retried.Wait()), "Success");

  // That accept found descriptors free and took the reserve again.
  RawClient later;
  AcceptProbe again;
  {
    Testing::LoweredDescriptorLimit limit;
    ASSERT_TRUE(later.Connect(endpoint_));
    listener_->StartAcception(again.Callback(), nullptr);
    ASSERT_TRUE(again.Wait().has_value());
  }
  EXPECT_EQ(Text(*again.Wait()), "Success");
}

}  // namespace
}  // namespace Kestrova::Network
