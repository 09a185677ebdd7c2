#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/semaphore.h"
#include "common/exception.h"
#include "common/thread_annotations.h"
#include "connection_manager/connection_manager_interfaces.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request.h"
#include "connection_manager/walk_slots.h"
#include "network/async_stream.h"

namespace Kestrova {

class RequestTaskBase;

// Carries the requests of one accepted connection from the moment their type id has been read
// to the moment their response has been written.
//
// Admits at most `limit` requests of the connection at a time; each admitted request has its
// invoke id and body read, gives the connection back to the acceptor (so the next type id is
// read while it executes), runs its handler and has its response written.
//
// The connection's byte budget (kByteBudget) bounds the memory its requests and answers hold:
// a short request's bytes from its read until its completion; an answer being built, as its
// handler counts it (BasicRequest::HoldAnswerBytes); a built response, by what it holds (its
// write list and the larger of the bytes it views and what its handler counted), until it has
// been written. While the bytes held exceed the budget, and more than one request is held, the
// connection is not handed back; it is once enough responses have gone. An answer being built
// that does not fit waits, in the order of asking, until the client has read enough: one of
// the waiting answers at a time (the grower) waits only for the written ones, never for the
// other answers being built, which may all be waiting too; only an answer that alone exceeds
// the budget is refused. So a client that asks for large answers, or sends large requests, and
// reads nothing is slowed, never refused, and pins about the budget (at worst twice, with
// partly built answers beside the grower's). A request's completion is called exactly once:
// with success once its response is written (whatever result code the response carried), or
// with the Error that ended the request or the connection. Any failure of a read or write
// closes the connection, and so does the end of its peer, which the connection manager
// reports through Shutdown: whatever was admitted then is cancelled.
//
// Lifetime: made by MakeResponseDispatcher, owned by shared pointers. The admitted operations
// and the pending completions of its requests keep it alive; the connection refers to it only
// weakly, and it holds the connection weakly too. The acceptor must outlive it.
class ResponseDispatcher : public Dispatcher {
 public:
  // The bytes a connection's admitted short requests and their answers may hold before its
  // reading pauses and its answers wait.
  static constexpr uint64_t kByteBudget = uint64_t{64} << 20;

  // How many of the connection's requests may hold directory readers at once (WalkSlots): a
  // listing or a quota past them waits, holding no reader, until one of the others ends or
  // gives its readers back (a listing waiting for room in the budget does). Eight keep a
  // client's parallel walks overlapping the plug-in's latency on every pool worker, while what
  // they hold stays small beside the budget: one reader each for a listing, one per level with
  // more than a batch left for a quota, a descriptor and 64 KiB per reader.
  static constexpr std::size_t kWalkSlots = 8;

  // What a connection whose reading holds back (all its permits taken, or its budget
  // exceeded) still takes in, so that the peer's end behind its unread requests reaches the
  // server. The kernel's receive buffer may be full with a small part of that: on loopback a
  // few KiB of requests left over from larger segments hold hundreds of KiB of it. About two
  // thousand small requests more than the permits, small beside the budget.
  static constexpr uint64_t kIdleReadAheadBytes = uint64_t{256} << 10;

  // `limit` permits, at least 1. The stream is held weakly. `closed` is the connection's end,
  // shared with whatever else works for the connection (its other dispatchers, its long
  // requests); null gives the dispatcher one of its own.
  ResponseDispatcher(const std::shared_ptr<Network::AsyncStream>& stream,
                     AcceptorInterface* acceptor, uint64_t limit,
                     std::shared_ptr<std::atomic<bool>> closed = nullptr);

  // Admits `request` (whose type id has just been read) and carries it out. When the
  // connection is gone or the dispatcher is stopping, the completion is posted with 0x980009
  // "Canceled." and no permit is taken. Any thread.
  void ExecuteRequest(std::shared_ptr<BasicRequest>&& request, Completion&& completion) override;
  // A long request keeps the refusing default.
  using Dispatcher::ExecuteRequest;

  // Closes the connection with `error` (non-zero): nothing more is admitted, queued responses
  // fail with it. Any thread; later calls do not shut the stream again.
  void Shutdown(const Error& error) override;

  // True once the connection is being closed, by this dispatcher or by whatever else shares
  // its end. Any thread.
  bool IsClosing() const noexcept {
    return stopping_.load(std::memory_order_acquire) || closed_->load(std::memory_order_acquire);
  }

  // Whether this kind carries stream requests.
  virtual bool IsStream() const = 0;

 protected:
  using StreamPtr = std::shared_ptr<Network::AsyncStream>;
  using RequestPtr = std::shared_ptr<BasicRequest>;

  // Hands the connection back to the acceptor so the next request's type id is read.
  virtual void ContinueReading(const StreamPtr& stream) = 0;
  // Fails what the kind has queued, then, on the first call only, sets stopping and shuts the
  // stream (when there is one) down with `error`.
  virtual void ShutdownStream(const StreamPtr& stream, const Error& error);
  // The handler has completed with `error` (success or its failure, which is only the
  // request's, not the connection's): the response is due.
  virtual void OnExecuted(RequestPtr request, Completion completion, StreamPtr stream,
                          const Error& error) = 0;
  // The response's write ended with `error`.
  virtual void ResponseSent(RequestPtr request, Completion completion, StreamPtr stream,
                            const Error& error) = 0;

  // The invoke id and body (`bytes` in all) have been read, or failed with `error`.
  void InputReceived(RequestPtr request, Completion completion, StreamPtr stream,
                     const Error& error, uint64_t bytes);
  // Counts `bytes` of a built response until `completion` (returned wrapped) is called; the
  // reading of a connection paused for the budget stays paused meanwhile.
  Completion HoldResponse(uint64_t bytes, Completion&& completion);
  // What a built response holds: its task's write lists and the larger of the bytes they view
  // and `answer_bytes` (what its handler counted while building it).
  static uint64_t ResponseHeldBytes(const RequestTaskBase& task, uint64_t answer_bytes);

  // Starts the response write; ResponseSent follows on the pool. A response that cannot even
  // be built ends there too, as a failed write: no lock is taken here, as the caller may hold
  // one.
  void WriteResponse(RequestPtr request, Completion completion, StreamPtr stream);
  // The same with the response task already built: `task`, or, when it is empty, the Error
  // that building it threw.
  void WriteResponse(RequestPtr request, Completion completion, StreamPtr stream,
                     std::shared_ptr<RequestTaskBase> task, const Error& build_error);
  // Posts the completion with `error`, then closes the connection with it.
  void Fail(Completion completion, const StreamPtr& stream, const Error& error);
  // 0 for success, else the error's code as the request maps it.
  static void StoreResult(BasicRequest& request, const Error& error);

  std::shared_ptr<ResponseDispatcher> SharedSelf();
  // Watches a connection whose reading holds back for the peer's end, which then closes it,
  // taking in what comes meanwhile (kIdleReadAheadBytes) so that the end can come behind it.
  // Called under budget_mutex_ for a paused connection.
  void WatchWhilePaused(const StreamPtr& stream);

  AcceptorInterface* Acceptor() const { return acceptor_; }

  // The handlers of this connection's requests that have started and not yet completed.
  uint64_t RunningHandlers() const noexcept {
    return running_handlers_.load(std::memory_order_relaxed);
  }

 private:
  // The admitted operation: reads the invoke id and the body.
  void ReadRequest(RequestPtr request, Completion completion, StreamPtr stream);
  // Counts `bytes` of a short request until `completion` (returned wrapped) is called, and
  // hands the connection back unless the budget is exceeded: then it is handed back by the
  // call that brings the bytes held back within the budget.
  Completion HoldAndContinue(uint64_t bytes, Completion&& completion, const StreamPtr& stream);
  // Takes back `bytes` held by `requests` requests (0 for an answer's bytes), `built` of them
  // by a built response, hands a paused connection back once it is within the budget again
  // and gives room to the answers waiting for it.
  void ReleaseBytes(uint64_t bytes, uint64_t requests, uint64_t built = 0);
  // The budget's answer to `bytes` more for the answer of the request `key`, which holds
  // `held` already (see BasicRequest::BudgetHolder).
  BasicRequest::AnswerRoom HoldAnswerBytes(const void* key, uint64_t bytes, uint64_t held,
                                           BasicRequest::RoomResume&& resume);
  // The handler of the request `key` has completed: it grows no more, and no longer waits.
  void EndAnswer(const void* key);
  // Hands `walk` to the connection's walk slots, made at the first walk; with null at once when
  // the connection is closing.
  void TakeWalkSlot(WalkSlots::Walk&& walk);
  // Whether `bytes` more fit for the answer of `key`, which holds `held`: within the budget
  // with everything held, or, for the grower (the first to find no room takes that part), with
  // the built responses and its own answer alone. Called under budget_mutex_.
  bool AnswerFits(const void* key, uint64_t bytes, uint64_t held) KESTROVA_REQUIRES(budget_mutex_);
  // Counts the waiting answers that fit now, in order, and takes out their resume steps.
  void TakeRoomFor(std::vector<BasicRequest::RoomResume>& resumed) KESTROVA_REQUIRES(budget_mutex_);
  // Posts each resume step with `counted`.
  static void PostResumes(std::vector<BasicRequest::RoomResume>& resumed, bool counted);

  // An answer being built that waits for room.
  struct RoomWaiter {
    const void* key;
    uint64_t bytes;
    uint64_t held;
    BasicRequest::RoomResume resume;
  };

  std::mutex budget_mutex_;
  uint64_t held_bytes_ KESTROVA_GUARDED_BY(budget_mutex_) = 0;
  uint64_t held_requests_ KESTROVA_GUARDED_BY(budget_mutex_) = 0;
  // The part of held_bytes_ that built responses hold: it drains as the client reads.
  uint64_t built_bytes_ KESTROVA_GUARDED_BY(budget_mutex_) = 0;
  // The request whose answer may grow past the other answers being built; null when none.
  const void* grower_ KESTROVA_GUARDED_BY(budget_mutex_) = nullptr;
  // In the order they asked, the grower first; a vector, as most connections never wait.
  std::vector<RoomWaiter> room_waiters_ KESTROVA_GUARDED_BY(budget_mutex_);
  // The connection while its reading is paused for the budget; empty otherwise.
  StreamPtr paused_ KESTROVA_GUARDED_BY(budget_mutex_);
  // Made when the first walk asks: most connections never walk, and one that sends one request
  // at a time gets a dispatcher per request.
  std::shared_ptr<WalkSlots> walk_slots_ KESTROVA_GUARDED_BY(budget_mutex_);

  const std::weak_ptr<Network::AsyncStream> stream_;
  AcceptorInterface* const acceptor_;
  // Set once by the first ShutdownStream; ExecuteRequest reads it to refuse.
  std::atomic<bool> stopping_{false};
  // The connection's end: set with stopping_ (or by whatever else shares it) and shared with
  // every request admitted here, whose handlers see the end through it and stop working for an
  // answer nobody reads.
  const std::shared_ptr<std::atomic<bool>> closed_;
  const std::shared_ptr<Async::Semaphore> semaphore_;
  std::atomic<uint64_t> running_handlers_{0};
};

// The short kind: many requests in flight on one connection, answered in the order their
// handlers complete, one response write at a time. The responses that complete while a write
// is in flight leave together, in completion order, in one gathered write once it ends: a
// busy connection pays one system call per batch rather than one per response. A write that
// ends with nothing queued while other handlers of the connection still run lets the pool's
// queued tasks run before the writer rests: the completions of those handlers are often among
// them (a pipelined client's requests, read together and carried out one after the other), and
// their answers then join the next write instead of taking one each.
class ShortResponseDispatcher final : public ResponseDispatcher {
 public:
  ShortResponseDispatcher(const std::shared_ptr<Network::AsyncStream>& stream,
                          AcceptorInterface* acceptor, uint64_t limit,
                          std::shared_ptr<std::atomic<bool>> closed = nullptr);

  bool IsStream() const override { return false; }

 protected:
  // ServeStream with a weak pointer to this dispatcher, which keeps serving the connection.
  void ContinueReading(const StreamPtr& stream) override;
  // Fails the queued responses with `error` first, then the base's shutdown.
  void ShutdownStream(const StreamPtr& stream, const Error& error) override;
  // Queues the response; starts the writer when none is writing.
  void OnExecuted(RequestPtr request, Completion completion, StreamPtr stream,
                  const Error& error) override;
  // Success: posts the completion, then writes what is queued. An error: Fail.
  void ResponseSent(RequestPtr request, Completion completion, StreamPtr stream,
                    const Error& error) override;

 private:
  // A response whose handler has completed, with its task built (or the Error building it
  // threw).
  struct Response {
    RequestPtr request;
    Completion completion;
    std::shared_ptr<RequestTaskBase> task;
    Error build_error;
  };
  // The responses of one gathered write, and the one taken off the pipeline behind them that
  // could not join it (no request when there was none): it is written next.
  struct Batch;

  static Response Build(RequestPtr&& request, Completion&& completion);
  // Writes `first`, which the writer has just taken, with every queued response that can join
  // it; a response whose task does more than one plain write (or failed to build) goes alone
  // through its own task, as does one whose turn comes after such a batch. Only the writer
  // (the one step that set writing_) calls it, and without the lock: starting a write makes
  // its first attempt, the system call included, on this thread, and the steps completing
  // other requests of the connection meanwhile only queue their responses.
  void WriteFrom(Response first, const StreamPtr& stream) KESTROVA_EXCLUDES(mutex_);
  // The current write is done: takes the next queued response, if any, and writes from it;
  // with none, the writer is idle, unless `wait_for_handlers` is set and handlers of the
  // connection still run: then the writer stays busy and tries again behind the tasks queued
  // on the pool now (once: it rests if that finds nothing either).
  void WriteNext(const StreamPtr& stream, bool wait_for_handlers = false) KESTROVA_EXCLUDES(mutex_);
  // A gathered write ended with `error`: success completes its responses in order and goes
  // on; a failure fails them and the one behind them, then closes the connection.
  void BatchSent(const std::shared_ptr<Batch>& batch, const StreamPtr& stream, const Error& error);
  // Posts the successful completions of a written batch, in order.
  static void CompleteSent(std::vector<Response>& responses);

  // Never held while a completion runs (the queue only posts them) nor while a write starts.
  std::mutex mutex_;
  // The responses waiting for the writer, in completion order; built when their handler
  // completed, so their size is known (and counted) while they wait.
  // Made when the first response has to wait: an empty deque allocates already, and a
  // connection with one request at a time gets a dispatcher for each request, which never
  // queues.
  std::optional<std::deque<Response>> queue_ KESTROVA_GUARDED_BY(mutex_);
  // A write (or the start of one) is in progress.
  bool writing_ KESTROVA_GUARDED_BY(mutex_) = false;
  // Set by the shutdown: responses completing later fail with it at once.
  Error stored_error_ KESTROVA_GUARDED_BY(mutex_);
};

// Makes the dispatcher of a connection (one allocation with its shared count): the stream kind
// (stream_response_dispatcher.h) when `is_stream` is set, else the short kind. The connection
// manager passes a limit of 1000 for the short kind and the largest u64 for the stream kind,
// and the connection's end as `closed` (see ResponseDispatcher).
std::shared_ptr<ResponseDispatcher> MakeResponseDispatcher(
    bool is_stream, const std::shared_ptr<Network::AsyncStream>& stream,
    AcceptorInterface* acceptor, uint64_t limit,
    std::shared_ptr<std::atomic<bool>> closed = nullptr);

}  // namespace Kestrova
