#pragma once

#include <functional>
#include <memory>

#include "common/exception.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "network/async_stream.h"
#include "network/job.h"

namespace Kestrova {

// The client side of a request that keeps a connection to itself until it has finished: its
// start function runs the whole exchange (parameter block, answers, data samples, the final
// code) on the connection the long-request supervisor of its endpoint gives it.
//
// Made with std::make_shared and sent once through the client connection manager, which
// attaches a job guard to it (the stop waits until the request is destroyed). The start
// function must call its completion exactly once; when the exchange has ended normally it
// gives the connection back (ReleaseConnection) before completing, so that the next long
// request to the endpoint reuses it. A failure (Fail) closes the connection instead and is
// reported to any later step.
//
// Threads: the steps run on pool workers one after another; the members shared between the
// supervisor's steps and the start function are guarded by the mutex.
class LongRequest {
 public:
  using Completion = std::function<void(const Error&)>;
  // Runs the exchange with the request's completion.
  using StartFunction = std::function<void(Completion)>;
  // Gives the connection back to the supervisor's pool.
  using ReleaseFunction = std::function<void()>;

  explicit LongRequest(StartFunction start);
  LongRequest(const LongRequest&) = delete;
  LongRequest& operator=(const LongRequest&) = delete;
  virtual ~LongRequest();

  // The guard of the manager's request tracker, held until the request is destroyed.
  void AttachJobGuard(std::shared_ptr<FinalizedJobGuard>&& guard);
  std::shared_ptr<FinalizedJobGuard> GetJobGuard();

  // The connect step: throws the failure recorded already, if any; otherwise calls `connect`
  // and keeps the stream it returns (replacing an earlier one). What `connect` throws passes
  // on. Called under the mutex: `connect` must not call back into the request.
  void Connect(const std::function<std::shared_ptr<Network::AsyncStream>()>& connect);

  // The execute step: a failure recorded already is posted to `completion`; otherwise
  // `release` is kept and the start function runs with `completion`, on this thread. A start
  // function that throws an Error completes with it at once.
  void Execute(ReleaseFunction&& release, Completion&& completion);

  // The connection, for the start function; empty before the connect step and after the
  // connection was given back or closed.
  std::shared_ptr<Network::AsyncStream> GetStream();

  // Gives the connection back to the supervisor's pool, once: later calls (and calls after
  // Fail) do nothing. The request no longer holds the connection afterwards.
  void ReleaseConnection();

  // Records `error` as the request's failure (the first one stays) and closes the connection
  // with it, if the request holds one; the connection is never given back then.
  void Fail(const Error& error);

  // The failure recorded; success when there is none.
  Error GetFailure();

 private:
  const StartFunction start_;
  Mutex mutex_;
  std::shared_ptr<FinalizedJobGuard> guard_ KESTROVA_GUARDED_BY(mutex_);
  std::shared_ptr<Network::AsyncStream> stream_ KESTROVA_GUARDED_BY(mutex_);
  Error failure_ KESTROVA_GUARDED_BY(mutex_);
  ReleaseFunction release_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace Kestrova
