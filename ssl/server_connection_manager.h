#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "common/exception.h"
#include "common/heap_release.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "connection_manager/connection_manager.h"
#include "network/async_stream.h"
#include "network/end_point.h"
#include "statistics/flow.h"

namespace Kestrova::Xml {
class Section;
}  // namespace Kestrova::Xml

namespace Kestrova::Ssl {

// The RPC connection manager of the process, speaking TLS: every accepted connection is
// handed to the RPC server only after its TLS handshake and the check of the client's
// certificate passed (the context of the server certificate manager); every outgoing
// connection is TLS over the client certificate manager's context when that manager is
// enabled, plain TCP otherwise. The live TLS sockets of each direction are counted in
// "TLS_Incoming" and "TLS_Outgoing".
//
// Configuration (the program's section): "InternetInterfaces" with one "host:port" per "Item"
// and "InternetInterface", listened on in that order; the flags "DisableIncomingTCPNoDelay"
// and "DisableOutgoingTCPNoDelay"; "KeepConnectionTime" (required, at least 100 ms) and
// "RequestTimeout" (required, above 0 and at most 1000 s, the process default stream
// timeout).
//
// Start listens, StartServing accepts, Stop stops serving and returns once every request and
// socket is gone; all on the main thread, after the certificate managers started and before
// they stop. SIGHUP
// changes nothing here. Sockets still in their handshake are kept (weakly) apart from the
// served connections and shut by Stop too, so a client that never finishes its handshake
// cannot hold the stop up for its time-out.
class ServerConnectionManager : public ConnectionManagerImpl,
                                public Module<ServerConnectionManager> {
 public:
  ServerConnectionManager();
  ServerConnectionManager(const ServerConnectionManager&) = delete;
  ServerConnectionManager& operator=(const ServerConnectionManager&) = delete;
  ~ServerConnectionManager() override;

  // Reads the keys above and applies them: the TCP_NODELAY switches, the default stream
  // timeout and the keep-connection time. Throws 0x98001B for a missing duration, 0x9801FF
  // naming the element for a value out of bounds, an empty endpoint text or a host that does
  // not resolve; endpoints read before the failure stay in the listen list. Main thread.
  void LoadConfiguration(const Xml::Section& section) override;

  // Binds and listens on every configured endpoint (a taken port fails the start here), but
  // accepts nothing until StartServing: clients that connect meanwhile wait in the kernel's
  // backlog instead of meeting a server without its TLS context or its request types.
  void Start();

  // Accepts from now on. Called by the module that registers the request types, once they are
  // registered: first waits for the server certificate manager's first reload pass (when that
  // module exists and runs), and throws 0x9800C8 "No TLS context to serve clients with." when
  // the pass left no context, so that a server that could serve nobody does not start. Main
  // thread, after Start; later calls do nothing more.
  void StartServing();
  // ConnectionManagerImpl::Stop, once after a Start.
  void Stop();

  // Runs the server-side TLS handshake on every accepted stream and hands the result on to
  // the RPC server; failures (the accept's, a socket that cannot be made, the handshake's)
  // reach it with the error. Once Stop has begun, an accepted stream is shut at once.
  void OnIncomingConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                            const Error& error) override;

  // The outgoing TCP stream; `callback` gets the stream to use (TLS when the client
  // certificate manager is enabled) once it is connected, or the error.
  std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& endpoint,
                                                ConnectCallback callback) override;

  // The end of an outgoing TCP connect: the TLS handshake when enabled, then `callback`.
  void OnConnectedClient(const ConnectCallback& callback,
                         const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);

  // The endpoints read from the configuration, in listening order.
  const std::vector<Network::EndPoint>& GetListenListForTest() const { return listen_list_; }

 private:
  using HandshakeSet = std::set<std::weak_ptr<Network::AsyncStream>,
                                std::owner_less<std::weak_ptr<Network::AsyncStream>>>;

  // Shuts every socket still in its handshake; those accepted later are shut at once.
  void ShutHandshakes();

  const std::shared_ptr<StatisticLib::Flow> incoming_flow_;
  const std::shared_ptr<StatisticLib::Flow> outgoing_flow_;
  bool started_ = false;

  Mutex handshake_mutex_;
  // The accepted sockets whose handshake has not ended; an entry goes when it ends.
  HandshakeSet handshakes_ KESTROVA_GUARDED_BY(handshake_mutex_);
  bool handshakes_closed_ KESTROVA_GUARDED_BY(handshake_mutex_) = false;
  uint64_t handshake_sweep_ KESTROVA_GUARDED_BY(handshake_mutex_) = 0;
  // Gives the heap back its free pages once a burst of concurrent handshakes has ended.
  const std::shared_ptr<BurstHeapRelease> handshake_memory_;
};

}  // namespace Kestrova::Ssl
