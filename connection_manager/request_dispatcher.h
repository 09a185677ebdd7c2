#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/buffer.h"
#include "common/clock.h"
#include "common/exception.h"
#include "common/thread_annotations.h"
#include "connection_manager/connection_manager_interfaces.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request.h"
#include "connection_manager/tasks.h"
#include "network/async_stream.h"
#include "network/end_point.h"

// The client side of one remote endpoint for short requests: one connection at a time,
// carrying any number of requests at once, replaced when it breaks and closed when it has
// been idle for the keep-connection time.
//
// Lock order: the client connection manager's map mutex, then a supervisor's state lock, then
// a connected dispatcher's in-flight lock (or the connector's own locks). No completion runs
// under any of them: every failure completion is posted; only a request's own handler and its
// final completion run inline, on the pool worker that read the response, without locks.

namespace Kestrova {

class RequestTaskBase;

// The error with which an idle connection is closed: 0x980196 "The connection has been
// expired. Socket result: %1%." with `socket_result` (how the idle watch ended) as %1%.
Error MakeConnectionExpiredError(const Error& socket_result);

// The supervisor of one endpoint. Its state is itself a Dispatcher, and every call is
// forwarded to it under the state lock:
//
// | state                    | has                                 | becomes                      |
// |--------------------------|-------------------------------------|------------------------------|
// | DisconnectedState        | nothing                             | Connecting on a request      |
// | ConnectingState          | the requests queued meanwhile       | Idle, Dispatcher or back to  |
// |                          |                                     | Disconnected when it fails   |
// | IdleState                | the open stream                     | Dispatcher on a request,     |
// |                          |                                     | Disconnected when it expires |
// | ShortRequestDispatcher   | the stream, the requests in flight  | Idle when done, Connecting   |
// |                          | and those waiting to be written     | when the connection breaks   |
// | ShutdownState            | the error it was shut down with     | never leaves it              |
//
// Every state but Disconnected and Shutdown goes to Shutdown on Shutdown. Asynchronous events
// (connect done, idle watch ended, request written, response handled, connection error) go
// through RunIfCurrent, so an event for a state that has been replaced is dropped.
//
// Always made with std::make_shared and entered in DisconnectedState at once
// (DisconnectedState::Enter). Any thread may call ExecuteRequest and Shutdown.
class ShortRequestSupervisor : public Dispatcher {
 public:
  template <class State, class Base>
  class StateBase;
  class DisconnectedState;
  class ConnectingState;
  class IdleState;
  class ShutdownState;

  // `connector` (not owned) opens the connections and must outlive the supervisor's last
  // connect callback; the client connection manager does, as it waits for its sockets.
  ShortRequestSupervisor(const Network::EndPoint& endpoint, ConnectorInterface* connector);

  using Dispatcher::ExecuteRequest;
  // Hands the request to the current state; its completion is called exactly once, never here.
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion) override;
  // Shuts the current state down with `error` (non-zero): what is queued or in flight fails
  // with it, later requests too. In DisconnectedState it changes nothing.
  void Shutdown(const Error& error) override;

  const Network::EndPoint& GetEndPoint() const { return endpoint_; }

  ConnectorInterface* GetConnector() const { return connector_; }

  // The current state, read under the state lock.
  std::shared_ptr<Dispatcher> GetStateForTest();

 private:
  template <class State, class Base>
  friend class StateBase;

  // Serialises every forwarded call, every state entry and every event of a state.
  std::mutex state_lock_;
  std::shared_ptr<Dispatcher> state_ KESTROVA_GUARDED_BY(state_lock_);
  const Network::EndPoint endpoint_;
  ConnectorInterface* const connector_;
};

// The base of every state: a weak pointer to the supervisor, so a pending event does not keep
// a dropped supervisor alive.
template <class State, class Base>
class ShortRequestSupervisor::StateBase : public Base {
 public:
  template <class... Args>
  explicit StateBase(std::weak_ptr<ShortRequestSupervisor> supervisor, Args&&... args)
      : Base(std::forward<Args>(args)...), supervisor_(std::move(supervisor)) {}

  // Runs `function` under the state lock if the supervisor still exists and this object is
  // still its state; returns whether it ran. Must not be called with the state lock held.
  bool RunIfCurrent(const std::function<void()>& function) {
    const std::shared_ptr<ShortRequestSupervisor> supervisor = supervisor_.lock();
    if (!supervisor) {
      return false;
    }
    const std::lock_guard<std::mutex> lock(supervisor->state_lock_);
    if (supervisor->state_.get() != static_cast<Dispatcher*>(this)) {
      return false;
    }
    function();
    return true;
  }

 protected:
  // Makes the state, installs it and keeps it alive for the caller's start action, which may
  // itself replace it. Called with the state lock held (or before anyone can reach the
  // supervisor).
  template <class... Args>
  static std::shared_ptr<State> Install(ShortRequestSupervisor& supervisor, Args&&... args) {
    auto state = std::make_shared<State>(
        std::static_pointer_cast<ShortRequestSupervisor>(supervisor.shared_from_this()),
        std::forward<Args>(args)...);
    supervisor.state_ = state;
    return state;
  }

  // The supervisor; alive whenever the state lock is held by one of its calls.
  std::shared_ptr<ShortRequestSupervisor> Supervisor() const {
    std::shared_ptr<ShortRequestSupervisor> supervisor = supervisor_.lock();
    KESTROVA_ASSERT(supervisor != nullptr);
    return supervisor;
  }

 private:
  const std::weak_ptr<ShortRequestSupervisor> supervisor_;
};

// No connection: the first request starts one.
class ShortRequestSupervisor::DisconnectedState final
    : public StateBase<DisconnectedState, Dispatcher> {
 public:
  using StateBase::StateBase;

  static void Enter(ShortRequestSupervisor& supervisor);

  using Dispatcher::ExecuteRequest;
  // Queues the request in a new pipeline and enters ConnectingState with it.
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion) override;
  // Nothing to close.
  void Shutdown(const Error& error) override;
};

// A connect is under way; requests queue until it ends.
class ShortRequestSupervisor::ConnectingState final
    : public StateBase<ConnectingState, Dispatcher> {
 public:
  ConnectingState(std::weak_ptr<ShortRequestSupervisor> supervisor,
                  std::unique_ptr<RequestPipeline> pipeline);

  // Enters the state and starts the connect. When the connector refuses at once (throws: the
  // manager is stopping), every queued request fails with its error and the supervisor goes
  // back to DisconnectedState, so nobody waits for a completion that would never come.
  static void Enter(ShortRequestSupervisor& supervisor, std::unique_ptr<RequestPipeline> pipeline);

  using Dispatcher::ExecuteRequest;
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion) override;
  // Fails the queued requests with `error`; enters ShutdownState.
  void Shutdown(const Error& error) override;

 private:
  void Start();
  // The connect's callback, on a pool worker: a connection that nobody wants any more is shut.
  void OnConnectedThunk(const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);
  // Under the state lock: a failure fails the queue and goes back to DisconnectedState (no
  // retry); a connection goes idle, or to work when requests are queued.
  void OnConnected(const std::shared_ptr<Network::AsyncStream>& stream, const Error& error);

  std::unique_ptr<RequestPipeline> pipeline_;
};

// Connected with nothing to do: the write direction is watched until the keep-connection time
// has passed, and a request takes the connection over.
class ShortRequestSupervisor::IdleState final : public StateBase<IdleState, Dispatcher> {
 public:
  IdleState(std::weak_ptr<ShortRequestSupervisor> supervisor,
            std::shared_ptr<Network::AsyncStream> stream);

  static void Enter(ShortRequestSupervisor& supervisor,
                    const std::shared_ptr<Network::AsyncStream>& stream);

  using Dispatcher::ExecuteRequest;
  // Enters ShortRequestDispatcher on the same stream with the request.
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion) override;
  // Shuts the stream with `error`; enters ShutdownState.
  void Shutdown(const Error& error) override;

 private:
  void Start();
  // The watch ended while this state was current (for any reason): the connection is closed.
  void OnIdleEnd(const Error& result);

  const std::shared_ptr<Network::AsyncStream> stream_;
};

// The end: every request fails with the error the supervisor was shut down with.
class ShortRequestSupervisor::ShutdownState final : public StateBase<ShutdownState, Dispatcher> {
 public:
  ShutdownState(std::weak_ptr<ShortRequestSupervisor> supervisor, const Error& error);

  static void Enter(ShortRequestSupervisor& supervisor, const Error& error);

  using Dispatcher::ExecuteRequest;
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion) override;
  void Shutdown(const Error& error) override;

  const Error& GetError() const { return error_; }

 private:
  const Error error_;
};

// What the client's dispatchers share: writing one request, taking the response's result
// code, reading the response body and running the request's handler on it.
class RequestDispatcher : public Dispatcher {
 public:
  explicit RequestDispatcher(std::shared_ptr<Network::AsyncStream> stream);

  void Shutdown(const Error& error) override = 0;

  // Writes the request (header and body) with the default deadline; OnSent follows, on a pool
  // worker, with the write's outcome. A request whose fields cannot be put on the wire ends
  // the same way, with that Error.
  virtual void Send(const std::shared_ptr<BasicRequest>& request, const Completion& completion);
  virtual void OnSent(const std::shared_ptr<BasicRequest>& request, const Completion& completion,
                      const Error& error) = 0;
  // A write has ended well.
  virtual void AfterSend() = 0;
  // The next response may be read.
  virtual void AfterResponse() = 0;
  // The connection is unusable because of `error`.
  virtual void OnConnectionError(const Error& error) = 0;
  // The request's handler has finished with `error`.
  virtual void OutputProcessed(const std::shared_ptr<BasicRequest>& request,
                               const Completion& completion, const Error& error) = 0;

  // The response header of `request` has been read into result_. A non-zero code completes it
  // with an Error of that code, "Request result error." (the server's text does not travel);
  // code 0 reads the body.
  void ResultReceived(const std::shared_ptr<BasicRequest>& request, const Completion& completion,
                      const Error& error);
  // The body has been read: the next header read is armed, then the handler runs.
  void ResponseReceived(const std::shared_ptr<BasicRequest>& request, const Completion& completion,
                        const Error& error);

 protected:
  // The result code of the response header being read; written only by the one armed read.
  uint32_t result_ = 0;
  const std::shared_ptr<Network::AsyncStream> stream_;
};

// The connected, busy state: writes the queued requests back to back, each with a new
// process-wide invoke id, and pairs the responses with them by that id, in any order. The
// requests queued while a write is in flight leave together in the next one (one gathered
// write of up to kMaxGatheredRequests), so a pipelining caller pays one write per burst.
class ShortRequestDispatcher final
    : public ShortRequestSupervisor::StateBase<ShortRequestDispatcher, RequestDispatcher> {
 public:
  // The most requests one write carries.
  static constexpr std::size_t kMaxGatheredRequests = 64;

  // `pipeline` holds at least one request and is not busy.
  ShortRequestDispatcher(std::weak_ptr<ShortRequestSupervisor> supervisor,
                         std::shared_ptr<Network::AsyncStream> stream,
                         std::unique_ptr<RequestPipeline> pipeline);

  static void Enter(ShortRequestSupervisor& supervisor,
                    const std::shared_ptr<Network::AsyncStream>& stream,
                    std::unique_ptr<RequestPipeline> pipeline);

  using Dispatcher::ExecuteRequest;
  // Queues the request; it is written once the connection's current write is done.
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion) override;
  // Fails what is in flight and queued with `error`, shuts the stream with it and enters
  // ShutdownState.
  void Shutdown(const Error& error) override;

  // Gives the request the next invoke id and writes it, together with the requests queued
  // behind it (up to kMaxGatheredRequests in all), in one write; each completion waits in the
  // in-flight map for its response. A request whose fields cannot be put on the wire ends the
  // batch: the requests before it are written, and then the connection fails with its Error,
  // as it would have had each been written on its own.
  void Send(const std::shared_ptr<BasicRequest>& request, const Completion& completion) override;
  void OnSent(const std::shared_ptr<BasicRequest>& request, const Completion& completion,
              const Error& error) override;
  void AfterSend() override;
  void AfterResponse() override;
  // The first error of a connection fails what is in flight, shuts the stream and connects
  // anew for the requests not yet written; later errors of the same connection are dropped.
  void OnConnectionError(const Error& error) override;
  // Calls the request's completion here, on this worker.
  void OutputProcessed(const std::shared_ptr<BasicRequest>& request, const Completion& completion,
                       const Error& error) override;

 private:
  // A request written and waiting for its response, with the time by which it must come.
  struct InFlightEntry {
    std::shared_ptr<BasicRequest> request;
    Completion completion;
    Clock::time_point deadline;
  };

  // By invoke id, which grows with the time of sending: the first entry is the oldest.
  using InFlight = std::map<uint64_t, InFlightEntry>;

  void Start();
  // Gives `request` the next invoke id, enters it in the in-flight map with `completion` and
  // adds its bytes to the write being gathered (`pieces`, or `root` for a request whose
  // fields are not one plain write); `tasks` keeps what the bytes point at. The Error of a
  // request that cannot be put on the wire, success otherwise.
  Error Gather(const std::shared_ptr<BasicRequest>& request, Completion&& completion,
               std::vector<ConstBuffer>& pieces, std::vector<std::shared_ptr<RootTask>>& tasks,
               std::shared_ptr<RequestTaskBase>& root);
  // Arms the next header read, or goes idle when there is nothing left to answer. The read's
  // deadline is the oldest in-flight request's (the stream's default while none is in
  // flight), so a request its peer never answers fails the connection even while answers
  // to later ones keep coming.
  void ReadResponses();
  // A header has been read (or failed).
  void OnResponse(const Error& error);
  // Posts every in-flight completion with `error`, in ascending invoke id order.
  void FailInFlight(const Error& error);
  RequestPipeline::Consumer MakeConsumer();

  // The invoke id of the response header being read; written only by the one armed read.
  uint64_t invoke_id_ = 0;
  std::mutex in_flight_lock_;
  InFlight in_flight_ KESTROVA_GUARDED_BY(in_flight_lock_);
  // Under the supervisor's state lock; moves on to ConnectingState when the connection breaks.
  std::unique_ptr<RequestPipeline> pipeline_;

  // Shared by every short dispatcher of the process, so an id is never used twice.
  static std::atomic<uint64_t> next_invoke_id_;
};

// A root task that reads one raw value of type First (4 bytes for unsigned int) into
// `first`, which must outlive the task. Reads carry the default deadline; a failed read
// completes the task with its error.
template <class First, class Root>
class ReadCommonTask : public Root {
 public:
  explicit ReadCommonTask(First* first) : first_(first) {}

  void Start() override {
    Root::Read(std::make_shared<Network::BuffersImpl>(MutableBuffer(first_, sizeof(First))),
               HasSecond());
  }

  virtual bool HasSecond() const { return false; }

 private:
  First* const first_;
};

// A root task that reads a First and then a Second (the response header: u32 result code,
// u64 invoke id), both raw little-endian, into destinations that outlive the task.
template <class First, class Second, class Root>
class ReadCommonPairTask : public ReadCommonTask<First, Root> {
 public:
  ReadCommonPairTask(First* first, Second* second)
      : ReadCommonTask<First, Root>(first), second_(second) {}

  void OnReceived() override {
    Root::Read(std::make_shared<Network::BuffersImpl>(MutableBuffer(second_, sizeof(Second))),
               false);
  }

  bool HasSecond() const override { return true; }

 private:
  Second* const second_;
};

}  // namespace Kestrova
