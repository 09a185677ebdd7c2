#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/exception.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "connection_manager/connection_manager_interfaces.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request.h"
#include "network/async_stream.h"
#include "network/end_point.h"
#include "network/job.h"
#include "network/tcp_socket.h"

namespace Kestrova {

// The client side of the RPC layer: sends requests to remote endpoints, opens the outbound
// connections its per-endpoint supervisors ask for, and counts every request and every
// outbound socket with job guards so that a stop can wait until they are gone.
//
// The process has one current manager (GetCurrent); while there is none every request and
// every outbound socket is refused with 0x980009 "Connection manager stopped.".
//
// Threads: ExecuteClientRequest, Connect and GetJobGuard from any thread; the constructor,
// StopClient and the destructor on the main thread. Each endpoint map has its own mutex,
// which guards only that map; the trackers carry their own locks.
class ClientConnectionManagerImpl : public ClientConnectionManagerInterface,
                                    public ConnectorInterface {
 public:
  using Completion = std::function<void(const Error&)>;

  ClientConnectionManagerImpl();
  ClientConnectionManagerImpl(const ClientConnectionManagerImpl&) = delete;
  ClientConnectionManagerImpl& operator=(const ClientConnectionManagerImpl&) = delete;
  // The maps must have been closed (StopClient) and no request may still be in flight.
  ~ClientConnectionManagerImpl() override;

  // Sends a request through the endpoint's supervisor of its kind (short, or stream when
  // IsStream()), made on the first request to the endpoint. The request gets a guard of the request
  // tracker, which it holds until it is destroyed; without a current manager the completion is
  // posted with 0x980009 "Connection manager stopped." and no supervisor is made. An empty
  // completion becomes OnRequestCompleted. The completion is called exactly once, never on this
  // stack. Any thread, concurrently; a request object is executed once.
  void ExecuteClientRequest(const Network::EndPoint& endpoint,
                            std::shared_ptr<BasicRequest>&& request,
                            Completion&& completion) override;
  // Sends a long request through the endpoint's long-request supervisor. As above, except
  // that the guard goes into the request's own member and `completion` is used as it is: the
  // caller must pass one (an empty one is dropped where a failure is posted to it).
  void ExecuteClientRequest(const Network::EndPoint& endpoint, std::shared_ptr<LongRequest> request,
                            Completion&& completion) override;

  // Makes an outbound socket (CreateOutboundSocket) and starts connecting it to `endpoint`;
  // returns the socket at once. `callback` is called once, later, on a pool worker, with that
  // same socket and the connect's result. Throws what CreateOutboundSocket throws (the
  // manager is stopped), and then the callback is never called.
  std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& endpoint,
                                                ConnectCallback callback) override;

  // A new TCP socket holding a guard of the socket tracker, not yet connected. Throws
  // 0x980009 "Connection manager stopped." when there is no current manager.
  virtual std::shared_ptr<Network::TcpSocket> CreateOutboundSocket();

  // The completion of requests sent without one: reports failures other than 0x980009
  // (cancelled or stopped) with Error::ReportUnhandled.
  virtual void OnRequestCompleted(const Error& error) const;

  // The current guard of `tracker`. Throws 0x980009 "Connection manager stopped." (and lets
  // the guard go) when there is no current manager, so that work started after a stop
  // began is refused rather than waited for.
  std::shared_ptr<FinalizedJobGuard> GetJobGuard(JobTracker& tracker);

  // The stop of the client side, on the main thread, once: refuses new requests, waits until
  // every request that got a guard has ended (OnStopStillWaiting every stop_report_period_
  // meanwhile), shuts every supervisor down with 0x980009
  // "Connection manager finished job." and waits until every outbound socket is gone. Must
  // not be called while the calling thread holds a guard of either tracker.
  void StopClient();

  // The current manager or null. Any thread.
  static ClientConnectionManagerImpl* GetCurrent() noexcept;
  // Makes `manager` current when there is none; a second manager does not replace the first.
  static void SetCurrent(ClientConnectionManagerImpl* manager) noexcept;

 protected:
  // Supervisors per endpoint, one map per kind of request.
  struct DispatcherMap {
    Mutex mutex;
    std::map<Network::EndPoint, std::shared_ptr<Dispatcher>> dispatchers KESTROVA_GUARDED_BY(mutex);
  };

  // Shuts every supervisor of `map` down with 0x980009 "Connection manager finished job.",
  // in endpoint order, then forgets them all.
  void CloseDispatchers(DispatcherMap& map);

  // Clears the current pointer when it is this manager.
  void ClearCurrent() noexcept;

  // Called on the stopping thread every stop_report_period_ while StopClient still waits for
  // requests, with the number of references to their guard (about one per request). Does
  // nothing here.
  virtual void OnStopStillWaiting(uint64_t holders) const;

  // How often StopClient reports a wait for requests that have not ended.
  std::chrono::nanoseconds stop_report_period_ = std::chrono::seconds(10);

  // A guard of this one is held by every request in progress, server requests included.
  JobTracker request_tracker_;
  // A guard of this one is held by every socket alive: outbound, accepted, and pending
  // accepts.
  JobTracker socket_tracker_;
  DispatcherMap short_dispatchers_;
  DispatcherMap stream_dispatchers_;
  DispatcherMap long_dispatchers_;
};

}  // namespace Kestrova
