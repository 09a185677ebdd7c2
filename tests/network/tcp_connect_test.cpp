/*
 * Drives outgoing connects to each way they can end here: refused, no usable endpoint, a socket
 * that is already connected, and no answer before the deadline. It also reads TCP_NODELAY back
 * from both ends of a pair. Raw blocking sockets set up the kernel side, while the Connect helper
 * turns the asynchronous BeginConnect into a call that returns a single error. A
 * NetworkEnvironment has to exist before the first TcpSocket operation, and the duration given to
 * it is the deadline the timeout test measures.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/thread_pool_helper.h"
#include "multiplexer_fixture_helper.h"
#include "network/tcp_socket.h"
#include "tcp_pair_helper.h"

namespace Kestrova::Network {
namespace {

using Testing::CompletionProbe;
using ::testing::HasSubstr;
using Testing::LoopbackEndPoint;
using Testing::MakeConnectedPair;
using Testing::MakeProbe;
using Testing::Message;
using Testing::NetworkEnvironment;
using ::testing::StartsWith;
using Testing::TcpPair;
using Testing::Text;

// A plain descriptor, closed with this object.
class RawSocket {
 public:
  // A fatal ASSERT cannot be used in a constructor, so a failed socket call is recorded and the
  // object goes on holding -1.
  RawSocket() : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) { EXPECT_NE(descriptor_, -1); }

  // A copy would close the same descriptor a second time, perhaps after its number had been given
  // to another socket.
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  ~RawSocket() { ::close(descriptor_); }

  int Get() const { return descriptor_; }

  // Binds to 127.0.0.1 on an ephemeral port and returns that endpoint.
  EndPoint BindLoopback() {
    // Port 0 lets the kernel choose a free port, which is why the endpoint must be read back with
    // getsockname.
    const EndPoint any = LoopbackEndPoint(AF_INET, 0);
    EXPECT_EQ(::bind(descriptor_, any.GetSockAddr(), any.GetLength()), 0);
    EndPoint bound;
    // In and out: the room available goes in, the size of the address comes back and becomes the
    // endpoint's length.
    socklen_t length = EndPoint::kCapacity;
    EXPECT_EQ(::getsockname(descriptor_, bound.GetSockAddr(), &length), 0);
    bound.SetLength(length);
    return bound;
  }

 private:
  int descriptor_;
};

// The connections a listening socket holds that nobody has accepted yet, and how many it may
// hold (TCP_INFO on a listening socket).
struct AcceptQueue {
  uint32_t queued;
  uint32_t limit;
};

AcceptQueue GetAcceptQueue(int listening) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  EXPECT_EQ(::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  // For a listening socket Linux reuses these two fields: tcpi_unacked carries the current queue
  // length, tcpi_sacked its limit.
  return {info.tcpi_unacked, info.tcpi_sacked};
}

// Connects a blocking socket; true once it is established.
bool ConnectAndWait(RawSocket& socket, const EndPoint& endpoint) {
  return ::connect(socket.Get(), endpoint.GetSockAddr(), endpoint.GetLength()) == 0;
}

// Blocks on a probe until the completion has run. A lost completion becomes an error with code 1,
// which matches none of the codes the callers expect.
Error Connect(const std::shared_ptr<TcpSocket>& socket, const EndPoint& endpoint) {
  auto probe = MakeProbe();
  socket->BeginConnect(endpoint, CompletionProbe::Completion(probe));
  const std::optional<Error> result = probe->Wait();
  if (!result) {
    ADD_FAILURE() << "the connect completion never came";
    return KESTROVA_ERROR(1, "lost");
  }
  // Posted, never run on the stack of BeginConnect, and once.
  EXPECT_FALSE(probe->RanOnMakingThread());
  EXPECT_EQ(probe->Calls(), 1U);
  return *result;
}

class TcpConnectTest : public ::testing::Test {
 protected:
  NetworkEnvironment environment_{std::chrono::seconds(30)};
};

TEST_F(TcpConnectTest, FailuresReachTheCompletionPosted) {
  // Bound but not listening: the port is ours and refuses connections.
  RawSocket closed_port;
  const EndPoint refusing = closed_port.BindLoopback();

  struct Row {
    const char* name;
    EndPoint endpoint;
    uint32_t code;
    const char* message_start;
    std::string nested;
  };

  // The empty endpoint is expected to fail one step earlier than the refused one, while the socket
  // is being created, hence the different code and message.
  const Row rows[] = {
      {"refused", refusing, 0x9800DE, "connect failed with error: ", std::strerror(ECONNREFUSED)},
      {"empty endpoint", EndPoint(), 0x9800DD, "Socket create failed with error: {",
       std::strerror(EAFNOSUPPORT)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new socket for each row, because a socket accepts only one connect.
    auto socket = std::make_shared<TcpSocket>(nullptr);
    const Error error = Connect(socket, row.endpoint);
    EXPECT_EQ(error.GetCode(), row.code) << Text(error);
    EXPECT_THAT(Message(error), StartsWith(row.message_start));
    EXPECT_THAT(Message(error), HasSubstr(row.nested));
  }
}

TEST_F(TcpConnectTest, ASocketConnectsOnlyOnce) {
  TcpPair pair = MakeConnectedPair();
  ASSERT_TRUE(pair.accepted && pair.connecting);
  const EndPoint peer = pair.connecting->GetPeer();
  // The accepted socket never went through BeginConnect, yet it already has a connection and must
  // refuse in the same way.
  for (const std::shared_ptr<TcpSocket>& socket : {pair.connecting, pair.accepted}) {
    const int descriptor = socket->GetHandle();
    const Error error = Connect(socket, peer);
    EXPECT_EQ(error.GetCode(), 0x9800DCU) << Text(error);
    EXPECT_EQ(Message(error), "Connect on existent socket.");
    // The connection it has is untouched.
    EXPECT_EQ(socket->GetHandle(), descriptor);
    EXPECT_TRUE(socket->IsOpen());
  }
}

TEST(TcpConnectTimeoutTest, AConnectNobodyAnswersTimesOutAtTheDefaultDeadline) {
  const std::chrono::milliseconds timeout(300);
  NetworkEnvironment environment(timeout);
  // A listener that never accepts, its queue filled: the kernel drops further handshakes, so
  // the next connect stays in progress.
  RawSocket listening;
  const EndPoint endpoint = listening.BindLoopback();
  ASSERT_EQ(::listen(listening.Get(), 0), 0);
  // RawSocket can be neither copied nor moved, so the vector holds pointers.
  std::vector<std::unique_ptr<RawSocket>> queued;
  // Linux calls the queue full only once its length exceeds the limit, so the loop also runs when
  // both are equal. With a limit of 0, 0 <= 0 lets one connection in, then 1 <= 0 ends the loop.
  while (GetAcceptQueue(listening.Get()).queued <= GetAcceptQueue(listening.Get()).limit) {
    ASSERT_LT(queued.size(), 8U) << "the accept queue never fills";
    queued.push_back(std::make_unique<RawSocket>());
    ASSERT_TRUE(ConnectAndWait(*queued.back(), endpoint)) << std::strerror(errno);
  }

  auto socket = std::make_shared<TcpSocket>(nullptr);
  const Clock::time_point start = Clock::now();
  const Error error = Connect(socket, endpoint);
  const Clock::duration waited = Clock::now() - start;
  EXPECT_EQ(error.GetCode(), 0x980192U) << Text(error);
  // Only a lower bound is checked, since a busy machine may deliver the completion later.
  EXPECT_GE(waited, timeout);
  // The descriptor is kept: the socket may not connect again.
  EXPECT_NE(socket->GetHandle(), -1);
}

TEST(TcpNoDelayTest, EachSideFollowsItsOwnFlag) {
  NetworkEnvironment environment(std::chrono::seconds(30));

  struct Row {
    bool incoming;
    bool outgoing;
  };

  // The two mixed rows are the ones that would show the flags being swapped or shared.
  const Row rows[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "incoming " << row.incoming << ", outgoing " << row.outgoing);
    // The flags are static, so they must be set before the pair's sockets are made.
    TcpSocket::SetIncomingNoDelay(row.incoming);
    TcpSocket::SetOutgoingNoDelay(row.outgoing);
    TcpPair pair = MakeConnectedPair();
    ASSERT_TRUE(pair.accepted && pair.connecting);
    int value = -1;
    socklen_t length = sizeof(value);
    ASSERT_EQ(::getsockopt(pair.accepted->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &length),
              0);
    EXPECT_EQ(value != 0, row.incoming);
    ASSERT_EQ(::getsockopt(pair.connecting->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &length),
              0);
    EXPECT_EQ(value != 0, row.outgoing);
  }
  // The last row leaves both flags off, and later tests in the same process would inherit that.
  TcpSocket::SetIncomingNoDelay(true);
  TcpSocket::SetOutgoingNoDelay(true);
}

}  // namespace
}  // namespace Kestrova::Network
