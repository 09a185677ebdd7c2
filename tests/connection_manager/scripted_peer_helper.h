#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connection_manager/connection_manager_interfaces.h"
#include "network/end_point.h"

namespace Kestrova::Testing {

// A peer scripted by the test over plain blocking loopback sockets: it accepts, reads exact
// byte counts and writes what it is told, each wait bounded by kEventTimeout.
class ScriptedPeer {
 public:
  // Listens on 127.0.0.1 with a port the system chooses.
  ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer();

  const Network::EndPoint& GetEndPoint() const { return endpoint_; }

  // The next accepted connection's descriptor, or -1 when none came in time.
  int Accept();
  // Whether a connection is waiting to be accepted now, without waiting.
  bool HasPendingConnection();
  // Exactly `size` bytes from `connection`; fewer when it closed or nothing came in time.
  static std::string Read(int connection, std::size_t size);
  static void Write(int connection, const std::string& bytes);
  // Whether the other side closed `connection` (a read sees its end) in time; bytes that
  // arrive first are skipped.
  static bool WaitForClose(int connection);
  static void Close(int connection);

 private:
  int listener_ = -1;
  Network::EndPoint endpoint_;
};

// A connector over real TCP sockets without a manager: each Connect makes a socket with no
// guard and connects it.
class TcpConnector : public ConnectorInterface {
 public:
  std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& endpoint,
                                                ConnectCallback callback) override;
};

}  // namespace Kestrova::Testing
