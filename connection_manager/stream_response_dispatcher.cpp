/*
 * Takes a stream request on the server side from its executed handler to the return of its
 * connection, as a chain of asynchronous steps. Each step starts a root task on the stream, and
 * the task's callback enters the next method, carrying the dispatcher, completion and stream. The
 * steps share state through the request: its result code and more-follows flag decide whether the
 * chain goes on. Each branch ends in Fail or in FinishStreamRequest.
 */
#include "connection_manager/stream_response_dispatcher.h"

#include <utility>

#include "connection_manager/dispatcher.h"
#include "connection_manager/stream_request_tasks.h"
#include "connection_manager/tasks.h"

namespace Kestrova {

StreamResponseDispatcher::StreamResponseDispatcher(
    const std::shared_ptr<Network::AsyncStream>& stream, AcceptorInterface* acceptor,
    uint64_t limit, std::shared_ptr<std::atomic<bool>> closed)
    : ResponseDispatcher(stream, acceptor, limit, std::move(closed)) {}

void StreamResponseDispatcher::ContinueReading(const StreamPtr& stream) {
  // No dispatcher goes with the connection: its next request, of whatever kind, gets its own.
  Acceptor()->ServeStream(stream, std::weak_ptr<Dispatcher>());
}

void StreamResponseDispatcher::OnExecuted(RequestPtr request, Completion completion,
                                          StreamPtr stream, const Error& error) {
  // A handler error does not fail the request here. It travels to the client as the code, and
  // ResponseSent reads it back to decide whether the exchange begins.
  StoreResult(*request, error);
  // One request at a time on this connection: nothing to queue behind.
  WriteResponse(std::move(request), std::move(completion), std::move(stream));
}

void StreamResponseDispatcher::ResponseSent(RequestPtr request, Completion completion,
                                            StreamPtr stream, const Error& error) {
  StreamRequestPtr stream_request = std::dynamic_pointer_cast<StreamRequest>(request);
  if (error.GetCode() != 0) {
    if (stream_request) {
      // Dropped unrun: nothing of the exchange follows a failed response.
      stream_request->TakeStreamFunction();
    }
    Fail(std::move(completion), stream, error);
    return;
  }
  // The cast is checked only after this test: a request of another type that ended with a non-zero
  // code needs no exchange and still finishes normally.
  if (request->GetResult() != 0) {
    FinishStreamRequest(std::move(completion), stream, Error());
    return;
  }
  if (!stream_request) {
    Fail(std::move(completion), stream, KESTROVA_ERROR(0x98001F, "Wrong request type."));
    return;
  }
  const std::shared_ptr<RequestStreamTask> task = RequestStreamTask::Make(stream_request);
  // The task refers to the request only weakly, and the request to the task likewise, so this
  // capture keeps the request alive. Once this method returns, the task lives by the references
  // its stream function kept, and the chain moves on when that function calls Complete.
  task->BeginExecute(stream, [self = SharedSelf(), stream_request,
                              completion = std::move(completion), stream](const Error& result) {
    static_cast<StreamResponseDispatcher&>(*self).StreamDone(stream_request, completion, stream,
                                                             result);
  });
}

void StreamResponseDispatcher::StreamDone(StreamRequestPtr request, Completion completion,
                                          StreamPtr stream, const Error& error) {
  if (error.GetCode() != 0) {
    Fail(std::move(completion), stream, error);
    return;
  }
  RunRequestHandler(request->TakeFirstContinuation(), [self = SharedSelf(), request, completion,
                                                       stream](const Error& outcome) {
    // Must come before the task starts, which writes the code straight from the request. With
    // 0x980009 the block is those four bytes alone; with 0 the request's step may add its portion.
    StoreResult(*request, outcome);
    auto task = std::make_shared<PostStreamRequestTaskT<true, true>>(request);
    task->BeginExecute(stream, [self, request, completion, stream](const Error& result) {
      static_cast<StreamResponseDispatcher&>(*self).PostStreamSent(request, completion, stream,
                                                                   result);
    });
  });
}

void StreamResponseDispatcher::PostStreamSent(StreamRequestPtr request, Completion completion,
                                              StreamPtr stream, const Error& error) {
  if (error.GetCode() != 0) {
    Fail(std::move(completion), stream, error);
    return;
  }
  // The task reports success for a refused continuation too, so the code has to be tested apart
  // from the error.
  if (request->GetResult() != 0) {
    FinishStreamRequest(std::move(completion), stream, Error());
    return;
  }
  // The second argument false makes this task read, with no leading code.
  auto task = std::make_shared<PostStreamRequestTaskT<true, false>>(request);
  task->BeginExecute(stream, [self = SharedSelf(), request, completion = std::move(completion),
                              stream](const Error& result) {
    static_cast<StreamResponseDispatcher&>(*self).PostStreamReceived(request, completion, stream,
                                                                     result);
  });
}

void StreamResponseDispatcher::PostStreamReceived(StreamRequestPtr request, Completion completion,
                                                  StreamPtr stream, const Error& error) {
  if (error.GetCode() != 0) {
    Fail(std::move(completion), stream, error);
    return;
  }
  // The flag now describes the client's ask, whose step overwrote the value left by the answer.
  // When it is false, the second continuation stays untaken.
  if (!request->MoreFollows()) {
    SendFinal(std::move(request), std::move(completion), std::move(stream), false);
    return;
  }
  RunRequestHandler(request->TakeSecondContinuation(), [self = SharedSelf(), request, completion,
                                                        stream](const Error& outcome) {
    StoreResult(*request, outcome);
    static_cast<StreamResponseDispatcher&>(*self).SendFinal(request, completion, stream, true);
  });
}

void StreamResponseDispatcher::SendFinal(StreamRequestPtr request, Completion completion,
                                         StreamPtr stream, bool transfer_result) {
  auto task = std::make_shared<FinalRequestTask<true>>(request, transfer_result);
  // The request is not captured because the task itself holds it and no later step needs it.
  task->BeginExecute(stream, [self = SharedSelf(), completion = std::move(completion),
                              stream](const Error& result) {
    static_cast<StreamResponseDispatcher&>(*self).FinishStreamRequest(completion, stream, result);
  });
}

void StreamResponseDispatcher::FinishStreamRequest(Completion completion, const StreamPtr& stream,
                                                   const Error& error) {
  if (error.GetCode() != 0) {
    Fail(std::move(completion), stream, error);
    return;
  }
  PostCallback(std::move(completion), Error());
  // Comes last, since the acceptor may start another request on the stream from here on.
  ContinueReading(stream);
}

}  // namespace Kestrova
