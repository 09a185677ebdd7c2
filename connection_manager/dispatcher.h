#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "connection_manager/request.h"

namespace Kestrova {

// A request that keeps its connection to itself after its type id (parameter blocks, data
// samples, a final code). Only the dispatchers that carry it know more of it.
class LongRequest;

// The base of every object that takes requests for one connection or one endpoint: the
// server's response dispatchers and the client's request dispatchers and supervisors.
//
// Always owned by std::shared_ptr: a dispatcher hands out shared and weak pointers to itself
// to the completions it has pending, which keep it alive. A kind overrides the ExecuteRequest
// form it carries; the other form refuses.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Called exactly once with the request's outcome; success is a code-0 value.
  using Completion = std::function<void(const Error&)>;

  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Posts the tasks held by PostWhenDone to the thread pool, in the order they were given.
  virtual ~Dispatcher();

  // Carries `request` out and calls `completion` once. This default refuses: the completion is
  // posted to the thread pool with 0x98001F "Can't execute BasicRequest", never run here.
  virtual void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion);
  // The same for a long request; refuses with 0x98001F "Can't execute LongRequest".
  virtual void ExecuteRequest(std::shared_ptr<LongRequest>&& request, Completion&& completion);

  // Closes what the dispatcher serves with `error`; what is in flight fails with it.
  virtual void Shutdown(const Error& error) = 0;

  // Holds `task` until this dispatcher is destroyed, then posts it to the thread pool. A
  // dispatcher lives while its requests are in flight, so the task runs once the last of them
  // has finished (on the server: once its response has been written). Any thread.
  void PostWhenDone(std::function<void()>&& task);

 private:
  std::mutex final_tasks_mutex_;
  std::vector<std::function<void()>> final_tasks_;
};

// Delivers `completion` with a copy of `error` on the thread pool, never on the caller's
// stack, so callers may hold their locks. An empty completion is ignored.
void PostCallback(Dispatcher::Completion completion, const Error& error);

// Starts a request's handler with `completion`. An empty handler completes at once with
// success; a handler that throws an Error completes at once with that Error, and one that
// throws a std::exception with 0x980002 "Request handler failed: %1%." (its what()). Those
// immediate completions run on this thread, through RunPoolTask, so what the completion itself
// throws is printed to the error sink and goes no further. A handler must either call its
// completion once or throw without calling it. Callable from any thread.
void RunRequestHandler(const BasicRequest::Handler& handler,
                       const Dispatcher::Completion& completion);

// The first-in-first-out queue that serialises the work on one connection: on the server the
// finished requests whose responses wait to be written, on the client the requests that wait
// to be sent. At most one item is handed to the consumer at a time; items start in queue order;
// every queued completion is called exactly once (through its consumer's work, by Shutdown, or
// by ExecuteRequest after a shutdown).
//
// Not thread-safe: the owner serialises every call with its own lock. The completions it
// delivers itself are posted (PostCallback), so holding that lock here is safe; a consumer is
// called under it and must only start asynchronous work.
class RequestPipeline {
 public:
  using Completion = Dispatcher::Completion;
  // The work for one item. It must end, later, with a call of ProcessNext.
  using Consumer = std::function<void(std::shared_ptr<BasicRequest>&&, Completion&&)>;

  // Queues the pair, or after Shutdown posts the completion with the stored error and keeps
  // nothing.
  void ExecuteRequest(std::shared_ptr<BasicRequest> request, Completion completion);
  // Hands the front pair to `consumer`; false when the queue is empty. The pair is removed
  // first: an empty consumer throws std::bad_function_call with the pair already gone.
  bool PopFront(const Consumer& consumer);
  // Starts the consumer when nothing is in progress; returns whether it started one.
  bool ProcessIfIdle(const Consumer& consumer);
  // The current item is done: starts the next one, or leaves the pipeline idle.
  void ProcessNext(const Consumer& consumer);

  // True when no pair is queued (an item handed to the consumer is not counted).
  bool IsEmpty() const { return queue_.empty(); }

  // Forgets the item in progress, for a client that hands its queue to a new connection.
  void ResetBusy() { busy_ = false; }

  // Stores `error` (non-zero) and fails every queued pair with it, front to back; later
  // requests fail with it at once. Busy keeps its value. A second call replaces the error.
  void Shutdown(const Error& error);

 private:
  std::deque<std::pair<std::shared_ptr<BasicRequest>, Completion>> queue_;
  bool busy_ = false;
  Error stored_error_;
};

}  // namespace Kestrova
