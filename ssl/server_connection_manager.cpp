#include "ssl/server_connection_manager.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include <openssl/ssl.h>

#include "common/xmlloader.h"
#include "network/tcp_socket.h"
#include "ssl/certificates_manager.h"
#include "ssl/socket_ssl.h"
#include "statistics/flow_names.h"

namespace Kestrova::Ssl {

namespace {

using TlsSocket = StatisticLib::CountedT<Socket>;

constexpr std::chrono::milliseconds kMinKeepConnectionTime{100};
constexpr std::chrono::seconds kMaxRequestTimeout{1000};

// The set of sockets in their handshake is swept of expired entries every this many
// accepts: an entry left by a handshake that ended before it was registered goes then.
constexpr uint64_t kHandshakeSweepPeriod = 256;

// The heap's free pages go back to the system when a burst of at least this many handshakes
// side by side has ended. Each handshake holds tens of KiB (the library's record and message
// buffers, the chain's verification) while an idle connection keeps a fraction of that; below
// this many the freed blocks are simply reused by the next handshakes.
constexpr uint64_t kHandshakeBurstForRelease = 32;

// The endpoint of `text`, appended to `list`. An empty text or a host that does not resolve
// would leave an endpoint with no address, on which listening is undefined, and a port above
// 65535 would be stored modulo 2^16, listening where nobody configured: refused here, naming
// `element`, so the start-up fails with a clear error.
void AppendEndPoint(std::vector<Network::EndPoint>& list, const std::string& text,
                    const std::string& element) {
  constexpr uint32_t kMaxPort = 65535;
  Network::EndPoint endpoint(text);
  if (text.empty() || endpoint.GetLength() == 0 || Network::SplitPort(text) > kMaxPort) {
    Xml::detail::ThrowCheckFailed(element);
  }
  list.push_back(endpoint);
}

// Sends the acknowledgement of what the client sent last now rather than after the delayed-ACK
// timer. A TLS 1.3 handshake ends with the client's flight, which the server answers with
// nothing (no session tickets), so the kernel holds that acknowledgement back for up to 40 ms;
// a client that keeps Nagle's algorithm on may not send its first request until it comes. The
// mode lasts only until the next exchange, and a failure changes nothing but the timing.
void AcknowledgeAtOnce(Network::AsyncStream& stream) {
  const int on = 1;
  ::setsockopt(stream.GetHandle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

// The context of `manager`, empty when the module does not exist.
template <class Manager>
std::shared_ptr<SSL_CTX> ContextOf() {
  Manager* const manager = Manager::instance.load();
  return manager != nullptr ? manager->GetContext() : nullptr;
}

}  // namespace

ServerConnectionManager::ServerConnectionManager()
    : incoming_flow_(StatisticLib::MakeFlow(StatisticLib::FlowNames::kTlsIncoming)),
      outgoing_flow_(StatisticLib::MakeFlow(StatisticLib::FlowNames::kTlsOutgoing)),
      handshake_memory_(std::make_shared<BurstHeapRelease>(kHandshakeBurstForRelease)) {}

ServerConnectionManager::~ServerConnectionManager() = default;

void ServerConnectionManager::LoadConfiguration(const Xml::Section& section) {
  constexpr char kInterfaces[] = "InternetInterfaces";
  constexpr char kInterface[] = "InternetInterface";
  if (const std::shared_ptr<Xml::Section> interfaces = section.FindChild(kInterfaces)) {
    // Each item's first word only: the item's text may carry more after the endpoint.
    interfaces->ForEachChild([this, &kInterfaces](const Xml::Section& item) {
      if (item.GetName() != "Item") {
        return;
      }
      std::string word;
      std::istringstream(item.GetText()) >> word;
      AppendEndPoint(listen_list_, word, kInterfaces);
    });
  }
  if (const std::shared_ptr<Xml::Section> interface = section.FindChild(kInterface)) {
    AppendEndPoint(listen_list_, interface->GetText(), kInterface);
  }
  const bool incoming_no_delay = !Xml::HasFlag(section, "DisableIncomingTCPNoDelay");
  const bool outgoing_no_delay = !Xml::HasFlag(section, "DisableOutgoingTCPNoDelay");

  std::chrono::nanoseconds keep_connection_time{0};
  Xml::LoadRequired(section, Xml::TagLoader<std::chrono::nanoseconds>{
                                 "KeepConnectionTime",
                                 {keep_connection_time, Xml::MinChecker<std::chrono::milliseconds>(
                                                            kMinKeepConnectionTime)}});
  keep_connection_time_ = keep_connection_time.count();
  // Not above 0 either: a default timeout of 0 would end every waiting operation at once, and
  // a negative one would read as a deadline that never comes.
  std::chrono::nanoseconds request_timeout{0};
  Xml::LoadRequired(
      section, Xml::TagLoader<std::chrono::nanoseconds>{
                   "RequestTimeout", {request_timeout, [](const std::chrono::nanoseconds& value) {
                                        return value > std::chrono::nanoseconds(0) &&
                                               value <= kMaxRequestTimeout;
                                      }}});

  Network::TcpSocket::SetIncomingNoDelay(incoming_no_delay);
  Network::TcpSocket::SetOutgoingNoDelay(outgoing_no_delay);
  Network::AsyncStream::SetDefaultTimeout(static_cast<uint64_t>(request_timeout.count()));
  ConnectionManagerImpl::SetKeepConnectionTime(keep_connection_time_);
}

void ServerConnectionManager::Start() {
  ListenWithoutAccepting();
  started_ = true;
}

void ServerConnectionManager::StartServing() {
  if (ServerCertificatesManager* const certificates = ServerCertificatesManager::instance.load()) {
    // The reload thread builds the first context after the module's start has returned; a
    // client accepted before it would be refused in its handshake.
    certificates->WaitForFirstPass();
    if (!certificates->GetContext()) {
      KESTROVA_THROW(0x9800C8, "No TLS context to serve clients with.");
    }
  }
  AcceptConnections();
}

void ServerConnectionManager::Stop() {
  if (!started_) {
    return;
  }
  started_ = false;
  ShutHandshakes();
  ConnectionManagerImpl::Stop();
}

void ServerConnectionManager::ShutHandshakes() {
  HandshakeSet pending;
  {
    const ScopedLock<Mutex> lock(&handshake_mutex_);
    handshakes_closed_ = true;
    pending.swap(handshakes_);
  }
  // Outside the lock: a shut handshake's completion takes it to leave the set.
  const Error finished = KESTROVA_ERROR(0x980009, "Connection manager finished job.");
  for (const std::weak_ptr<Network::AsyncStream>& entry : pending) {
    if (const std::shared_ptr<Network::AsyncStream> socket = entry.lock()) {
      socket->Shutdown(finished);
    }
  }
}

void ServerConnectionManager::OnIncomingConnection(
    const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
  if (error) {
    ConnectionManagerImpl::OnIncomingConnection(stream, error);
    return;
  }
  const Error raised = InvokeCatchingError([this, &stream] {
    auto socket = std::make_shared<TlsSocket>(incoming_flow_, 1, stream,
                                              ContextOf<ServerCertificatesManager>());
    const std::weak_ptr<Network::AsyncStream> weak = socket;
    // The completion holds the socket until the handshake has ended; the RPC server sees
    // the TLS stream only once the client's certificate has passed. It also counts the
    // handshake for the heap's release until it has run (or is dropped unrun).
    socket->Accept([this, socket, weak, counted = BurstHeapRelease::Track(handshake_memory_)](
                       const Error& result) mutable {
      if (!result) {
        AcknowledgeAtOnce(*socket);
      }
      {
        const ScopedLock<Mutex> lock(&handshake_mutex_);
        handshakes_.erase(weak);
      }
      ConnectionManagerImpl::OnIncomingConnection(socket, result);
      // Once the served connection's own objects are made: the release then finds free
      // only what the handshakes left.
      counted.reset();
    });
    // Registered only once the handshake's first step is under way, so that a stop's shut
    // always finds something to cancel; a completion that ran before this leaves an entry
    // for a socket that is served, which the next sweep or the stop drops.
    bool closed = false;
    {
      const ScopedLock<Mutex> lock(&handshake_mutex_);
      closed = handshakes_closed_;
      if (!closed) {
        if (++handshake_sweep_ >= kHandshakeSweepPeriod) {
          std::erase_if(handshakes_, [](const std::weak_ptr<Network::AsyncStream>& entry) {
            return entry.expired();
          });
          handshake_sweep_ = 0;
        }
        handshakes_.insert(weak);
      }
    }
    if (closed) {
      socket->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
    }
  });
  if (raised) {
    ConnectionManagerImpl::OnIncomingConnection(nullptr, raised);
  }
}

std::shared_ptr<Network::AsyncStream> ServerConnectionManager::Connect(
    const Network::EndPoint& endpoint, ConnectCallback callback) {
  return ClientConnectionManagerImpl::Connect(
      endpoint, [this, callback = std::move(callback)](
                    const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
        OnConnectedClient(callback, stream, error);
      });
}

void ServerConnectionManager::OnConnectedClient(const ConnectCallback& callback,
                                                const std::shared_ptr<Network::AsyncStream>& stream,
                                                const Error& error) {
  UniversalCertificatesManager* const client_certificates =
      UniversalCertificatesManager::instance.load();
  if (error || client_certificates == nullptr || !client_certificates->IsEnabled()) {
    // Without client certificate settings outgoing connections are plain TCP.
    callback(stream, error);
    return;
  }
  const Error raised = InvokeCatchingError([this, &callback, &stream, client_certificates] {
    auto socket =
        std::make_shared<TlsSocket>(outgoing_flow_, 1, stream, client_certificates->GetContext());
    socket->Connect([callback, socket](const Error& result) { callback(socket, result); });
  });
  if (raised) {
    callback(nullptr, raised);
  }
}

}  // namespace Kestrova::Ssl
