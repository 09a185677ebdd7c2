#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/exception.h"
#include "connection_manager/connection_manager_interfaces.h"
#include "connection_manager/request.h"
#include "connection_manager/response_dispatcher.h"
#include "network/async_stream.h"

namespace Kestrova {

// The stream kind: one stream request holds the connection through its whole exchange. After
// the request's invoke id and body it keeps the connection (no next type id is read), runs the
// handler, writes the response at once and, for code 0, runs the exchange:
//
// 1. the request's stream function (RequestStreamTask);
// 2. the first continuation, then the post-stream answer (code, and the step's portion);
// 3. the client's post-stream ask;
// 4. when the ask had a portion, the second continuation; then the final block (its code
//    only after the second continuation ran).
//
// A non-zero code at any point ends the request there with success and gives the connection
// back; every read or write failure fails the request and closes the connection. After the
// request the connection goes back to the acceptor without a dispatcher, so its next request
// gets a new one.
class StreamResponseDispatcher final : public ResponseDispatcher {
 public:
  StreamResponseDispatcher(const std::shared_ptr<Network::AsyncStream>& stream,
                           AcceptorInterface* acceptor, uint64_t limit,
                           std::shared_ptr<std::atomic<bool>> closed = nullptr);

  bool IsStream() const override { return true; }

 protected:
  // ServeStream with an empty weak pointer.
  void ContinueReading(const StreamPtr& stream) override;
  // Stores the result code and writes the response at once.
  void OnExecuted(RequestPtr request, Completion completion, StreamPtr stream,
                  const Error& error) override;
  // Continues the exchange after the response (see the class comment).
  void ResponseSent(RequestPtr request, Completion completion, StreamPtr stream,
                    const Error& error) override;

 private:
  using StreamRequestPtr = std::shared_ptr<StreamRequest>;

  // The stream function has ended: the first continuation, then the post-stream answer.
  void StreamDone(StreamRequestPtr request, Completion completion, StreamPtr stream,
                  const Error& error);
  void PostStreamSent(StreamRequestPtr request, Completion completion, StreamPtr stream,
                      const Error& error);
  void PostStreamReceived(StreamRequestPtr request, Completion completion, StreamPtr stream,
                          const Error& error);
  // Starts the final block; `transfer_result` tells whether its code leads it.
  void SendFinal(StreamRequestPtr request, Completion completion, StreamPtr stream,
                 bool transfer_result);
  // Ends the request: an error fails it, success posts the completion and hands the
  // connection back.
  void FinishStreamRequest(Completion completion, const StreamPtr& stream, const Error& error);
};

}  // namespace Kestrova
