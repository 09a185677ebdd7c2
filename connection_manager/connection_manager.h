#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/exception.h"
#include "common/mutex.h"
#include "common/spinlock.h"
#include "common/thread_annotations.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/long_request_handler.h"
#include "connection_manager/request.h"
#include "logging_lib/logging_class.h"
#include "network/async_stream.h"
#include "network/end_point.h"
#include "network/listener.h"
#include "network/tcp_socket.h"
#include "statistics/flow.h"

namespace Kestrova {

// The server side of the RPC layer, and the process's client connection manager as well.
//
// It listens on the endpoints of its listen list, takes every accepted stream, reads the
// 8-byte request type id that opens each request (deadline: now + the keep-connection time)
// and hands the stream to the acceptor registered for that id. A short request's acceptor
// calls ExecuteServerRequest, whose response dispatcher reads the rest of the request and
// arms the next id read through ServeStream, so a connection's requests are pipelined: at
// most kRequestLimit of them execute at once, and their responses leave in completion order.
//
// A connection ends when its id read fails, when it stays idle (no request in flight) for
// the keep-connection time, when an id has no acceptor or its acceptor throws, or at Stop.
// Its peer's end (close, reset or half-close) is watched from the accept on, beside whatever
// runs: it ends the connection at once, whether a dispatcher, a long request or nothing holds
// the connection then. Every dispatcher and long request of the connection shares its end
// (ServedConnection::ended), and the requests they run see it (BasicRequest::IsConnectionClosed,
// LongRequestHandler::IsConnectionClosed), so nothing the client sent before its end is started
// after it and what runs stops at its next step.
//
// Lifecycle, on the main thread: construction; the deriving module fills the listen list and
// the keep-connection time; Listen (or ListenWithoutAccepting, AddAcceptor for every request
// type, then AcceptConnections); Stop; destruction.
// Everything else runs on thread-pool workers. The acceptor mutex, the connection mutex and
// the listener slots' spinlocks are never held together, and no acceptor or completion runs
// under any of them.
class ConnectionManagerImpl : public ClientConnectionManagerImpl,
                              private AcceptorInterface,
                              public LoggingLib::LoggingClass {
 public:
  // Called with the connection's stream and a weak pointer to its current response
  // dispatcher (empty for a new connection and after a long request). A short request's
  // acceptor makes the request and passes both on, unchanged, to ExecuteServerRequest. An
  // Error it throws ends the connection.
  using Acceptor = std::function<void(const std::shared_ptr<Network::AsyncStream>& stream,
                                      const std::weak_ptr<Dispatcher>& dispatcher)>;

  // Short requests of one connection that may execute at once.
  static constexpr uint64_t kRequestLimit = 1000;

  // Makes the flow "IncomingConnections"; listens on nothing yet.
  ConnectionManagerImpl();
  ConnectionManagerImpl(const ConnectionManagerImpl&) = delete;
  ConnectionManagerImpl& operator=(const ConnectionManagerImpl&) = delete;
  // Stop must have returned, when Listen was called.
  ~ConnectionManagerImpl() override;

  // Registers `acceptor` for requests of type `request_id`. An id registered before keeps
  // its first acceptor; the new one is dropped silently. Any thread.
  void AddAcceptor(uint64_t request_id, const Acceptor& acceptor);

  // Makes this manager the process's current one and listens on every endpoint of the listen
  // list, in order, accepting on each at once. When an endpoint cannot be listened on, the
  // listeners made before are stopped, this manager stops being current, and the error is
  // thrown. Main thread, once.
  void Listen();

  // Listen, but accepting nothing yet: a client that connects waits in the kernel's backlog
  // (128 places) until AcceptConnections, so that a server whose acceptors or TLS context are
  // not in place yet drops nobody. Main thread, once, instead of Listen.
  void ListenWithoutAccepting();

  // Starts accepting on every listener that ListenWithoutAccepting made; later calls, and calls
  // after Stop, do nothing. Main thread.
  void AcceptConnections();

  // Executes a request an acceptor made, on the connection's response dispatcher (a new one
  // when `dispatcher` has expired or is empty). `completion` is called exactly once, posted,
  // with the request's outcome; an empty one logs it (OnRequestCompleted). After Stop began
  // the completion gets 0x980009 "Connection manager stopped.".
  void ExecuteServerRequest(const std::shared_ptr<Network::AsyncStream>& stream,
                            const std::weak_ptr<Dispatcher>& dispatcher,
                            std::shared_ptr<BasicRequest>&& request, Completion&& completion);

  // Hands the connection to a long request: takes a guard of the request tracker (throwing
  // 0x980009 "Connection manager stopped." after Stop began, and 0x980009 "Connection manager
  // finished job." once the connections have been shut) and starts `handler` on this
  // thread with it and with a release function that arms the next id read on `stream`. The
  // next short request on the connection then gets a new response dispatcher.
  void StartLongRequest(const std::shared_ptr<Network::AsyncStream>& stream,
                        const std::shared_ptr<LongRequestHandler>& handler);

  // Registers the long request type `Handler` under Handler::kRequestId (as AddAcceptor). Its
  // acceptor makes the handler with `Handler::Create(args..., stream)` (a std::shared_ptr to a
  // LongRequestHandler; `args` are copies of the ones given here, such as the function the
  // handler calls once its parameters have arrived) and calls StartLongRequest. While short
  // requests of the connection are still in flight (their response dispatcher is alive) the
  // whole step waits until the last of their responses has been written, so the long
  // request's bytes never meet theirs on the connection; no read is pending meanwhile.
  template <class Handler, class... Args>
  void AddLongRequestAcceptor(Args... args) {
    constexpr uint64_t kRequestId = Handler::kRequestId;
    AddAcceptor(kRequestId, [this, args...](const std::shared_ptr<Network::AsyncStream>& stream,
                                            const std::weak_ptr<Dispatcher>& dispatcher) {
      AcceptLongRequest(kRequestId, dispatcher, [this, stream, args...] {
        StartLongRequest(stream, Handler::Create(args..., stream));
      });
    });
  }

  // Shuts every open connection down with 0x980009 "Connection manager finished job."; a
  // connection served afterwards is shut at once. Stop does it too; a module that stops
  // before this manager calls it to end what clients would hold up. Any thread.
  void CloseConnections();
  // Stops listening, shuts every open connection down with 0x980009 "Connection manager
  // finished job.", then stops the client side: returns only when every request, every
  // long-request handler and every socket of this manager is gone (without a time bound; a
  // Warning every 10 s tells how many requests it still waits for).
  // Main thread, once, not while the thread holds a guard of this manager.
  void Stop();

  // The process-wide idle limit of outbound connections in nanoseconds, 0 until set. Set at
  // configuration time; read by any thread.
  static void SetKeepConnectionTime(int64_t nanoseconds) noexcept;
  static int64_t GetKeepConnectionTime() noexcept;

  // A TCP socket counted in the flow "TCP_Outbound" while it lives.
  std::shared_ptr<Network::TcpSocket> CreateOutboundSocket() override;

  // Logs the outcome of a request sent or served without a completion of its own.
  void OnRequestCompleted(const Error& error) const override;

 protected:
  // Logs at Warning "Connection manager stop waits for %1% requests." (the guard's holders).
  void OnStopStillWaiting(uint64_t holders) const override;

 public:
  // Where every accept (or, in a deriving module, every set-up after it) ends: a success is
  // logged and served; a failure other than 0x980009 is logged; the stream is dropped.
  virtual void OnIncomingConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                                    const Error& error);

  // Arms the read of the next request type id on `stream` and registers the stream for Stop.
  // `dispatcher` names the response dispatcher that serves the connection (empty when there
  // is none). After Stop's pass over the connections the stream is shut down at once instead,
  // so that a connection accepted during the stop cannot hold the stop up.
  void ServeStream(const std::shared_ptr<Network::AsyncStream>& stream,
                   std::weak_ptr<Dispatcher> dispatcher) override;

  // The addresses the listeners are bound to, in listen-list order (port 0 in the list
  // becomes the port the system chose). Main thread, after Listen.
  std::vector<Network::EndPoint> GetLocalEndPointsForTest();

 protected:
  // Filled by the deriving module before Listen.
  std::vector<Network::EndPoint> listen_list_;
  // Nanoseconds a connection may wait for its next request id while none of its requests is
  // in flight.
  int64_t keep_connection_time_ = 0;

 private:
  using ListenerSlot = Locked<std::shared_ptr<Network::Listener>, Spin>;
  using IdBuffer = std::array<unsigned char, sizeof(uint64_t)>;

  // What the manager keeps of a served connection.
  struct ServedConnection {
    // The dispatcher that serves its short requests now (empty between them and during a long
    // request), as ServeStream last saw it.
    std::weak_ptr<Dispatcher> serving;
    // The connection's end, made at accept and shared by every response dispatcher, request,
    // long request and walk of the connection, which look at it between their steps. The
    // end belongs to the connection, not to whichever of them runs when it comes: set once,
    // by the watch on the peer's end or by a dispatcher that shuts the connection, and never
    // cleared; no read of the connection is armed after it.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    // Why the watch saw it end; code 0 when something else ended it.
    Error end_error;
  };

  // Each served connection, ordered by the control block, so an expired entry keeps its place
  // until it is swept.
  using ConnectionSet = std::map<std::weak_ptr<Network::AsyncStream>, ServedConnection,
                                 std::owner_less<std::weak_ptr<Network::AsyncStream>>>;

  // Arms one accept on the slot's listener; an empty slot ends that listener's loop.
  void StartAccepting(const std::shared_ptr<ListenerSlot>& slot);
  void OnAccepted(const std::shared_ptr<ListenerSlot>& slot,
                  const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);
  // Watches the accepted connection for its peer's end, for as long as it lives.
  void WatchPeerEnd(const std::shared_ptr<Network::AsyncStream>& stream);
  // The peer of `connection` has ended it (or the stream was shut with `error`): the
  // connection's end is set, the requests it left are cancelled through the dispatcher serving
  // them, and the stream is shut, which ends a long request's exchange or stream too.
  void OnPeerEnd(const std::weak_ptr<Network::AsyncStream>& connection, const Error& error);
  // The end shared by everything that works for `stream`, made when the connection has none
  // yet. After the connections were shut, a fresh end that is never noted.
  std::shared_ptr<std::atomic<bool>> ConnectionEndOf(
      const std::shared_ptr<Network::AsyncStream>& stream);
  // Starts the 8-byte id read with deadline now + the keep-connection time.
  void ReadRequestId(const std::shared_ptr<Network::AsyncStream>& stream,
                     const std::weak_ptr<Dispatcher>& dispatcher,
                     const std::shared_ptr<std::atomic<bool>>& ended);
  void OnIncomingRequest(const std::shared_ptr<IdBuffer>& id_buffer,
                         const std::shared_ptr<Network::AsyncStream>& stream,
                         const std::weak_ptr<Dispatcher>& dispatcher,
                         const std::shared_ptr<std::atomic<bool>>& ended, const Error& error);
  // Looks the acceptor up and calls it outside the mutex; throws 0x980004 for an unknown id.
  void CallAcceptor(uint64_t request_id, const std::shared_ptr<Network::AsyncStream>& stream,
                    const std::weak_ptr<Dispatcher>& dispatcher);
  // Runs `create` now, or, while `dispatcher` is alive, once it is gone. A deferred `create`
  // holds a request guard until it has run and logs its own Error as OnIncomingRequest does.
  void AcceptLongRequest(uint64_t request_id, const std::weak_ptr<Dispatcher>& dispatcher,
                         std::function<void()>&& create);
  // Takes every listener out of its slot and stops it.
  void StopListeners();

  // Main thread only (Listen, Stop); each slot's own lock guards its listener pointer.
  std::vector<std::shared_ptr<ListenerSlot>> listener_slots_;
  // Main thread only: a second accept armed on one listener would be refused, and its error
  // would arm it again, for ever.
  bool accepting_ = false;

  Mutex acceptor_mutex_;
  std::map<uint64_t, Acceptor> acceptors_ KESTROVA_GUARDED_BY(acceptor_mutex_);

  Mutex connection_mutex_;
  ConnectionSet connections_ KESTROVA_GUARDED_BY(connection_mutex_);
  // Set by Stop's pass over the connections; streams served afterwards are shut at once.
  // Written under the connection mutex; also read without it, to refuse early.
  std::atomic<bool> connections_closed_{false};

  const std::shared_ptr<StatisticLib::Flow> incoming_connections_;
};

}  // namespace Kestrova
