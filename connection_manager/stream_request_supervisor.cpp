#include "connection_manager/stream_request_supervisor.h"

#include <chrono>
#include <type_traits>
#include <utility>

#include "common/clock.h"
#include "common/thread.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/stream_request_tasks.h"
#include "connection_manager/tasks.h"

namespace Kestrova {
namespace {

// Gives `stream` back to `weak_supervisor`'s pool with an idle watch that keeps `holder` (the
// dispatcher or executor that last used the connection) alive. Without a supervisor, or once
// it is stopping, the connection is shut at once: nobody would take it, and the stop waits
// for its socket.
template <class Holder>
void ReturnStreamToPool(const std::shared_ptr<Holder>& holder,
                        const std::weak_ptr<typename Holder::Supervisor>& weak_supervisor,
                        const std::shared_ptr<Network::AsyncStream>& stream) {
  using Supervisor = typename Holder::Supervisor;
  const std::shared_ptr<Supervisor> supervisor = weak_supervisor.lock();
  if (!supervisor) {
    stream->Shutdown(Supervisor::MakeShuttingDownError());
    return;
  }
  // Pooled first, watched after: a watch that ends before the connection is in the pool would
  // find nothing to take out, and the dead connection would then be pooled unwatched.
  if (!supervisor->ReleaseConnection(stream)) {
    return;
  }
  // Saturated: a keep time of "for ever" must not wrap to a deadline in the past.
  const Clock::time_point deadline = DeadlineAfter(
      Clock::now(), std::chrono::nanoseconds(ConnectionManagerImpl::GetKeepConnectionTime()));
  // A write that finishes at its first attempt does not replace the watch (the multiplexer
  // registers a write only when it has to wait): the watch ends with success when a later
  // write has to wait and takes the direction over, else at the deadline or on an error, when
  // a connection still in the pool is taken out. Refused at once (a request that took the
  // connection meanwhile is writing already, or the socket is gone), the watch ends here.
  const Error refused = InvokeCatchingError([&holder, &stream, deadline] {
    stream->WatchWrite([holder](const Error& result) { holder->OnIdleEnd(result); }, deadline);
  });
  if (refused.GetCode() != 0) {
    holder->OnIdleEnd(refused);
  }
}

// The idle watch of a pooled connection ended with `result`.
template <class Supervisor>
void EndIdleWatch(const std::weak_ptr<Supervisor>& weak_supervisor,
                  const std::shared_ptr<Network::AsyncStream>& stream, const Error& result) {
  if (result.GetCode() == 0) {
    return;
  }
  if (const std::shared_ptr<Supervisor> supervisor = weak_supervisor.lock()) {
    supervisor->RemoveConnection(stream, MakeConnectionExpiredError(result));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// StreamRequestSupervisor

template <class Executor>
StreamRequestSupervisor<Executor>::StreamRequestSupervisor(const Network::EndPoint& endpoint,
                                                           ConnectorInterface* connector)
    : endpoint_(endpoint), connector_(connector) {}

template <class Executor>
void StreamRequestSupervisor<Executor>::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                                       Completion&& completion) {
  if constexpr (std::is_same_v<Executor, StreamRequestDispatcher>) {
    Execute(std::move(request), std::move(completion));
  } else {
    Dispatcher::ExecuteRequest(std::move(request), std::move(completion));
  }
}

template <class Executor>
void StreamRequestSupervisor<Executor>::ExecuteRequest(std::shared_ptr<LongRequest>&& request,
                                                       Completion&& completion) {
  if constexpr (std::is_same_v<Executor, LongRequestExecutor>) {
    Execute(std::move(request), std::move(completion));
  } else {
    Dispatcher::ExecuteRequest(std::move(request), std::move(completion));
  }
}

template <class Executor>
template <class Request>
void StreamRequestSupervisor<Executor>::Execute(std::shared_ptr<Request>&& request,
                                                Completion&& completion) {
  StreamPtr pooled;
  bool stopping = false;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    stopping = stopping_;
    if (!stopping && !idle_.empty()) {
      pooled = *idle_.begin();
      idle_.erase(idle_.begin());
    }
  }
  if (stopping) {
    PostCallback(std::move(completion), MakeShuttingDownError());
    return;
  }
  auto self = std::static_pointer_cast<StreamRequestSupervisor>(shared_from_this());
  if (pooled) {
    if constexpr (std::is_same_v<Request, LongRequest>) {
      // Posted: the start function runs the caller's code, which must not run under the
      // client manager's map mutex held around this call (it may complete at once, or send
      // another request).
      GetExecutionPool()->Post(
          [self, request = std::move(request), completion = std::move(completion), pooled] {
            self->OnConnected(request, completion, pooled, Error());
          });
    } else {
      OnConnected(request, completion, pooled, Error());
    }
    return;
  }
  const Error refused = InvokeCatchingError([this, &self, &request, &completion] {
    const auto connect = [this, &self, &request, &completion] {
      return connector_->Connect(
          endpoint_, [self, request, completion](const StreamPtr& stream, const Error& error) {
            self->OnConnected(request, completion, stream, error);
          });
    };
    if constexpr (std::is_same_v<Request, LongRequest>) {
      request->Connect(connect);
    } else {
      connect();
    }
  });
  if (refused.GetCode() != 0) {
    PostCallback(std::move(completion), refused);
  }
}

template <class Executor>
template <class Request>
void StreamRequestSupervisor<Executor>::OnConnected(const std::shared_ptr<Request>& request,
                                                    const Completion& completion,
                                                    const StreamPtr& stream, const Error& error) {
  if (error.GetCode() != 0) {
    PostCallback(completion, error);
    return;
  }
  auto self = std::static_pointer_cast<StreamRequestSupervisor>(shared_from_this());
  if constexpr (std::is_same_v<Request, LongRequest>) {
    const Error recorded = InvokeCatchingError(
        [&request, &stream] { request->Connect([&stream] { return stream; }); });
    if (recorded.GetCode() != 0) {
      stream->Shutdown(recorded);
      PostCallback(completion, recorded);
      return;
    }
    auto executor = std::make_shared<LongRequestExecutor>(stream, self);
    executor->Execute(request, Completion(completion));
  } else {
    auto dispatcher = std::make_shared<StreamRequestDispatcher>(stream, self);
    dispatcher->ExecuteRequest(std::shared_ptr<BasicRequest>(request), Completion(completion));
  }
}

template <class Executor>
void StreamRequestSupervisor<Executor>::Shutdown(const Error& error) {
  std::unordered_set<StreamPtr> idle;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    idle.swap(idle_);
  }
  // Outside the lock: each idle watch ends with this error and comes back to RemoveConnection,
  // which finds nothing.
  for (const StreamPtr& stream : idle) {
    stream->Shutdown(error);
  }
}

template <class Executor>
bool StreamRequestSupervisor<Executor>::ReleaseConnection(const StreamPtr& stream) {
  {
    const std::lock_guard<std::mutex> lock(lock_);
    if (!stopping_) {
      const bool inserted = idle_.insert(stream).second;
      if (!inserted) {
        AssertionFail(KESTROVA_SOURCE_PATH, "ReleaseConnection", __LINE__);
      }
      return true;
    }
  }
  stream->Shutdown(MakeShuttingDownError());
  return false;
}

template <class Executor>
void StreamRequestSupervisor<Executor>::RemoveConnection(const StreamPtr& stream,
                                                         const Error& reason) {
  {
    const std::lock_guard<std::mutex> lock(lock_);
    if (idle_.erase(stream) == 0) {
      return;
    }
  }
  stream->Shutdown(reason);
}

template <class Executor>
Error StreamRequestSupervisor<Executor>::MakeShuttingDownError() {
  return KESTROVA_ERROR(0x980009, "Shutting down");
}

template <class Executor>
std::size_t StreamRequestSupervisor<Executor>::IdleCountForTest() {
  const std::lock_guard<std::mutex> lock(lock_);
  return idle_.size();
}

template class StreamRequestSupervisor<StreamRequestDispatcher>;
template class StreamRequestSupervisor<LongRequestExecutor>;

// ---------------------------------------------------------------------------------------------
// StreamRequestDispatcher

StreamRequestDispatcher::StreamRequestDispatcher(std::shared_ptr<Network::AsyncStream> stream,
                                                 std::weak_ptr<Supervisor> supervisor)
    : RequestDispatcher(std::move(stream)), supervisor_(std::move(supervisor)) {}

void StreamRequestDispatcher::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                             Completion&& completion) {
  Send(request, completion);
}

void StreamRequestDispatcher::Shutdown(const Error& error) {
  OnConnectionError(error);
}

void StreamRequestDispatcher::OnSent(const std::shared_ptr<BasicRequest>& request,
                                     const Completion& completion, const Error& error) {
  if (error.GetCode() != 0) {
    FailExchange(completion, error);
    return;
  }
  result_ = 0;
  auto self = std::static_pointer_cast<StreamRequestDispatcher>(shared_from_this());
  // A stream response header is the code alone: there is no invoke id to match on a
  // connection of one request.
  auto task = std::make_shared<ReadCommonTask<unsigned int, RootTask>>(&result_);
  task->BeginExecute(stream_, [self, request, completion](const Error& result) {
    self->ResultReceived(request, completion, result);
  });
  AfterSend();
}

void StreamRequestDispatcher::AfterSend() {}

void StreamRequestDispatcher::AfterResponse() {
  ReturnToPool();
}

void StreamRequestDispatcher::OnConnectionError(const Error& error) {
  if (error_handled_.exchange(true)) {
    return;
  }
  stream_->Shutdown(MakeConnectionShutdownError(error));
}

void StreamRequestDispatcher::FailExchange(const Completion& completion, const Error& error) {
  PostCallback(completion, error);
  OnConnectionError(error);
}

void StreamRequestDispatcher::OutputProcessed(const std::shared_ptr<BasicRequest>& request,
                                              const Completion& completion, const Error& error) {
  if (error.GetCode() != 0) {
    // The server goes on with the exchange the handler did not follow: the connection's state
    // is unknown, so it is closed.
    FailExchange(completion, error);
    return;
  }
  const std::shared_ptr<StreamRequest> stream_request =
      std::dynamic_pointer_cast<StreamRequest>(request);
  if (!stream_request) {
    FailExchange(completion, KESTROVA_ERROR(0x98001F, "Wrong request type."));
    return;
  }
  auto self = std::static_pointer_cast<StreamRequestDispatcher>(shared_from_this());
  RequestStreamTask::Make(stream_request)
      ->BeginExecute(stream_, [self, stream_request, completion](const Error& result) {
        self->StreamDone(stream_request, completion, result);
      });
}

void StreamRequestDispatcher::StreamDone(const std::shared_ptr<StreamRequest>& request,
                                         const Completion& completion, const Error& error) {
  if (error.GetCode() != 0) {
    FailExchange(completion, error);
    return;
  }
  auto self = std::static_pointer_cast<StreamRequestDispatcher>(shared_from_this());
  std::make_shared<PostStreamRequestTaskT<false, true>>(request)->BeginExecute(
      stream_, [self, request, completion](const Error& result) {
        self->PostStreamReceived(request, completion, result);
      });
}

void StreamRequestDispatcher::PostStreamReceived(const std::shared_ptr<StreamRequest>& request,
                                                 const Completion& completion, const Error& error) {
  if (error.GetCode() != 0) {
    FailExchange(completion, error);
    return;
  }
  const uint32_t code = request->GetResult();
  if (code != 0) {
    // The connection is neither pooled nor shut: it closes when its last holder goes.
    PostCallback(completion, KESTROVA_ERROR(code, "Request result error."));
    return;
  }
  if (!request->MoreFollows()) {
    SendPostStream(request, completion);
    return;
  }
  auto self = std::static_pointer_cast<StreamRequestDispatcher>(shared_from_this());
  RunRequestHandler(request->TakeFirstContinuation(),
                    [self, request, completion](const Error& outcome) {
                      if (outcome.GetCode() != 0) {
                        self->FailExchange(completion, outcome);
                        return;
                      }
                      self->SendPostStream(request, completion);
                    });
}

void StreamRequestDispatcher::SendPostStream(const std::shared_ptr<StreamRequest>& request,
                                             const Completion& completion) {
  auto self = std::static_pointer_cast<StreamRequestDispatcher>(shared_from_this());
  std::make_shared<PostStreamRequestTaskT<false, false>>(request)->BeginExecute(
      stream_, [self, request, completion](const Error& error) {
        if (error.GetCode() != 0) {
          self->FailExchange(completion, error);
          return;
        }
        // Read before the final task starts: its own step overwrites the flag.
        const bool transfer_result = request->MoreFollows();
        std::make_shared<FinalRequestTask<false>>(request, transfer_result)
            ->BeginExecute(self->stream_,
                           [self, request, completion, transfer_result](const Error& result) {
                             self->FinalComplete(request, completion, result, transfer_result);
                           });
      });
}

void StreamRequestDispatcher::FinalComplete(const std::shared_ptr<StreamRequest>& request,
                                            const Completion& completion, const Error& error,
                                            bool transfer_result) {
  if (error.GetCode() != 0) {
    FailExchange(completion, error);
    return;
  }
  AfterResponse();
  if (!transfer_result) {
    RunRequestHandler(request->TakeSecondContinuation(), completion);
    return;
  }
  const uint32_t code = request->GetResult();
  if (code != 0) {
    PostCallback(completion, KESTROVA_ERROR(code, "Request result error."));
    return;
  }
  PostCallback(completion, Error());
}

void StreamRequestDispatcher::ReturnToPool() {
  ReturnStreamToPool(std::static_pointer_cast<StreamRequestDispatcher>(shared_from_this()),
                     supervisor_, stream_);
}

void StreamRequestDispatcher::OnIdleEnd(const Error& result) {
  EndIdleWatch(supervisor_, stream_, result);
}

// ---------------------------------------------------------------------------------------------
// LongRequestExecutor

LongRequestExecutor::LongRequestExecutor(std::shared_ptr<Network::AsyncStream> stream,
                                         std::weak_ptr<Supervisor> supervisor)
    : stream_(std::move(stream)), supervisor_(std::move(supervisor)) {}

void LongRequestExecutor::Execute(const std::shared_ptr<LongRequest>& request,
                                  Completion&& completion) {
  request->Execute([self = shared_from_this()] { self->ReturnToPool(); }, std::move(completion));
}

void LongRequestExecutor::ReturnToPool() {
  ReturnStreamToPool(shared_from_this(), supervisor_, stream_);
}

void LongRequestExecutor::OnIdleEnd(const Error& result) {
  EndIdleWatch(supervisor_, stream_, result);
}

}  // namespace Kestrova
