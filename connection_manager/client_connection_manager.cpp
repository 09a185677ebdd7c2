#include "connection_manager/client_connection_manager.h"

#include <utility>

#include "common/clock.h"
#include "common/completion.h"
#include "common/spinlock.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/long_request.h"
#include "connection_manager/request_dispatcher.h"
#include "connection_manager/stream_request_supervisor.h"

namespace Kestrova {

namespace {

// The process's current manager: written only by compare-and-swap, read without a lock.
std::atomic<ClientConnectionManagerImpl*> g_current_manager{nullptr};

}  // namespace

ClientConnectionManagerImpl::ClientConnectionManagerImpl() = default;

ClientConnectionManagerImpl::~ClientConnectionManagerImpl() {
  // A manager destroyed without its stop (a failed start) must not stay reachable.
  ClearCurrent();
}

void ClientConnectionManagerImpl::ExecuteClientRequest(const Network::EndPoint& endpoint,
                                                       std::shared_ptr<BasicRequest>&& request,
                                                       Completion&& completion) {
  std::shared_ptr<FinalizedJobGuard> guard;
  const Error refused =
      InvokeCatchingError([this, &guard] { guard = GetJobGuard(request_tracker_); });
  if (refused) {
    if (!completion) {
      // Reported here rather than posted: a posted call bound to this manager could run after
      // a stop that no guard holds up any more has let the manager be destroyed.
      OnRequestCompleted(refused);
      return;
    }
    PostCallback(std::move(completion), refused);
    return;
  }
  if (!completion) {
    // Holds a copy of the guard, so the stop waits until this call on the manager has run.
    completion = [this, guard](const Error& error) {
      OnRequestCompleted(error);
    };
  }
  request->AttachJobGuard(std::move(guard));
  if (request->IsStream()) {
    const ScopedLock<Mutex> lock(&stream_dispatchers_.mutex);
    std::shared_ptr<Dispatcher>& supervisor = stream_dispatchers_.dispatchers[endpoint];
    if (!supervisor) {
      supervisor =
          std::make_shared<StreamRequestSupervisor<StreamRequestDispatcher>>(endpoint, this);
    }
    supervisor->ExecuteRequest(std::move(request), std::move(completion));
    return;
  }
  const ScopedLock<Mutex> lock(&short_dispatchers_.mutex);
  std::shared_ptr<Dispatcher>& supervisor = short_dispatchers_.dispatchers[endpoint];
  if (!supervisor) {
    auto made = std::make_shared<ShortRequestSupervisor>(endpoint, this);
    ShortRequestSupervisor::DisconnectedState::Enter(*made);
    supervisor = std::move(made);
  }
  // Only queues or starts work: its completions are posted, never run under the map mutex.
  supervisor->ExecuteRequest(std::move(request), std::move(completion));
}

void ClientConnectionManagerImpl::ExecuteClientRequest(const Network::EndPoint& endpoint,
                                                       std::shared_ptr<LongRequest> request,
                                                       Completion&& completion) {
  // The completion is used as it is: the caller of a long request must pass one.
  std::shared_ptr<FinalizedJobGuard> guard;
  const Error refused =
      InvokeCatchingError([this, &guard] { guard = GetJobGuard(request_tracker_); });
  if (refused) {
    PostCallback(std::move(completion), refused);
    return;
  }
  request->AttachJobGuard(std::move(guard));
  const ScopedLock<Mutex> lock(&long_dispatchers_.mutex);
  std::shared_ptr<Dispatcher>& supervisor = long_dispatchers_.dispatchers[endpoint];
  if (!supervisor) {
    supervisor = std::make_shared<StreamRequestSupervisor<LongRequestExecutor>>(endpoint, this);
  }
  supervisor->ExecuteRequest(std::move(request), std::move(completion));
}

std::shared_ptr<Network::AsyncStream> ClientConnectionManagerImpl::Connect(
    const Network::EndPoint& endpoint, ConnectCallback callback) {
  std::shared_ptr<Network::TcpSocket> socket = CreateOutboundSocket();
  // The completion holds the socket, so the stream the callback receives is the one returned
  // here, also when the connect fails.
  socket->BeginConnect(endpoint, [callback = std::move(callback), socket](const Error& error) {
    callback(socket, error);
  });
  return socket;
}

std::shared_ptr<Network::TcpSocket> ClientConnectionManagerImpl::CreateOutboundSocket() {
  return std::make_shared<Network::TcpSocket>(GetJobGuard(socket_tracker_));
}

void ClientConnectionManagerImpl::OnRequestCompleted(const Error& error) const {
  if (error.GetCode() != 0 && error.GetCode() != 0x980009) {
    error.ReportUnhandled();
  }
}

std::shared_ptr<FinalizedJobGuard> ClientConnectionManagerImpl::GetJobGuard(JobTracker& tracker) {
  // The guard is taken before the pointer is read: StopClient clears the pointer before it
  // waits, and the tracker's mutex orders the two, so a guard that passes this test is one
  // the stop waits for, and one taken after the clear is refused here.
  std::shared_ptr<FinalizedJobGuard> guard = tracker.GetGuard();
  if (GetCurrent() == nullptr) {
    guard.reset();
    KESTROVA_THROW(0x980009, "Connection manager stopped.");
  }
  return guard;
}

void ClientConnectionManagerImpl::CloseDispatchers(DispatcherMap& map) {
  const Error error = KESTROVA_ERROR(0x980009, "Connection manager finished job.");
  const ScopedLock<Mutex> lock(&map.mutex);
  for (auto& [endpoint, dispatcher] : map.dispatchers) {
    if (dispatcher) {
      dispatcher->Shutdown(error);
    }
  }
  map.dispatchers.clear();
}

void ClientConnectionManagerImpl::OnStopStillWaiting(uint64_t /*holders*/) const {}

void ClientConnectionManagerImpl::StopClient() {
  ClearCurrent();
  // A request that never ends keeps the stop here: the wait says so now and then.
  while (!request_tracker_.WaitFinalized(DeadlineAfter(Clock::now(), stop_report_period_))) {
    OnStopStillWaiting(request_tracker_.CountHolders());
  }
  CloseDispatchers(short_dispatchers_);
  CloseDispatchers(stream_dispatchers_);
  CloseDispatchers(long_dispatchers_);
  socket_tracker_.WaitFinalized();
}

ClientConnectionManagerImpl* ClientConnectionManagerImpl::GetCurrent() noexcept {
  return g_current_manager.load(std::memory_order_acquire);
}

void ClientConnectionManagerImpl::SetCurrent(ClientConnectionManagerImpl* manager) noexcept {
  ClientConnectionManagerImpl* expected = nullptr;
  g_current_manager.compare_exchange_strong(expected, manager, std::memory_order_acq_rel);
}

void ClientConnectionManagerImpl::ClearCurrent() noexcept {
  ClientConnectionManagerImpl* expected = this;
  g_current_manager.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace Kestrova
