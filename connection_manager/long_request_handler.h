#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/exception.h"
#include "connection_manager/field_tasks.h"
#include "connection_manager/ties.h"
#include "network/async_stream.h"
#include "network/job.h"

// The server's end of a long request: a request that keeps its connection to itself from its
// type id to its final code. All integers little-endian (field encodings of ties.h):
//
// | step | direction        | content                                                        |
// |------|------------------|----------------------------------------------------------------|
// | 1    | client to server | request-type id, u64 (read by the connection manager)          |
// | 2    | client to server | the parameter block: the type's parameter fields, in order,    |
// |      |                  | with no header and no invoke id                                |
// | 3    | both             | zero or more exchanges: the server sends one tie (maybe empty) |
// |      |                  | while it receives one tie (maybe empty); a command's first     |
// |      |                  | answer begins with a u32 code                                  |
// | 4    | either           | data samples or container messages on the same connection      |
// | 5    | server to client | the final result code, u32, 4 bytes alone                      |
// | 6    |                  | with the connection kept, the next request-type id follows     |

namespace Kestrova {

// Holds one long request's connection for the command that serves it. Made only as the base
// of a handler type (with std::make_shared, handled as std::shared_ptr<LongRequestHandler>);
// the handler type gives its own start step, which receives the parameter block.
//
// The command talks to the client only through the handler: Interact / InteractWithClient for
// every block, GetStream for the sample streams and container messages, and exactly one
// RespondFinally at the end. Users keep at most one read and one write pending on the
// connection: each exchange starts from the completion of the one before.
//
// Threads: Start runs on the worker that read the request-type id, every later step on the
// workers that deliver the stream completions. The members are not locked: only the step that
// currently runs touches them.
//
// Lifetime: pending operations hold shared references to the handler. Destroyed while still
// holding the connection (after RespondFinally with keep false, a failed exchange, or a
// command that never called RespondFinally) it prints "Request handler died with not released
// connection." and shuts the connection down with 0x980191 around 0x980009 "Request handler
// died.". Its job guard keeps the connection manager's stop waiting until it is gone.
class LongRequestHandler : public std::enable_shared_from_this<LongRequestHandler> {
 public:
  using Completion = std::function<void(const Error&)>;

  // `start`: the handler type's start step, run by Start.
  explicit LongRequestHandler(std::function<void()> start);
  LongRequestHandler(const LongRequestHandler&) = delete;
  LongRequestHandler& operator=(const LongRequestHandler&) = delete;
  // Never throws; see the class comment.
  ~LongRequestHandler();

  // Takes the connection (stream and guard copied, release moved in) and runs a copy of the
  // start step on this thread. An empty start step throws std::bad_function_call to the
  // caller, with the connection already held. Called once, by the connection manager.
  void Start(const std::shared_ptr<Network::AsyncStream>& stream, std::function<void()>&& release,
             const std::shared_ptr<FinalizedJobGuard>& guard);

  // The connection; empty once it has been given back.
  std::shared_ptr<Network::AsyncStream> GetStream() const { return stream_; }

  // The end of the connection, as its connection manager sees it (set by the watch on the
  // peer's end, whichever party holds the connection then). Attached before Start.
  void AttachCancelFlag(std::shared_ptr<const std::atomic<bool>> flag) {
    cancel_flag_ = std::move(flag);
  }

  // True once the connection has ended: a command that runs a stream looks here before each
  // sample, since bytes read after the end are what the client sent before it, and nobody reads
  // what would be sent. Any thread.
  bool IsConnectionClosed() const noexcept {
    return cancel_flag_ && cancel_flag_->load(std::memory_order_acquire);
  }

  // The parameter block has arrived: the pending callback becomes a no-op (the previous one
  // is dropped uncalled).
  void ResetPendingCallback();

  // One exchange: `send` queues the fields to write on a TieSender, `receive` the fields to
  // read on a TieReceiver; both halves then run at once on the connection. `completion` runs
  // once: at the first failing half, with its Error, or after both halves succeeded (an empty
  // half succeeds at once). A failing half first shuts the connection down with 0x980191
  // around its Error. An Error that `send` or `receive` throws is posted to the completion
  // with nothing started, and so is 0x980009 "Canceled." once the connection has ended. The fields
  // must stay alive until the completion has run. The connection must be held (an assertion
  // otherwise).
  void Interact(std::function<void(TieSender&)> send, std::function<void(TieReceiver&)> receive,
                Completion&& completion);

  // Ends the request: calls and clears the pending callback (with success) when set, then
  // sends `code` as 4 bytes alone. Once they are written and `keep_connection` is true, the
  // connection goes back to reading request ids (ReleaseConnection); otherwise the handler
  // keeps it until it is destroyed. A command calls it exactly once.
  static void RespondFinally(std::shared_ptr<LongRequestHandler> handler, unsigned int code,
                             bool keep_connection);

  // Lets go of the connection. With a pending callback set, that callback is dropped and the
  // connection is not handed back; otherwise the release function arms the next id read.
  // Called only by RespondFinally's completion.
  void ReleaseConnection();

 private:
  std::function<void()> start_;
  std::shared_ptr<FinalizedJobGuard> guard_;
  std::shared_ptr<Network::AsyncStream> stream_;
  std::function<void()> release_;
  Completion pending_;
  std::shared_ptr<const std::atomic<bool>> cancel_flag_;
};

namespace detail {

// Adds the fields of `fields` (a tuple of references; a nested tuple, such as a reference to
// a tuple of values, adds its elements in order) to the tie, sending or receiving as the tie
// is. Taken as it comes, so that the elements of a nested tuple of values stay writable.
template <class Tie, class Tuple>
void AddTupleFields(Tie& tie, Tuple& fields) {
  std::apply(
      [&tie](auto&... field) {
        (
            [&tie](auto& one) {
              using Field = std::remove_cvref_t<decltype(one)>;
              if constexpr (IsTuple<Field>::value) {
                AddTupleFields(tie, one);
              } else if constexpr (std::is_same_v<Tie, SendTieTask>) {
                tie.Add(std::as_const(one));
              } else {
                tie.AddReceive(one);
              }
            }(field),
            ...);
      },
      fields);
}

template <class Tie, class Task, class Tuple>
void AddTuple(Task& task, const Tuple& fields) {
  if constexpr (std::tuple_size_v < Tuple >> 0) {
    ExtendTie<Tie>(task, [&fields](Tie& tie) { AddTupleFields(tie, fields); });
  }
}

}  // namespace detail

// The typed exchange of the long-request commands. `send` is a std::tuple of const references
// to the values to write (a SendTieTask::Temporary<unsigned int> element writes a copy),
// `receive` a std::tuple of references to the targets to fill; a nested tuple is its elements
// in order. Every element goes into one tie per direction. The values and targets must stay
// alive until `completion` has run. See LongRequestHandler::Interact.
template <class SendTuple, class ReceiveTuple>
void InteractWithClient(std::shared_ptr<LongRequestHandler> handler, SendTuple send,
                        ReceiveTuple receive, std::function<void(const Error&)>&& completion) {
  handler->Interact(
      [send](TieSender& sender) { detail::AddTuple<SendTieTask>(sender, send); },
      [receive](TieReceiver& receiver) { detail::AddTuple<ReceiveTieTask>(receiver, receive); },
      std::move(completion));
}

}  // namespace Kestrova
