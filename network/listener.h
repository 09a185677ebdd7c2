#pragma once

#include <functional>
#include <memory>

#include "common/exception.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "network/async_stream.h"
#include "network/end_point.h"
#include "network/job.h"

namespace Kestrova::Network {

// One listening socket: opened by the constructor, closed by the destructor.
class ListenerImpl {
 public:
  // socket(family, SOCK_STREAM, 0); throws 0x9800DD "Socket create failed: {%1%}".
  explicit ListenerImpl(int family);
  ListenerImpl(const ListenerImpl&) = delete;
  ListenerImpl& operator=(const ListenerImpl&) = delete;
  // A failing close is reported on the error sink (0x9800E5), never thrown.
  ~ListenerImpl();

  // SO_REUSEADDR, non-blocking, bind to `endpoint`, listen with a backlog of 128. Each step
  // throws "Can't listen on %1%: %2% failed with error: %3%." (the endpoint, the call, the
  // system's error) under its own code: 0x9800E3 setsockopt, 0x9800DA fcntl, 0x9800DC bind (an
  // address in use among others), 0x9800DB listen.
  void Listen(const EndPoint& endpoint) const;

  int GetHandle() const noexcept { return descriptor_; }

 private:
  int descriptor_;
};

// The accept side of one listening socket (listener.cpp).
class AcceptQueue;

// One listening TCP endpoint of the server, handing out one accepted connection per
// StartAcception; the owner asks for the next one from the callback of the previous.
// Accepted sockets are counted in the statistics flow "TCP_Inbound" while they live.
//
// The kernel keeps at most 128 connections waiting (the backlog) and drops what comes beyond.
// So that a burst of clients is taken out of it as fast as it arrives, and not one connection
// per round trip through the pool behind the handshakes running there, the listening socket is
// drained on the multiplexer's unit thread whenever it is readable: up to 1024 connections
// are accepted ahead of the owner's calls, and each call hands out the oldest of
// them, or waits for the next one.
//
// Each listening socket keeps one descriptor in reserve (/dev/null, opened with it). An accept
// that finds the process or the system out of descriptors gives the reserve back and accepts
// again at once, so that one connection still comes in while some tenant holds every other
// descriptor; the reserve is taken again at the next accept that finds a descriptor free.
//
// Made with std::make_shared. Listen, StartAcception and Stop may be called from any thread
// (the main thread at start and stop, pool workers re-arming from callbacks); one mutex
// serialises them, so Stop cannot close the socket while an accept is being armed on it.
// States: idle (no socket) -> listening (after Listen) -> stopped (after Stop, no socket).
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using AcceptCallback =
      std::function<void(const std::shared_ptr<AsyncStream>& stream, const Error& error)>;

  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // As Stop: a pending accept must not outlive the listener waiting on its descriptor.
  ~Listener();

  // Opens a socket of the endpoint's family, binds it to `endpoint` and listens; a socket
  // listened on before is let go as Stop does (its pending accept completes with 0x980009
  // "Stop listen."). Throws the failing step's error: when the socket cannot be
  // made the listener is unchanged; when a later step fails it keeps the new, unbound socket.
  // An empty endpoint (a host that did not resolve) is refused with 0x9800DD around
  // EAFNOSUPPORT, and nothing is opened; a socket that cannot be made for another endpoint gives
  // 0x9800DD "Can't listen on %1%: {%2%}" around the socket's error.
  void Listen(const EndPoint& endpoint);

  // Asks for one accepted connection. `callback` is called exactly once, posted to the pool,
  // with the new socket and the accept's result; the socket is passed whatever the result (a
  // failed accept gives a socket without a descriptor, "Stop listen." the socket that was
  // waiting). The socket takes over `guard`. A failed accept reaches the call that waits for
  // it; one that nobody waited for ends the draining until the next call, which tries again.
  // Without a listening socket (idle or stopped) the callback gets an empty stream and 0x9801FE
  // "Impossible to accept, object is destroyed.". A second call while one waits gets 0x9800FA.
  void StartAcception(const AcceptCallback& callback, std::shared_ptr<FinalizedJobGuard>&& guard);

  // Completes a waiting call with 0x980009 "Stop listen.", closes the connections accepted
  // ahead and not handed out, and closes the listening socket once the unit thread has let it
  // go (an attempt may be running there; the descriptor must not be closed, and its number
  // reused, under it). Calling it again, or before Listen, does nothing.
  void Stop();

  // The address the socket is bound to (getsockname), so that a listener on port 0 can be
  // reached; an empty endpoint when there is no socket. Throws 0x9800E3 when the call fails.
  EndPoint GetLocalEndPointForTest();

 private:
  // Closes the accept queue and lets it go; the queue holds the socket until its pending
  // attempt has ended.
  void Release() KESTROVA_REQUIRES(mutex_);

  Mutex mutex_;
  std::shared_ptr<AcceptQueue> queue_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace Kestrova::Network
