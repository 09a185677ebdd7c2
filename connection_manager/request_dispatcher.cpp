#include "connection_manager/request_dispatcher.h"

#include <bit>
#include <chrono>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/field_tasks.h"
#include "connection_manager/request_task.h"
#include "connection_manager/ties.h"
#include "network/buffers.h"

namespace Kestrova {

namespace {

// No request joins a gathered write that already holds this many bytes.
constexpr uint64_t kMaxGatheredBytes = 0x4000;

}  // namespace

// The response header is read into native integers as raw bytes.
static_assert(std::endian::native == std::endian::little);

Error MakeConnectionExpiredError(const Error& socket_result) {
  return KESTROVA_ERROR(0x980196, "The connection has been expired. Socket result: %1%.",
                        socket_result);
}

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
  auto self = std::static_pointer_cast<ShortRequestDispatcher>(shared_from_this());
  std::vector<ConstBuffer> pieces;
  std::vector<std::shared_ptr<RootTask>> tasks;
  std::shared_ptr<RequestTaskBase> root;
  Error refused = Gather(request, Completion(completion), pieces, tasks, root);
  // Called under the state lock, as this is: takes the requests queued behind the first.
  const RequestPipeline::Consumer gather = [&](std::shared_ptr<BasicRequest>&& next,
                                               Completion&& next_completion) {
    refused = Gather(next, std::move(next_completion), pieces, tasks, root);
  };
  // A large request leaves without company, and one written in steps ends the batch: the
  // requests behind them wait in the queue, as they would behind any long write, rather than
  // sharing its fate when the connection breaks before it is through.
  std::size_t counted = 0;
  uint64_t bytes = 0;
  const auto full = [&] {
    for (; counted < pieces.size(); ++counted) {
      bytes += pieces[counted].Size();
    }
    return root != nullptr || tasks.size() >= kMaxGatheredRequests || bytes >= kMaxGatheredBytes;
  };
  while (!refused && !full() && pipeline_->PopFront(gather)) {
  }
  if (tasks.empty()) {
    // Nothing to write: the refusal ends this write like a failed one, from a worker, as the
    // state lock is held here.
    GetExecutionPool()->Post([self, refused] { self->OnSent(nullptr, Completion(), refused); });
    return;
  }
  // The tasks stay alive until the write is done: the pieces point into them.
  auto sent = [self, tasks = std::move(tasks), refused](const Error& error) {
    self->OnSent(nullptr, Completion(), error ? error : refused);
  };
  if (root) {
    if (!pieces.empty()) {
      auto tie = std::make_shared<SendTieTask>();
      for (const ConstBuffer& piece : pieces) {
        tie->AddBuffer(piece);
      }
      root->AddChild(std::move(tie));
    }
    std::static_pointer_cast<RootTask>(root)->BeginExecute(stream_, std::move(sent));
    return;
  }
  std::function<void(const Error&)> callback = std::move(sent);
  try {
    stream_->Write(std::make_shared<Network::BuffersImpl>(pieces.data(), pieces.size()),
                   std::move(callback), BaseTask::kDefaultDeadline);
  } catch (const Error& error) {
    // No completion follows a refused operation: the write fails from a worker instead.
    GetExecutionPool()->Post([self, error] { self->OnSent(nullptr, Completion(), error); });
  }
}

Error ShortRequestDispatcher::Gather(const std::shared_ptr<BasicRequest>& request,
                                     Completion&& completion, std::vector<ConstBuffer>& pieces,
                                     std::vector<std::shared_ptr<RootTask>>& tasks,
                                     std::shared_ptr<RequestTaskBase>& root) {
  const uint64_t invoke_id = next_invoke_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Only short requests come here (the manager sends stream requests elsewhere).
  static_cast<ShortRequest&>(*request).SetInvokeId(invoke_id);
  // The response is due within the stream's time-out from now.
  const Clock::time_point deadline = stream_->GetDeadline(Clock::time_point::min());
  {
    const std::lock_guard<std::mutex> lock(in_flight_lock_);
    const bool inserted =
        in_flight_.emplace(invoke_id, InFlightEntry{request, std::move(completion), deadline})
            .second;
    if (!inserted) {
      AssertionFail(KESTROVA_SOURCE_PATH, "Gather", __LINE__);
    }
  }
  std::shared_ptr<RequestTaskBase> task;
  // A field that cannot be sent throws while the task is built; the request is in flight by
  // now, so the connection's failure answers it.
  const Error refused =
      InvokeCatchingError([&task, &request] { task = RequestTaskT<false, false>::Make(request); });
  if (refused) {
    return refused;
  }
  for (std::size_t i = 0; i < task->ChildCount(); ++i) {
    const std::shared_ptr<BasicTask>& child = task->Child(i);
    const auto* tie = dynamic_cast<const SendTieTask*>(child.get());
    if (tie != nullptr && tie->IsEmpty()) {
      // One plain write: its bytes join the gathered write (the tie, kept in `task`, owns the
      // copies some of them point at).
      pieces.insert(pieces.end(), tie->Pieces().begin(), tie->Pieces().end());
      continue;
    }
    // A step that is more than one write runs in a tree of its own, after what is gathered.
    if (!root) {
      root = TieSender::Make();
    }
    if (!pieces.empty()) {
      auto gathered = std::make_shared<SendTieTask>();
      for (const ConstBuffer& piece : pieces) {
        gathered->AddBuffer(piece);
      }
      root->AddChild(std::move(gathered));
      pieces.clear();
    }
    root->AddChild(child);
  }
  tasks.push_back(std::move(task));
  return Error();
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
  // The header (u32 result code, u64 invoke id) in one read, served from the socket's
  // read-ahead when the answers come in bursts. The deadline is the oldest in-flight
  // request's (still in the future, so the stream keeps it), or the stream's default.
  const ConstBuffer header[] = {MutableBuffer(&result_, sizeof result_),
                                MutableBuffer(&invoke_id_, sizeof invoke_id_)};
  try {
    stream_->Read(
        std::make_shared<Network::BuffersImpl>(header, 2),
        [self](const Error& error) { self->OnResponse(error); }, oldest_deadline);
  } catch (const Error& error) {
    // No completion follows a refused read: it fails from a worker, as the state lock is held.
    GetExecutionPool()->Post([self, error] { self->OnResponse(error); });
  }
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
