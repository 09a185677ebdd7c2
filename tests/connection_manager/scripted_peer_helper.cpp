/*
 * Plays the remote end of a connection over blocking IPv4 loopback sockets, so that a test decides
 * what its client receives and when. Accept and the reads poll before they block, so a silent
 * client gives -1, a short string or false instead of a hang. Descriptors from Accept belong to
 * the test, which hands them back to the static calls and to Close; the destructor closes just the
 * listener. The connector at the end works from the client's side and opens a real TCP socket.
 */
#include "connection_manager/scripted_peer_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"
#include "network/tcp_socket.h"

namespace Kestrova::Testing {
namespace {

constexpr int kWaitMilliseconds =
    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kEventTimeout).count());

// Whether `descriptor` becomes readable within the event timeout (or `milliseconds`).
bool WaitReadable(int descriptor, int milliseconds = kWaitMilliseconds) {
  pollfd entry{descriptor, POLLIN, 0};
  // poll also returns 1 for a hangup or an error, so a closed connection counts as readable and
  // the recv that follows reports it. A timeout (0) and a failed poll (-1) both give false.
  return ::poll(&entry, 1, milliseconds) == 1;
}

}  // namespace

ScriptedPeer::ScriptedPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(listener_, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(listener_, 16), 0);
  socklen_t length = sizeof(address);
  // Port 0 made the system choose at bind, so the real port has to be read back before the
  // endpoint is built.
  EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
  endpoint_ = Network::EndPoint("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
}

ScriptedPeer::~ScriptedPeer() {
  ::close(listener_);
}

int ScriptedPeer::Accept() {
  if (!WaitReadable(listener_)) {
    return -1;
  }
  return ::accept(listener_, nullptr, nullptr);
}

bool ScriptedPeer::HasPendingConnection() {
  // A timeout of 0 returns at once, and polling leaves the connection queued for Accept.
  return WaitReadable(listener_, 0);
}

std::string ScriptedPeer::Read(int connection, std::size_t size) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < size) {
    if (!WaitReadable(connection)) {
      break;
    }
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // Read: for 5000 bytes, at most 4096 first and then the rest.
    const std::size_t want = std::min(sizeof(buffer), size - bytes.size());
    const ssize_t got = ::recv(connection, buffer, want, 0);
    if (got <= 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

void ScriptedPeer::Write(int connection, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process. A send may take only part of the bytes, hence the loop.
    const ssize_t done = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(done, 0);
    sent += static_cast<std::size_t>(done);
  }
}

bool ScriptedPeer::WaitForClose(int connection) {
  char buffer[256];
  while (WaitReadable(connection)) {
    const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
    // Both an orderly end (0) and an error such as a reset (-1) count as closed.
    if (got <= 0) {
      return true;
    }
  }
  return false;
}

void ScriptedPeer::Close(int connection) {
  if (connection >= 0) {
    ::close(connection);
  }
}

std::shared_ptr<Network::AsyncStream> TcpConnector::Connect(const Network::EndPoint& endpoint,
                                                            ConnectCallback callback) {
  auto socket = std::make_shared<Network::TcpSocket>(nullptr);
  // The lambda's own pointer keeps the socket alive while the connect is pending, even if the
  // caller drops the returned one.
  socket->BeginConnect(endpoint, [callback = std::move(callback), socket](const Error& error) {
    callback(socket, error);
  });
  return socket;
}

}  // namespace Kestrova::Testing
