#include "connection_manager/connection_manager.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/completion.h"
#include "common/thread.h"
#include "connection_manager/response_dispatcher.h"
#include "logging_lib/log_context.h"
#include "network/buffers.h"
#include "statistics/flow_names.h"

namespace Kestrova {

namespace {

using LoggingLib::kDebug;
using LoggingLib::kInfo;
using LoggingLib::kMinor;
using LoggingLib::kRaredump;
using LoggingLib::kWarning;

// Accepts refused for lack of resources (descriptors, memory) are retried after this pause
// rather than at once, so a server out of descriptors does not spin on the listener.
constexpr std::chrono::seconds kAcceptRetryDelay{1};

// ServeStream runs once per request: it sweeps expired connections only every this many
// calls, so a request costs one set insertion and no scan.
constexpr uint64_t kSweepPeriod = 256;

// The idle limit of outbound connections; set once at configuration time and read by the
// client side's connections, so no ordering is needed.
std::atomic<int64_t> g_keep_connection_time{0};

}  // namespace

ConnectionManagerImpl::ConnectionManagerImpl()
    : incoming_connections_(StatisticLib::MakeFlow(StatisticLib::FlowNames::kIncomingConnections)) {
  AddContext(std::make_shared<LoggingLib::LogContext>(KESTROVA_TEXT("ConnectionManager"), nullptr));
}

ConnectionManagerImpl::~ConnectionManagerImpl() = default;

void ConnectionManagerImpl::SetKeepConnectionTime(int64_t nanoseconds) noexcept {
  g_keep_connection_time.store(nanoseconds, std::memory_order_relaxed);
}

int64_t ConnectionManagerImpl::GetKeepConnectionTime() noexcept {
  return g_keep_connection_time.load(std::memory_order_relaxed);
}

void ConnectionManagerImpl::AddAcceptor(uint64_t request_id, const Acceptor& acceptor) {
  const ScopedLock<Mutex> lock(&acceptor_mutex_);
  acceptors_.emplace(request_id, acceptor);
}

void ConnectionManagerImpl::Listen() {
  ListenWithoutAccepting();
  AcceptConnections();
}

void ConnectionManagerImpl::AcceptConnections() {
  if (std::exchange(accepting_, true)) {
    return;
  }
  for (const std::shared_ptr<ListenerSlot>& slot : listener_slots_) {
    StartAccepting(slot);
  }
}

void ConnectionManagerImpl::ListenWithoutAccepting() {
  SetCurrent(this);
  try {
    for (const Network::EndPoint& endpoint : listen_list_) {
      auto listener = std::make_shared<Network::Listener>();
      listener->Listen(endpoint);
      auto slot = std::make_shared<ListenerSlot>(std::move(listener));
      listener_slots_.push_back(slot);
      KESTROVA_LOG(*this, kRaredump, "Listen on %1%.", endpoint.ToString());
    }
  } catch (const Error&) {
    // The application never stops a module whose start failed: listeners left running would
    // keep accepting (and re-arming) until the pool itself stops, which then never drains.
    StopListeners();
    ClearCurrent();
    throw;
  }
}

void ConnectionManagerImpl::StopListeners() {
  for (const std::shared_ptr<ListenerSlot>& slot : listener_slots_) {
    // Taken out in one step under the slot's lock, stopped outside it.
    std::shared_ptr<Network::Listener> listener = slot->Exchange(nullptr);
    if (listener) {
      listener->Stop();
    }
  }
}

void ConnectionManagerImpl::StartAccepting(const std::shared_ptr<ListenerSlot>& slot) {
  const std::shared_ptr<Network::Listener> listener = slot->Get();
  if (!listener) {
    return;
  }
  std::shared_ptr<FinalizedJobGuard> guard;
  if (InvokeCatchingError([&] { guard = GetJobGuard(socket_tracker_); }).GetCode() != 0) {
    // Stopped: the stop waits for accepted sockets, so none may be made any more.
    return;
  }
  listener->StartAcception([this, slot](const std::shared_ptr<Network::AsyncStream>& stream,
                                        const Error& error) { OnAccepted(slot, stream, error); },
                           std::move(guard));
}

void ConnectionManagerImpl::OnAccepted(const std::shared_ptr<ListenerSlot>& slot,
                                       const std::shared_ptr<Network::AsyncStream>& stream,
                                       const Error& error) {
  switch (error.GetCode()) {
    case 0x9800D9: {
      // The pause holds a socket guard, so a stop waits for it instead of leaving a task
      // that would reach a destroyed manager.
      GetExecutionPool()->PostAfter(
          kAcceptRetryDelay,
          [this, slot, guard = socket_tracker_.GetGuard()] { StartAccepting(slot); });
      break;
    }
    case 0x980009:
      // The listener or the multiplexer was stopped: re-arming would be cancelled again at
      // once, for ever.
      break;
    default:
      StartAccepting(slot);
      break;
  }
  OnIncomingConnection(stream, error);
}

void ConnectionManagerImpl::OnIncomingConnection(
    const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
  if (error.GetCode() == 0x980009) {
    return;
  }
  if (error.GetCode() != 0) {
    std::string peer = "(no stream)";
    if (stream) {
      Error peer_error = InvokeCatchingError([&] { peer = stream->GetPeer().ToString(); });
      if (peer_error.GetCode() != 0) {
        KESTROVA_LOG(*this, kMinor, "Error on incoming connection: {%1%}. Error in GetPeer: {%2%}.",
                     error, peer_error);
        return;
      }
    }
    KESTROVA_LOG(*this, kMinor, "Error on incoming connection: {%1%}. Peer: %2%.", error, peer);
    return;
  }
  KESTROVA_LOG(*this, kInfo, "Incoming connection from %1%.", stream->GetPeer().ToString());
  // The end is made before the watch can report it.
  static_cast<void>(ConnectionEndOf(stream));
  WatchPeerEnd(stream);
  ServeStream(stream, std::weak_ptr<Dispatcher>());
}

void ConnectionManagerImpl::WatchPeerEnd(const std::shared_ptr<Network::AsyncStream>& stream) {
  // The reads of a connection reach its end only after every request the client sent before
  // it, each read one step of the pool behind the steps of the requests already running: a
  // client that pipelined many long requests and left would have them all run for nobody. The
  // watch sees the end at once, whatever is still unread; armed once per connection, it costs
  // a request nothing.
  //
  // Its callback holds a socket guard, so the stop (which shuts every connection, and with it
  // the watch) waits for it instead of leaving it to reach a destroyed manager.
  std::shared_ptr<FinalizedJobGuard> guard;
  if (InvokeCatchingError([&] { guard = GetJobGuard(socket_tracker_); }).GetCode() != 0) {
    return;
  }
  const Error refused = InvokeCatchingError([&] {
    stream->WatchEnd([this, guard, connection = std::weak_ptr<Network::AsyncStream>(stream)](
                         const Error& error) { OnPeerEnd(connection, error); });
  });
  // Unwatched, the end is still seen when the reads or writes reach it.
  static_cast<void>(refused);
}

void ConnectionManagerImpl::OnPeerEnd(const std::weak_ptr<Network::AsyncStream>& connection,
                                      const Error& error) {
  // Success: the watch gave way to another. Either way nothing is left to end once the
  // stream has gone.
  const std::shared_ptr<Network::AsyncStream> stream = connection.lock();
  if (error.GetCode() == 0 || !stream) {
    return;
  }
  std::shared_ptr<Dispatcher> serving;
  {
    const ScopedLock<Mutex> lock(&connection_mutex_);
    if (connections_closed_.load(std::memory_order_relaxed)) {
      // The stop has shut every connection already.
      return;
    }
    // Set whether or not a dispatcher is noted now: a long request may hold the connection, a
    // dispatcher may be finishing its last answer, or the next one not be noted yet, and the
    // reads would then find what the client sent before its end and run it for nobody.
    ServedConnection& served = connections_[connection];
    served.end_error = error;
    served.ended->store(true, std::memory_order_release);
    serving = served.serving.lock();
  }
  KESTROVA_LOG(*this, kDebug, "Client connection ended: {%1%}.", error);
  if (serving) {
    // Nothing more is admitted, the requests not yet started never start, the running ones
    // see the end, and the stream is shut with it.
    serving->Shutdown(error);
    return;
  }
  // What holds the connection now (its next id read, a long request's exchange or stream)
  // fails with the end; whatever tries to go on after it finds the end set.
  stream->Shutdown(error);
}

std::shared_ptr<std::atomic<bool>> ConnectionManagerImpl::ConnectionEndOf(
    const std::shared_ptr<Network::AsyncStream>& stream) {
  const ScopedLock<Mutex> lock(&connection_mutex_);
  if (connections_closed_.load(std::memory_order_relaxed)) {
    return std::make_shared<std::atomic<bool>>(false);
  }
  return connections_[stream].ended;
}

void ConnectionManagerImpl::ServeStream(const std::shared_ptr<Network::AsyncStream>& stream,
                                        std::weak_ptr<Dispatcher> dispatcher) {
  if (connections_closed_.load(std::memory_order_acquire)) {
    // Nothing is armed, so nothing of this stream calls back into a stopped manager. The
    // error is made here, not up front: this function runs for every request.
    stream->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
    return;
  }
  static uint64_t sweep_counter = 0;
  bool closed = false;
  std::shared_ptr<std::atomic<bool>> ended;
  Error end_error;
  {
    const ScopedLock<Mutex> lock(&connection_mutex_);
    if (connections_closed_.load(std::memory_order_relaxed)) {
      closed = true;
    } else {
      if (++sweep_counter == kSweepPeriod) {
        std::erase_if(connections_, [](const ConnectionSet::value_type& connection) {
          return connection.first.expired();
        });
        sweep_counter = 0;
      }
      ServedConnection& served = connections_[stream];
      ended = served.ended;
      if (ended->load(std::memory_order_acquire)) {
        end_error = served.end_error;
      } else if (served.serving.owner_before(dispatcher) ||
                 dispatcher.owner_before(served.serving)) {
        // Compared first: most requests of a connection come to the dispatcher already noted.
        served.serving = dispatcher;
      }
      incoming_connections_->Set(static_cast<int64_t>(connections_.size()));
    }
  }
  if (closed) {
    stream->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
    return;
  }
  if (ended->load(std::memory_order_acquire)) {
    // Ended before this request's dispatcher (or the long request before it) gave the
    // connection back: what follows on it was sent before the end, and nobody reads its
    // answers. The dispatcher is ended with the connection and no read is armed.
    if (end_error.GetCode() == 0) {
      end_error = KESTROVA_ERROR(0x980009, "Canceled.");
    }
    if (const std::shared_ptr<Dispatcher> serving = dispatcher.lock()) {
      serving->Shutdown(end_error);
    }
    stream->Shutdown(end_error);
    return;
  }
  // Armed after the end was looked at: an end set from now on shuts the stream after this
  // read is armed, which cancels it. A stop's pass over the connections that comes now ends
  // it the same way, and the stream's socket guard keeps the stop waiting until it has.
  ReadRequestId(stream, dispatcher, ended);
}

void ConnectionManagerImpl::ReadRequestId(const std::shared_ptr<Network::AsyncStream>& stream,
                                          const std::weak_ptr<Dispatcher>& dispatcher,
                                          const std::shared_ptr<std::atomic<bool>>& ended) {
  auto id_buffer = std::make_shared<IdBuffer>();
  auto buffers =
      std::make_shared<Network::BuffersImpl>(MutableBuffer(id_buffer->data(), id_buffer->size()));
  // Saturated: a keep time of "for ever" must not wrap to a deadline in the past.
  const Clock::time_point deadline =
      DeadlineAfter(Clock::now(), std::chrono::nanoseconds(keep_connection_time_));
  stream->Read(
      buffers,
      [this, id_buffer, stream, dispatcher, ended](const Error& error) {
        OnIncomingRequest(id_buffer, stream, dispatcher, ended, error);
      },
      deadline);
}

void ConnectionManagerImpl::OnIncomingRequest(const std::shared_ptr<IdBuffer>& id_buffer,
                                              const std::shared_ptr<Network::AsyncStream>& stream,
                                              const std::weak_ptr<Dispatcher>& dispatcher,
                                              const std::shared_ptr<std::atomic<bool>>& ended,
                                              const Error& error) {
  if (error.GetCode() != 0) {
    const bool peer_ended = ended->load(std::memory_order_acquire);
    if (error.GetCode() == 0x980192 && !dispatcher.expired() && !peer_ended) {
      // Requests of this connection are still executing: an idle limit does not apply.
      ReadRequestId(stream, dispatcher, ended);
      return;
    }
    if (const std::shared_ptr<Dispatcher> serving = dispatcher.lock()) {
      // The client has gone (or the stream failed): the requests it left behind are dropped
      // before they start, the running ones see the end, and no answer is built for it.
      serving->Shutdown(error);
    }
    if (peer_ended) {
      // The read met the end the watch saw (or the shutdown that followed it): a client that
      // closed, not a failing read.
      KESTROVA_LOG(*this, kDebug, "Client connection closed.");
      return;
    }
    switch (error.GetCode()) {
      case 0x980192:
      case 0x980009:
      case 0x980190:
      case 0x9800CF:
      case 0x9800C9:
        KESTROVA_LOG(*this, kDebug, "Client connection closed.");
        return;
      default:
        KESTROVA_LOG(*this, kMinor, "Read request id failed with error: %1%.", error);
        return;
    }
  }

  uint64_t request_id = 0;
  std::memcpy(&request_id, id_buffer->data(), sizeof(request_id));
  try {
    // The peer's text is made only for a message that is written: this runs for every request.
    KESTROVA_LOG(*this, kDebug, "Incoming request 0x%x1% from %2%.", request_id,
                 stream->GetPeer().ToString());
    CallAcceptor(request_id, stream, dispatcher);
  } catch (const Error& failure) {
    // Nothing re-arms the id read: the connection ends once nothing else holds the stream.
    if (request_id != 0) {
      KESTROVA_LOG(*this, kMinor, "Request 0x%x1% execute error %2%.", request_id, failure);
    }
  }
}

void ConnectionManagerImpl::CallAcceptor(uint64_t request_id,
                                         const std::shared_ptr<Network::AsyncStream>& stream,
                                         const std::weak_ptr<Dispatcher>& dispatcher) {
  const Acceptor* acceptor = nullptr;
  {
    const ScopedLock<Mutex> lock(&acceptor_mutex_);
    const auto found = acceptors_.find(request_id);
    if (found == acceptors_.end()) {
      const std::string peer = stream->GetPeer().ToString();
      const ErrorT<0x980004> unknown(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_FUNCTION_TEXT,
                                     KESTROVA_TEXT("Unknown request 0x%x1% from %2%."), request_id,
                                     peer);
      KESTROVA_LOG(*this, kWarning, "Acceptor for request not found: %1%.", unknown);
      // The logged error is the one thrown.
      // NOLINTNEXTLINE(cert-err60-cpp,misc-throw-by-value-catch-by-reference)
      throw unknown;
    }
    // Entries are never erased and map nodes never move, so the acceptor can be called
    // after the mutex is released, without a copy.
    acceptor = &found->second;
  }
  (*acceptor)(stream, dispatcher);
}

void ConnectionManagerImpl::ExecuteServerRequest(
    const std::shared_ptr<Network::AsyncStream>& stream,
    const std::weak_ptr<Dispatcher>& dispatcher, std::shared_ptr<BasicRequest>&& request,
    Completion&& completion) {
  std::shared_ptr<FinalizedJobGuard> guard;
  const Error refused = InvokeCatchingError([&] { guard = GetJobGuard(request_tracker_); });
  if (!completion) {
    // The default completion holds the request's guard too: a dispatcher may let the
    // request go before it calls the completion, and the stop must not return (and the
    // manager go) before this call to it has run.
    completion = [this, guard](const Error& error) {
      OnRequestCompleted(error);
    };
  }
  if (refused.GetCode() != 0) {
    PostCompletion(std::move(completion), refused);
    return;
  }
  request->AttachJobGuard(std::move(guard));
  std::shared_ptr<Dispatcher> serving = dispatcher.lock();
  if (!serving) {
    const bool is_stream = request->IsStream();
    // Sharing the connection's end, the new dispatcher refuses what comes after it, and its
    // requests see it whichever dispatcher the watch finds noted.
    serving = MakeResponseDispatcher(
        is_stream, stream, static_cast<AcceptorInterface*>(this),
        is_stream ? std::numeric_limits<uint64_t>::max() : kRequestLimit, ConnectionEndOf(stream));
  }
  serving->ExecuteRequest(std::move(request), std::move(completion));
}

void ConnectionManagerImpl::StartLongRequest(const std::shared_ptr<Network::AsyncStream>& stream,
                                             const std::shared_ptr<LongRequestHandler>& handler) {
  // The connections were shut (by Stop, or by a module stopping before it) after this
  // request's id was read, or while it waited behind the short answers of its connection.
  // Its start step could still read the parameters the client had sent (only our sending
  // side is shut), and the request would then run, holding the stop, on a connection that
  // can no longer be answered.
  if (connections_closed_.load(std::memory_order_acquire)) {
    KESTROVA_THROW(0x980009, "Connection manager finished job.");
  }
  std::shared_ptr<std::atomic<bool>> ended = ConnectionEndOf(stream);
  if (ended->load(std::memory_order_acquire)) {
    // The peer ended the connection after this request's id was read (or while it waited
    // behind the short answers): its parameters and samples would be read from what the client
    // sent before its end, for an answer nobody reads. Whoever set the end shut the stream.
    KESTROVA_LOG(*this, kDebug, "Client connection closed.");
    return;
  }
  const std::shared_ptr<FinalizedJobGuard> guard = GetJobGuard(request_tracker_);
  // The handler and the command behind it look at the end between their steps: an end that
  // comes while they call the plug-in shuts no operation of theirs.
  handler->AttachCancelFlag(std::move(ended));
  handler->Start(
      stream, [this, stream] { ServeStream(stream, std::weak_ptr<Dispatcher>()); }, guard);
}

void ConnectionManagerImpl::AcceptLongRequest(uint64_t request_id,
                                              const std::weak_ptr<Dispatcher>& dispatcher,
                                              std::function<void()>&& create) {
  const std::shared_ptr<Dispatcher> in_flight = dispatcher.lock();
  if (!in_flight) {
    create();
    return;
  }
  // Short requests of this connection still have responses to write: the long request's
  // first bytes would compete with them for the write side (0x9800FA drops the connection)
  // or reach a client that reads a response where it expects the long request's code. The
  // guard keeps Stop (and this manager) waiting until the deferred step has run.
  std::shared_ptr<FinalizedJobGuard> guard = GetJobGuard(request_tracker_);
  in_flight->PostWhenDone([this, request_id, guard = std::move(guard), create = std::move(create)] {
    // Outside OnIncomingRequest's try block: its handling is repeated here.
    const Error failure = InvokeCatchingError(create);
    if (failure.GetCode() != 0 && request_id != 0) {
      KESTROVA_LOG(*this, kMinor, "Request 0x%x1% execute error %2%.", request_id, failure);
    }
  });
}

void ConnectionManagerImpl::OnRequestCompleted(const Error& error) const {
  if (error.GetCode() == 0x980009) {
    KESTROVA_LOG(*this, kWarning, "Request cancelled.");
  } else if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kDebug, "Request completed with error {%1%}.", error);
  } else {
    KESTROVA_LOG(*this, kDebug, "Request completed successfully.");
  }
}

void ConnectionManagerImpl::OnStopStillWaiting(uint64_t holders) const {
  KESTROVA_LOG(*this, kWarning, "Connection manager stop waits for %1% requests.", holders);
}

std::shared_ptr<Network::TcpSocket> ConnectionManagerImpl::CreateOutboundSocket() {
  // Shared by every outbound socket of the process until it exits.
  static const std::shared_ptr<StatisticLib::Flow> kFlow =
      StatisticLib::MakeFlow(StatisticLib::FlowNames::kTcpOutbound);
  return std::make_shared<StatisticLib::CountedT<Network::TcpSocket>>(kFlow, 1,
                                                                      GetJobGuard(socket_tracker_));
}

void ConnectionManagerImpl::CloseConnections() {
  const Error finished = KESTROVA_ERROR(0x980009, "Connection manager finished job.");
  const ScopedLock<Mutex> lock(&connection_mutex_);
  // Set before the first shutdown: whatever follows one of them (a deferred long request
  // whose connection it ended) sees the stop.
  connections_closed_.store(true, std::memory_order_release);
  for (const auto& [connection, served] : connections_) {
    if (std::shared_ptr<Network::AsyncStream> stream = connection.lock()) {
      stream->Shutdown(finished);
    }
  }
  connections_.clear();
  incoming_connections_->Set(0);
}

void ConnectionManagerImpl::Stop() {
  KESTROVA_LOG(*this, kRaredump, "Connection manager stopping.");
  StopListeners();
  CloseConnections();
  StopClient();
  KESTROVA_LOG(*this, kRaredump, "Connection manager stopped.");
}

std::vector<Network::EndPoint> ConnectionManagerImpl::GetLocalEndPointsForTest() {
  std::vector<Network::EndPoint> endpoints;
  for (const std::shared_ptr<ListenerSlot>& slot : listener_slots_) {
    if (std::shared_ptr<Network::Listener> listener = slot->Get()) {
      endpoints.push_back(listener->GetLocalEndPointForTest());
    }
  }
  return endpoints;
}

}  // namespace Kestrova
