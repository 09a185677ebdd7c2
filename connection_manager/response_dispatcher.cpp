#include "connection_manager/response_dispatcher.h"

#include <utility>

#include "common/thread.h"
#include "common/trace.h"
#include "connection_manager/request_task.h"
#include "connection_manager/stream_response_dispatcher.h"
#include "connection_manager/tasks.h"

namespace Kestrova {

ResponseDispatcher::ResponseDispatcher(const std::shared_ptr<Network::AsyncStream>& stream,
                                       AcceptorInterface* acceptor, uint64_t limit)
    : stream_(stream),
      acceptor_(acceptor),
      semaphore_(std::make_shared<Async::Semaphore>(GetExecutionPool(), limit)) {}

std::shared_ptr<ResponseDispatcher> ResponseDispatcher::SharedSelf() {
  return std::static_pointer_cast<ResponseDispatcher>(shared_from_this());
}

void ResponseDispatcher::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                        Completion&& completion) {
  StreamPtr stream = stream_.lock();
  // Relaxed: a request that slips past a shutdown racing with it is failed by the shut stream
  // (its read) or by the shut pipeline (its response), never lost.
  if (!stream || stopping_.load(std::memory_order_relaxed)) {
    PostCallback(std::move(completion), KESTROVA_ERROR(0x980009, "Canceled."));
    return;
  }
  semaphore_->Execute(
      [self = SharedSelf(), request = std::move(request),
       stream = std::move(stream)](std::function<void(const Error&)>&& admitted) {
        self->ReadRequest(request, std::move(admitted), stream);
      },
      std::move(completion));
}

void ResponseDispatcher::ReadRequest(RequestPtr request, Completion completion, StreamPtr stream) {
  std::shared_ptr<RequestTaskBase> task;
  try {
    task = RequestTaskT<true, false>::Make(request);
  } catch (const Error& error) {
    // Runs as a pool task: thrown on, the completion and its permit would be lost for good.
    Fail(std::move(completion), stream, error);
    return;
  }
  task->BeginExecute(
      stream, [self = SharedSelf(), request, completion = std::move(completion), stream](
                  const Error& error) { self->InputReceived(request, completion, stream, error); });
}

void ResponseDispatcher::InputReceived(RequestPtr request, Completion completion, StreamPtr stream,
                                       const Error& error) {
  if (error.GetCode() != 0) {
    Fail(std::move(completion), stream, error);
    return;
  }
  if (IsStream() != request->IsStream()) {
    // Answered, so the client learns why; the connection is not handed back, so it closes once
    // that answer is written and nothing else holds it.
    OnExecuted(std::move(request), std::move(completion), std::move(stream),
               KESTROVA_ERROR(0x980195, "Wrong request type."));
    return;
  }
  if (!request->IsStream()) {
    // The next type id is read while this request executes.
    ContinueReading(stream);
  }
  try {
    request->SetPeer(stream->GetPeer());
  } catch (const Error& peer_error) {
    Fail(std::move(completion), stream, peer_error);
    return;
  }
  const BasicRequest::Handler handler = request->TakeHandler();
  RunRequestHandler(handler, [self = SharedSelf(), request, completion = std::move(completion),
                              stream](const Error& outcome) {
    self->OnExecuted(request, completion, stream, outcome);
  });
}

void ResponseDispatcher::StoreResult(BasicRequest& request, const Error& error) {
  request.GetResult() = error.GetCode() != 0 ? request.MapResultCode(error.GetCode()) : 0;
}

void ResponseDispatcher::WriteResponse(RequestPtr request, Completion completion,
                                       StreamPtr stream) {
  std::shared_ptr<ResponseDispatcher> self = SharedSelf();
  std::shared_ptr<RequestTaskBase> task;
  try {
    task = RequestTaskT<true, true>::Make(request);
  } catch (const Error& error) {
    // A response that cannot be built (a field refused) ends as a write that failed. Posted:
    // the caller holds the pipeline's lock, which the failure path takes again.
    GetExecutionPool()->Post([self = std::move(self), request = std::move(request),
                              completion = std::move(completion), stream = std::move(stream),
                              error]() mutable {
      self->ResponseSent(std::move(request), std::move(completion), std::move(stream), error);
    });
    return;
  }
  task->BeginExecute(
      stream, [self = std::move(self), request, completion = std::move(completion), stream](
                  const Error& error) { self->ResponseSent(request, completion, stream, error); });
}

void ResponseDispatcher::Fail(Completion completion, const StreamPtr& stream, const Error& error) {
  PostCallback(std::move(completion), error);
  ShutdownStream(stream, error);
}

void ResponseDispatcher::ShutdownStream(const StreamPtr& stream, const Error& error) {
  // Several failures may race here: the stream is shut once.
  if (stopping_.exchange(true)) {
    return;
  }
  if (stream) {
    stream->Shutdown(error);
  }
}

void ResponseDispatcher::Shutdown(const Error& error) {
  ShutdownStream(stream_.lock(), error);
}

ShortResponseDispatcher::ShortResponseDispatcher(
    const std::shared_ptr<Network::AsyncStream>& stream, AcceptorInterface* acceptor,
    uint64_t limit)
    : ResponseDispatcher(stream, acceptor, limit) {}

void ShortResponseDispatcher::ContinueReading(const StreamPtr& stream) {
  Acceptor()->ServeStream(stream, weak_from_this());
}

RequestPipeline::Consumer ShortResponseDispatcher::MakeWriter(const StreamPtr& stream) {
  return [self = std::static_pointer_cast<ShortResponseDispatcher>(SharedSelf()), stream](
             RequestPtr&& request, Completion&& completion) {
    self->WriteResponse(std::move(request), std::move(completion), stream);
  };
}

void ShortResponseDispatcher::ShutdownStream(const StreamPtr& stream, const Error& error) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pipeline_.Shutdown(error);
  }
  ResponseDispatcher::ShutdownStream(stream, error);
}

void ShortResponseDispatcher::OnExecuted(RequestPtr request, Completion completion,
                                         StreamPtr stream, const Error& error) {
  StoreResult(*request, error);
  const RequestPipeline::Consumer writer = MakeWriter(stream);
  const std::lock_guard<std::mutex> lock(mutex_);
  pipeline_.ExecuteRequest(std::move(request), std::move(completion));
  pipeline_.ProcessIfIdle(writer);
}

void ShortResponseDispatcher::ResponseSent(RequestPtr /*request*/, Completion completion,
                                           StreamPtr stream, const Error& error) {
  if (error.GetCode() != 0) {
    Fail(std::move(completion), stream, error);
    return;
  }
  PostCallback(std::move(completion), Error());
  const RequestPipeline::Consumer writer = MakeWriter(stream);
  const std::lock_guard<std::mutex> lock(mutex_);
  pipeline_.ProcessNext(writer);
}

std::shared_ptr<ResponseDispatcher> MakeResponseDispatcher(
    bool is_stream, const std::shared_ptr<Network::AsyncStream>& stream,
    AcceptorInterface* acceptor, uint64_t limit) {
  if (is_stream) {
    return std::make_shared<StreamResponseDispatcher>(stream, acceptor, limit);
  }
  return std::make_shared<ShortResponseDispatcher>(stream, acceptor, limit);
}

}  // namespace Kestrova
