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
  // throws "System call failed with error: %1%." under its own code: 0x9800E3, 0x9800DA,
  // 0x9800DC (an address in use among others), 0x9800DB.
  void Listen(const EndPoint& endpoint) const;

  int GetHandle() const noexcept { return descriptor_; }

 private:
  int descriptor_;
};

// One listening TCP endpoint of the server, handing out one accepted connection per
// StartAcception: each call arms exactly one accept, and the owner arms the next one from the
// callback of the previous. Accepted sockets are counted in the statistics flow "TCP_Inbound"
// while they live.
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
  // EAFNOSUPPORT, and nothing is opened.
  void Listen(const EndPoint& endpoint);

  // Arms one accept. `callback` is called exactly once, posted to the pool, with the new
  // socket and the accept's result; the socket is passed whatever the result (a failed accept
  // gives a socket without a descriptor), and the listener never re-arms by itself. The socket
  // takes over `guard`. Without a listening socket (idle or stopped) the callback gets an empty
  // stream and 0x9801FE "Impossible to accept, object is destroyed.". A second accept while
  // one is pending gets 0x9800FA from the multiplexer.
  void StartAcception(const AcceptCallback& callback, std::shared_ptr<FinalizedJobGuard>&& guard);

  // Completes a pending accept with 0x980009 "Stop listen." and closes the socket once that
  // accept has let it go (an attempt may be running on a unit thread; the descriptor must not
  // be closed, and its number reused, under it). Calling it again, or before Listen, does
  // nothing.
  void Stop();

  // The address the socket is bound to (getsockname), so that a listener on port 0 can be
  // reached; an empty endpoint when there is no socket. Throws 0x9800E3 when the call fails.
  EndPoint GetLocalEndPointForTest();

 private:
  // Cancels the pending accept and lets the socket go; the accept's completion holds it until
  // it has run.
  void Release() KESTROVA_REQUIRES(mutex_);

  Mutex mutex_;
  // Shared with the completion of the pending accept.
  std::shared_ptr<ListenerImpl> impl_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace Kestrova::Network
