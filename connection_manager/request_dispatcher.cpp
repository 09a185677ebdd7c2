#include "connection_manager/request_dispatcher.h"

#include <bit>
#include <chrono>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/request_task.h"

namespace Kestrova {

// The response header is read into native integers as raw bytes.
static_assert(std::endian::native == std::endian::little);

Error MakeConnectionExpiredError(const Error& socket_result) {
  return KESTROVA_ERROR(0x980196, "The connection has been expired. Socket result: %1%.",
                        socket_result);
}

namespace {

// The response reads of a connection with requests in flight: the default deadline becomes
// the oldest request's; a deadline of its own is handed on unchanged.
class DeadlineStream final : public Network::DelegatingStream {
 public:
  DeadlineStream(const std::shared_ptr<Network::AsyncStream>& inner, Clock::time_point deadline)
      : DelegatingStream(inner), deadline_(deadline) {}

  Clock::time_point GetDeadline(const Clock::time_point& requested) override {
    if (requested == Clock::time_point::min()) {
      return deadline_;
    }
    return DelegatingStream::GetDeadline(requested);
  }

 private:
  const Clock::time_point deadline_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// ShortRequestSupervisor

ShortRequestSupervisor::ShortRequestSupervisor(const Network::EndPoint& endpoint,
                                               ConnectorInterface* connector)
    : endpoint_(endpoint), connector_(connector) {}

void ShortRequestSupervisor::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                            Completion&& completion) {
  // Keeps this object alive for the call whatever its owner does meanwhile.
  const std::shared_ptr<Dispatcher> self = shared_from_this();
  const std::lock_guard<std::mutex> lock(state_lock_);
  // A copy: the state may replace itself during the call.
  const std::shared_ptr<Dispatcher> state = state_;
  state->ExecuteRequest(std::move(request), std::move(completion));
}

void ShortRequestSupervisor::Shutdown(const Error& error) {
  const std::shared_ptr<Dispatcher> self = shared_from_this();
  const std::lock_guard<std::mutex> lock(state_lock_);
  const std::shared_ptr<Dispatcher> state = state_;
  state->Shutdown(error);
}

std::shared_ptr<Dispatcher> ShortRequestSupervisor::GetStateForTest() {
  const std::lock_guard<std::mutex> lock(state_lock_);
  return state_;
}

// ---------------------------------------------------------------------------------------------
// DisconnectedState

void ShortRequestSupervisor::DisconnectedState::Enter(ShortRequestSupervisor& supervisor) {
  Install(supervisor);
}

void ShortRequestSupervisor::DisconnectedState::ExecuteRequest(
    std::shared_ptr<BasicRequest>&& request, Completion&& completion) {
  auto pipeline = std::make_unique<RequestPipeline>();
  pipeline->ExecuteRequest(std::move(request), std::move(completion));
  ConnectingState::Enter(*Supervisor(), std::move(pipeline));
}

void ShortRequestSupervisor::DisconnectedState::Shutdown(const Error& /*error*/) {}

// ---------------------------------------------------------------------------------------------
// ConnectingState

ShortRequestSupervisor::ConnectingState::ConnectingState(
    std::weak_ptr<ShortRequestSupervisor> supervisor, std::unique_ptr<RequestPipeline> pipeline)
    : StateBase(std::move(supervisor)), pipeline_(std::move(pipeline)) {}

void ShortRequestSupervisor::ConnectingState::Enter(ShortRequestSupervisor& supervisor,
                                                    std::unique_ptr<RequestPipeline> pipeline) {
  Install(supervisor, std::move(pipeline))->Start();
}

void ShortRequestSupervisor::ConnectingState::Start() {
  const std::shared_ptr<ShortRequestSupervisor> supervisor = Supervisor();
  auto self = std::static_pointer_cast<ConnectingState>(shared_from_this());
  // The connector throws when it refuses to start (the manager's stop has begun since the
  // request got its guard); no callback follows then, so the queue is failed here or its
  // completions would never come and the stop would wait for ever.
  const Error refused = InvokeCatchingError([&supervisor, &self] {
    // The returned stream is not kept: the callback gets the same one.
    supervisor->GetConnector()->Connect(
        supervisor->GetEndPoint(),
        [self](const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
          self->OnConnectedThunk(stream, error);
        });
  });
  if (refused) {
    pipeline_->Shutdown(refused);
    DisconnectedState::Enter(*supervisor);
  }
}

void ShortRequestSupervisor::ConnectingState::OnConnectedThunk(
    const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
  const bool current = RunIfCurrent([this, &stream, &error] { OnConnected(stream, error); });
  if (!current && !error && stream) {
    stream->Shutdown(KESTROVA_ERROR(0x980009, "The service is shutting down."));
  }
}

void ShortRequestSupervisor::ConnectingState::OnConnected(
    const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
  ShortRequestSupervisor& supervisor = *Supervisor();
  if (error) {
    // No retry: the next request starts a fresh connect.
    pipeline_->Shutdown(error);
    DisconnectedState::Enter(supervisor);
    return;
  }
  if (pipeline_->IsEmpty()) {
    IdleState::Enter(supervisor, stream);
    return;
  }
  ShortRequestDispatcher::Enter(supervisor, stream, std::move(pipeline_));
}

void ShortRequestSupervisor::ConnectingState::ExecuteRequest(
    std::shared_ptr<BasicRequest>&& request, Completion&& completion) {
  pipeline_->ExecuteRequest(std::move(request), std::move(completion));
}

void ShortRequestSupervisor::ConnectingState::Shutdown(const Error& error) {
  pipeline_->Shutdown(error);
  ShutdownState::Enter(*Supervisor(), error);
}

// ---------------------------------------------------------------------------------------------
// IdleState

ShortRequestSupervisor::IdleState::IdleState(std::weak_ptr<ShortRequestSupervisor> supervisor,
                                             std::shared_ptr<Network::AsyncStream> stream)
    : StateBase(std::move(supervisor)), stream_(std::move(stream)) {}

void ShortRequestSupervisor::IdleState::Enter(ShortRequestSupervisor& supervisor,
                                              const std::shared_ptr<Network::AsyncStream>& stream) {
  Install(supervisor, stream)->Start();
}

void ShortRequestSupervisor::IdleState::Start() {
  auto self = std::static_pointer_cast<IdleState>(shared_from_this());
  // Saturated: a keep time of "for ever" must not wrap to a deadline in the past.
  const Clock::time_point deadline = DeadlineAfter(
      Clock::now(), std::chrono::nanoseconds(ConnectionManagerImpl::GetKeepConnectionTime()));
  // The watch is not replaced by a write that finishes at its first attempt (the multiplexer
  // attempts a write at once and registers it only when it has to wait): it ends with success
  // when a later write has to wait and takes the direction over, at the deadline, or on an
  // error. Once a request has taken the connection this state has been replaced, and however
  // the watch ends then, the event is dropped.
  stream_->WatchWrite(
      [self](const Error& result) {
        self->RunIfCurrent([&self, &result] { self->OnIdleEnd(result); });
      },
      deadline);
}

void ShortRequestSupervisor::IdleState::OnIdleEnd(const Error& result) {
  stream_->Shutdown(MakeConnectionExpiredError(result));
  DisconnectedState::Enter(*Supervisor());
}

void ShortRequestSupervisor::IdleState::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                                       Completion&& completion) {
  auto pipeline = std::make_unique<RequestPipeline>();
  pipeline->ExecuteRequest(std::move(request), std::move(completion));
  ShortRequestDispatcher::Enter(*Supervisor(), stream_, std::move(pipeline));
}

void ShortRequestSupervisor::IdleState::Shutdown(const Error& error) {
  stream_->Shutdown(error);
  ShutdownState::Enter(*Supervisor(), error);
}

// ---------------------------------------------------------------------------------------------
// ShutdownState

ShortRequestSupervisor::ShutdownState::ShutdownState(
    std::weak_ptr<ShortRequestSupervisor> supervisor, const Error& error)
    : StateBase(std::move(supervisor)), error_(error) {}

void ShortRequestSupervisor::ShutdownState::Enter(ShortRequestSupervisor& supervisor,
                                                  const Error& error) {
  Install(supervisor, error);
}

void ShortRequestSupervisor::ShutdownState::ExecuteRequest(
    std::shared_ptr<BasicRequest>&& /*request*/, Completion&& completion) {
  PostCallback(std::move(completion), error_);
}

void ShortRequestSupervisor::ShutdownState::Shutdown(const Error& /*error*/) {}

// ---------------------------------------------------------------------------------------------
// RequestDispatcher

RequestDispatcher::RequestDispatcher(std::shared_ptr<Network::AsyncStream> stream)
    : stream_(std::move(stream)) {}

void RequestDispatcher::Send(const std::shared_ptr<BasicRequest>& request,
                             const Completion& completion) {
  auto self = std::static_pointer_cast<RequestDispatcher>(shared_from_this());
  std::shared_ptr<RequestTaskBase> task;
  // A field that cannot be sent throws while the task is built. It ends this write like a
  // failed one, through OnSent on a worker: thrown here, under the caller's lock, it would
  // leave the request's completion uncalled and the connection's queue stuck busy.
  const Error refused =
      InvokeCatchingError([&task, &request] { task = RequestTaskT<false, false>::Make(request); });
  if (refused) {
    GetExecutionPool()->Post(
        [self, request, completion, refused] { self->OnSent(request, completion, refused); });
    return;
  }
  std::static_pointer_cast<RootTask>(task)->BeginExecute(
      stream_, [self, request, completion](const Error& error) {
        self->OnSent(request, completion, error);
      });
}

void RequestDispatcher::ResultReceived(const std::shared_ptr<BasicRequest>& request,
                                       const Completion& completion, const Error& error) {
  if (error) {
    PostCallback(completion, error);
    OnConnectionError(error);
    return;
  }
  // Taken before AfterResponse lets the next header read write the field again.
  const uint32_t code = result_;
  request->GetResult() = code;
  if (code != 0) {
    PostCallback(completion, KESTROVA_ERROR(code, "Request result error."));
    AfterResponse();
    return;
  }
  auto self = std::static_pointer_cast<RequestDispatcher>(shared_from_this());
  std::shared_ptr<RequestTaskBase> task;
  const Error refused =
      InvokeCatchingError([&task, &request] { task = RequestTaskT<false, true>::Make(request); });
  if (refused) {
    ResponseReceived(request, completion, refused);
    return;
  }
  std::static_pointer_cast<RootTask>(task)->BeginExecute(
      stream_, [self, request, completion](const Error& result) {
        self->ResponseReceived(request, completion, result);
      });
}

void RequestDispatcher::ResponseReceived(const std::shared_ptr<BasicRequest>& request,
                                         const Completion& completion, const Error& error) {
  if (error) {
    PostCallback(completion, error);
    OnConnectionError(error);
    return;
  }
  if (!request->IsStream()) {
    // The next header is read while this answer is handed over.
    AfterResponse();
  }
  auto self = std::static_pointer_cast<RequestDispatcher>(shared_from_this());
  RunRequestHandler(request->TakeHandler(), [self, request, completion](const Error& result) {
    self->OutputProcessed(request, completion, result);
  });
}

// ---------------------------------------------------------------------------------------------
// ShortRequestDispatcher

std::atomic<uint64_t> ShortRequestDispatcher::next_invoke_id_{0};

ShortRequestDispatcher::ShortRequestDispatcher(std::weak_ptr<ShortRequestSupervisor> supervisor,
                                               std::shared_ptr<Network::AsyncStream> stream,
                                               std::unique_ptr<RequestPipeline> pipeline)
    : StateBase(std::move(supervisor), std::move(stream)), pipeline_(std::move(pipeline)) {}

void ShortRequestDispatcher::Enter(ShortRequestSupervisor& supervisor,
                                   const std::shared_ptr<Network::AsyncStream>& stream,
                                   std::unique_ptr<RequestPipeline> pipeline) {
  Install(supervisor, stream, std::move(pipeline))->Start();
}

RequestPipeline::Consumer ShortRequestDispatcher::MakeConsumer() {
  // Plain `this`: the consumer runs only inside the pipeline calls of this object's own
  // members, which hold a reference to it.
  return [this](std::shared_ptr<BasicRequest>&& request, Completion&& completion) {
    Send(request, completion);
  };
}

void ShortRequestDispatcher::Start() {
  ReadResponses();
  const bool started = pipeline_->ProcessIfIdle(MakeConsumer());
  if (!started) {
    AssertionFail(KESTROVA_SOURCE_PATH, "Start", __LINE__);
  }
}

void ShortRequestDispatcher::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                            Completion&& completion) {
  pipeline_->ExecuteRequest(std::move(request), std::move(completion));
  pipeline_->ProcessIfIdle(MakeConsumer());
}

void ShortRequestDispatcher::Shutdown(const Error& error) {
  FailInFlight(error);
  pipeline_->Shutdown(error);
  stream_->Shutdown(error);
  ShortRequestSupervisor::ShutdownState::Enter(*Supervisor(), error);
}

void ShortRequestDispatcher::Send(const std::shared_ptr<BasicRequest>& request,
                                  const Completion& completion) {
  const uint64_t invoke_id = next_invoke_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Only short requests come here (the manager sends stream requests elsewhere).
  static_cast<ShortRequest&>(*request).SetInvokeId(invoke_id);
  // The response is due within the stream's time-out from now.
  const Clock::time_point deadline = stream_->GetDeadline(Clock::time_point::min());
  {
    const std::lock_guard<std::mutex> lock(in_flight_lock_);
    const bool inserted =
        in_flight_.emplace(invoke_id, InFlightEntry{request, completion, deadline}).second;
    if (!inserted) {
      AssertionFail(KESTROVA_SOURCE_PATH, "Send", __LINE__);
    }
  }
  // The completion waits in the map for the response.
  RequestDispatcher::Send(request, Completion());
}

void ShortRequestDispatcher::OnSent(const std::shared_ptr<BasicRequest>& /*request*/,
                                    const Completion& /*completion*/, const Error& error) {
  if (error) {
    OnConnectionError(error);
    return;
  }
  AfterSend();
}

void ShortRequestDispatcher::AfterSend() {
  RunIfCurrent([this] { pipeline_->ProcessNext(MakeConsumer()); });
}

void ShortRequestDispatcher::AfterResponse() {
  RunIfCurrent([this] { ReadResponses(); });
}

void ShortRequestDispatcher::ReadResponses() {
  bool nothing_in_flight = false;
  Clock::time_point oldest_deadline = Clock::time_point::min();
  {
    const std::lock_guard<std::mutex> lock(in_flight_lock_);
    nothing_in_flight = in_flight_.empty();
    if (!nothing_in_flight) {
      oldest_deadline = in_flight_.begin()->second.deadline;
    }
  }
  if (nothing_in_flight && pipeline_->IsEmpty()) {
    // No read is left armed: the idle watch alone looks after the connection now.
    ShortRequestSupervisor::IdleState::Enter(*Supervisor(), stream_);
    return;
  }
  result_ = 0;
  invoke_id_ = 0;
  auto self = std::static_pointer_cast<ShortRequestDispatcher>(shared_from_this());
  if (!nothing_in_flight && oldest_deadline <= Clock::now()) {
    // Already late: the stream would take a passed deadline for its default one. The
    // connection fails as on a read that timed out, from a worker: the state lock is held.
    const Error timeout = KESTROVA_ERROR(0x980192, "Socket %1% timeout.", stream_->GetHandle());
    GetExecutionPool()->Post([self, timeout] { self->OnResponse(timeout); });
    return;
  }
  auto task = std::make_shared<ReadCommonPairTask<unsigned int, unsigned long, RootTask>>(
      &result_, &invoke_id_);
  std::shared_ptr<Network::AsyncStream> reading = stream_;
  if (!nothing_in_flight) {
    reading = std::make_shared<DeadlineStream>(stream_, oldest_deadline);
  }
  task->BeginExecute(reading, [self](const Error& error) { self->OnResponse(error); });
}

void ShortRequestDispatcher::OnResponse(const Error& error) {
  if (error) {
    OnConnectionError(error);
    return;
  }
  std::shared_ptr<BasicRequest> request;
  Completion completion;
  {
    const std::lock_guard<std::mutex> lock(in_flight_lock_);
    const auto found = in_flight_.find(invoke_id_);
    if (found != in_flight_.end()) {
      request = std::move(found->second.request);
      completion = std::move(found->second.completion);
      in_flight_.erase(found);
    }
  }
  if (!request) {
    OnConnectionError(KESTROVA_ERROR(0x980191, "Unknown invoke id received."));
    return;
  }
  ResultReceived(request, completion, Error());
}

void ShortRequestDispatcher::OutputProcessed(const std::shared_ptr<BasicRequest>& /*request*/,
                                             const Completion& completion, const Error& error) {
  RunPoolTask([&completion, &error] { completion(error); });
}

void ShortRequestDispatcher::OnConnectionError(const Error& error) {
  RunIfCurrent([this, &error] {
    FailInFlight(error);
    stream_->Shutdown(MakeConnectionShutdownError(error));
    pipeline_->ResetBusy();
    // A new connect even with nothing queued: the requests that were on this connection have
    // been answered with the error, the new one waits for the next.
    ShortRequestSupervisor::ConnectingState::Enter(*Supervisor(), std::move(pipeline_));
  });
}

void ShortRequestDispatcher::FailInFlight(const Error& error) {
  const std::lock_guard<std::mutex> lock(in_flight_lock_);
  // The map is ordered, so the completions go out in ascending invoke id order.
  for (auto& [invoke_id, entry] : in_flight_) {
    PostCallback(std::move(entry.completion), error);
  }
  in_flight_.clear();
}

}  // namespace Kestrova
