#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "common/exception.h"
#include "common/thread_annotations.h"
#include "connection_manager/connection_manager_interfaces.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/long_request.h"
#include "connection_manager/request.h"
#include "connection_manager/request_dispatcher.h"
#include "network/async_stream.h"
#include "network/end_point.h"

// The client side of one endpoint for requests that need a connection to themselves: stream
// requests (StreamRequestSupervisor<StreamRequestDispatcher>) and long requests
// (StreamRequestSupervisor<LongRequestExecutor>). Each keeps a pool of idle connections; a
// request takes one or opens a new one, runs its exchange on it alone and gives it back when
// the exchange has ended normally. An idle connection leaves the pool when a request takes it,
// when it has been idle for the keep-connection time or breaks (0x980196), or when the
// supervisor shuts down.
//
// Lock order: the client connection manager's map mutex, then a supervisor's lock, then the
// connector's or the stream's own locks. No completion runs under the supervisor's lock.

namespace Kestrova {

class StreamRequestDispatcher;
class LongRequestExecutor;

// The supervisor of one endpoint over `Executor`. Made with std::make_shared; any thread may
// call ExecuteRequest and Shutdown.
template <class Executor>
class StreamRequestSupervisor final : public Dispatcher {
 public:
  using StreamPtr = std::shared_ptr<Network::AsyncStream>;

  // `connector` (not owned) must outlive the supervisor's last connect callback.
  StreamRequestSupervisor(const Network::EndPoint& endpoint, ConnectorInterface* connector);

  // The stream instance carries BasicRequests (stream requests), the long instance
  // LongRequests; each refuses the other form. The completion is called exactly once, never
  // on this stack unless the request's own exchange calls it. Never blocks on the network.
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion) override;
  void ExecuteRequest(std::shared_ptr<LongRequest>&& request, Completion&& completion) override;

  // Sets stopping and shuts every idle connection down with `error`. Connections in use are
  // left to their requests; they are shut when they come back.
  void Shutdown(const Error& error) override;

  // A connection for `request`: a failed connect fails the request; otherwise the executor
  // runs it on `stream`.
  template <class Request>
  void OnConnected(const std::shared_ptr<Request>& request, const Completion& completion,
                   const StreamPtr& stream, const Error& error);

  // Puts `stream` into the idle pool; the caller arms its idle watch afterwards, so a watch
  // that ends at once finds the connection in the pool and takes it out again. Returns false,
  // having shut the stream down with MakeShuttingDownError, once the supervisor is stopping:
  // nobody would take the connection, and the stop waits for its socket. A stream already in
  // the pool is an assertion failure.
  bool ReleaseConnection(const StreamPtr& stream);

  // Takes `stream` out of the pool and shuts it down with `reason`; does nothing when it is
  // not there (a request took it, or the supervisor shut it).
  void RemoveConnection(const StreamPtr& stream, const Error& reason);

  // 0x980009 "Shutting down": the refusal once the supervisor is stopping.
  static Error MakeShuttingDownError();

  std::size_t IdleCountForTest();

 private:
  template <class Request>
  void Execute(std::shared_ptr<Request>&& request, Completion&& completion);

  std::mutex lock_;
  std::unordered_set<StreamPtr> idle_ KESTROVA_GUARDED_BY(lock_);
  const Network::EndPoint endpoint_;
  ConnectorInterface* const connector_;
  bool stopping_ KESTROVA_GUARDED_BY(lock_) = false;
};

// Runs one stream request on a connection of its own: request, response header (the code
// alone), response body and handler, then the request's stream exchange, the post-stream
// blocks and the final block (see ContinousRequest). A failure fails the request and shuts the
// connection; a normal end gives the connection back to the supervisor's pool.
class StreamRequestDispatcher final : public RequestDispatcher {
 public:
  using Supervisor = StreamRequestSupervisor<StreamRequestDispatcher>;

  StreamRequestDispatcher(std::shared_ptr<Network::AsyncStream> stream,
                          std::weak_ptr<Supervisor> supervisor);

  using Dispatcher::ExecuteRequest;
  // Sends the request; the exchange follows.
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion) override;
  // As a connection error.
  void Shutdown(const Error& error) override;

  // The write has ended: a failure fails the request, success reads the u32 result code.
  void OnSent(const std::shared_ptr<BasicRequest>& request, const Completion& completion,
              const Error& error) override;
  void AfterSend() override;
  // The exchange has ended well: the connection goes back to the pool.
  void AfterResponse() override;
  // Once per connection: shuts the stream with MakeConnectionShutdownError(error).
  void OnConnectionError(const Error& error) override;
  // The handler has consumed the response: the stream exchange follows, for a StreamRequest
  // only (anything else fails with 0x98001F "Wrong request type.").
  void OutputProcessed(const std::shared_ptr<BasicRequest>& request, const Completion& completion,
                       const Error& error) override;

  // The post-stream answer has been read.
  void PostStreamReceived(const std::shared_ptr<StreamRequest>& request,
                          const Completion& completion, const Error& error);
  // The final block has been read; `transfer_result` tells whether it carried a code.
  void FinalComplete(const std::shared_ptr<StreamRequest>& request, const Completion& completion,
                     const Error& error, bool transfer_result);

  // Pools the connection with an idle watch of the keep-connection time.
  void ReturnToPool();
  // The idle watch ended: a failure takes the connection out of the pool.
  void OnIdleEnd(const Error& result);

 private:
  void StreamDone(const std::shared_ptr<StreamRequest>& request, const Completion& completion,
                  const Error& error);
  void SendPostStream(const std::shared_ptr<StreamRequest>& request, const Completion& completion);
  void FailExchange(const Completion& completion, const Error& error);

  std::atomic<bool> error_handled_{false};
  const std::weak_ptr<Supervisor> supervisor_;
};

// Lends a connection to one long request and takes it back when the request releases it.
class LongRequestExecutor final : public std::enable_shared_from_this<LongRequestExecutor> {
 public:
  using Supervisor = StreamRequestSupervisor<LongRequestExecutor>;
  using Completion = Dispatcher::Completion;

  LongRequestExecutor(std::shared_ptr<Network::AsyncStream> stream,
                      std::weak_ptr<Supervisor> supervisor);

  // The request's execute step, with a release function that holds this executor and calls
  // ReturnToPool.
  void Execute(const std::shared_ptr<LongRequest>& request, Completion&& completion);

  void ReturnToPool();
  void OnIdleEnd(const Error& result);

 private:
  const std::shared_ptr<Network::AsyncStream> stream_;
  const std::weak_ptr<Supervisor> supervisor_;
};

}  // namespace Kestrova
