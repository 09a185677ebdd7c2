#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/exception.h"
#include "connection_manager/ties.h"
#include "connection_manager/walk_slots.h"
#include "network/end_point.h"
#include "network/job.h"

// Requests of the RPC protocol and the two headers that frame them on the wire.
//
// One request class serves both ends: the client writes the request and reads the response,
// the server reads the request and writes the response. A class's body operations add its
// fields to the request task they are handed; the task's IsSending() decides whether each
// field is written or read, so the same routine is the encoder and the decoder.
//
// Every integer is little-endian, with no padding, alignment, length prefix, checksum or
// version. The reader knows every field's length from the request class, which the type id
// (server) or the invoke id (client) selects.
//
// A short request, client to server:
//
// | offset | size     | field                                                   |
// |--------|----------|---------------------------------------------------------|
// | 0      | 8        | request-type id (GetRequestId())                        |
// | 8      | 8        | invoke id                                               |
// | 16     | variable | request body: the fields SerializeRequestBody adds      |
//
// Its response, server to client:
//
// | offset | size     | field                                                   |
// |--------|----------|---------------------------------------------------------|
// | 0      | 4        | result code: 0 success, otherwise the handler's code    |
// | 4      | 8        | invoke id of the request answered                       |
// | 12     | variable | response body (SerializeResponseBody), only for code 0  |
//
// A failed answer carries its code only, never the server's message text. Responses of one
// connection may arrive in any order; the invoke id pairs them with their requests.

namespace Kestrova {

// The base of every request. Made with std::make_shared and handled through
// std::shared_ptr: the connection managers keep a request alive while it is in flight, and
// each request task holds its request until the task is gone.
//
// Threads: a request is not locked. Its steps (reading it, running its handler, answering)
// run one after another; on a client the response body may arrive while the request's own
// write is still going, and the two then touch different members.
class BasicRequest : public Job {
 public:
  // How a request reports its end: called exactly once, success as a code-0 value.
  using Completion = std::function<void(const Error&)>;
  // The action that serves the request (server) or consumes its answer (client). It must
  // call the completion it is given exactly once.
  using Handler = std::function<void(Completion)>;

  // No guard, no handler, and result 0xFFFFFFFF: no answer yet.
  BasicRequest();
  BasicRequest(const BasicRequest&) = delete;
  BasicRequest& operator=(const BasicRequest&) = delete;
  ~BasicRequest() override;

  // Moves `new_handler` in, replacing any earlier one. Request classes call it from their
  // constructors.
  void SetHandler(Handler&& new_handler);
  // The handler becomes: run `action`, then call the completion once, with the Error the
  // action threw or with success. The completion runs after the action has returned, on the
  // thread that runs the handler, so an Error the completion itself throws reaches the
  // handler's caller and never brings a second call. An exception that is not an Error passes
  // to the handler's caller, without a completion.
  void SetHandler(std::function<void()>&& action);

  // The handler, moved out: whoever runs it takes it first, so it runs at most once. Empty
  // when none was set or it has been taken already.
  Handler TakeHandler();

  // The answer's result code, read and stored by the dispatchers: 0xFFFFFFFF until an answer
  // is known, then 0 for success or the failure's code.
  uint32_t& GetResult() noexcept { return result; }

  // True for the kinds of request that continue on a dedicated connection after their
  // headers; the dispatchers choose their path by it.
  virtual bool IsStream() const = 0;

  // Told the peer's address before the handler runs, on the server. Does nothing here.
  virtual void SetPeer(const Network::EndPoint& peer);

  // The request-type id, the first 8 bytes of the request on the wire.
  virtual uint64_t GetRequestId() const = 0;

  // Add the request's and the response's fields, in wire order, to `task` (see ties.h,
  // SerializeFields): sent fields are referenced until the task's callback has run, received
  // ones read into the request. No body by default. A field refused (a count too large)
  // throws its Error, and the task must then be dropped.
  virtual void SerializeRequestBody(RequestTaskBase& task);
  virtual void SerializeResponseBody(RequestTaskBase& task);

  // The result code sent for a handler's failure `code`. Every code goes out unchanged.
  virtual uint32_t MapResultCode(uint32_t code);

  // The header operations, called only by the request tasks (request_task.h). Each adds its
  // pieces to `task` by the tie rule, so the body added after it joins the same tie; each
  // returns whether the body follows. A task of the other direction is an assertion failure.
  virtual bool SendRequestHeader(RequestTaskBase& task) = 0;
  virtual bool ReceiveRequestHeader(RequestTaskBase& task) = 0;
  virtual bool SendResponseHeader(RequestTaskBase& task) = 0;
  // Whether an answer that has arrived has a body to read.
  virtual bool HasResponseBody() const = 0;

  // The end of the connection that carries the request, as its response dispatcher sees it:
  // a handler that works in many steps looks here between them and stops once the
  // connection is gone, since nobody will read its answer. Attached before the handler runs.
  void AttachCancelFlag(std::shared_ptr<const std::atomic<bool>> flag) {
    cancel_flag_ = std::move(flag);
  }

  // True once the connection has ended. Any thread.
  bool IsConnectionClosed() const noexcept {
    return cancel_flag_ && cancel_flag_->load(std::memory_order_acquire);
  }

  // What the byte budget of the connection that carries the request answers to the bytes an
  // answer being built asks for.
  enum class AnswerRoom : uint8_t {
    // Counted: the handler keeps them and goes on.
    kHeld,
    // Not counted yet: the connection's other answers hold the room until the client has read
    // them. The handler does nothing more now; its resume step is posted once, when the bytes
    // have been counted, or when the connection ended first (nothing counted then).
    kWait,
    // More than the budget for this answer alone: it can never be held.
    kRefused,
  };

  // The resume step of a wait: true when the bytes were counted.
  using RoomResume = std::function<void(bool counted)>;
  // Asked by `request` for `bytes` more of an answer that holds `held` bytes already; on kWait
  // it keeps `resume` and posts it once. The request outlives a kept resume step.
  using BudgetHolder = std::function<AnswerRoom(const BasicRequest* request, uint64_t bytes,
                                                uint64_t held, RoomResume&& resume)>;

  // Set by the response dispatcher before the handler runs.
  void AttachBudget(BudgetHolder holder) { budget_ = std::move(holder); }

  // A handler that builds a large answer piece by piece counts what each piece will hold in
  // memory (in the answer and in its response's write list) before it keeps it, so that the
  // answers of one connection hold no more than its budget. kHeld without a budget. On kWait
  // the piece is not kept yet: `resume` continues the handler (see AnswerRoom). On kRefused
  // the handler ends with an error instead of growing. `resume` holds what the handler needs
  // to go on, this request included. The handler's steps only.
  AnswerRoom HoldAnswerBytes(uint64_t bytes, RoomResume&& resume);

  // Hands a walk to the walk slots of the connection that carries the request (see WalkSlots):
  // `walk` runs with a slot, at once or once one is given back, or with null when the
  // connection ended first. Set by the response dispatcher before the handler runs.
  using WalkSlotTaker = std::function<void(WalkSlots::Walk&& walk)>;

  void AttachWalkSlots(WalkSlotTaker taker) { walk_slots_ = std::move(taker); }

  // A handler about to read directories takes a slot first and keeps it with its readers, so
  // that only a few walks of one connection hold readers at once. Without a taker (a request
  // served outside a connection) `walk` runs at once with a slot that bounds nothing. The
  // handler's steps only.
  void TakeWalkSlot(WalkSlots::Walk&& walk);

  // What HoldAnswerBytes counted so far.
  uint64_t HeldAnswerBytes() const noexcept { return held_answer_bytes_; }

  // Whether HoldAnswerBytes ever asked the budget: only such a request has anything to give
  // back to it.
  bool AskedForRoom() const noexcept { return asked_for_room_; }

  // What HoldAnswerBytes counted, once: the dispatcher gives it back when the answer is built
  // (and counted as such) or dropped. Called after the handler has completed.
  uint64_t TakeHeldAnswerBytes() noexcept;

  // The bytes the reads of the request's own reading tree asked for (all of them arrived when
  // the tree succeeded). Written by the tree's steps, which run one at a time, and read after
  // its completion.
  void CountInputBytes(uint64_t bytes) noexcept { input_bytes_ += bytes; }

  uint64_t GetInputBytes() const noexcept { return input_bytes_; }

 protected:
  // Named as the protocol's request classes know them.
  Handler handler;               // NOLINT(readability-identifier-naming)
  uint32_t result = 0xFFFFFFFF;  // NOLINT(readability-identifier-naming)

 private:
  std::shared_ptr<const std::atomic<bool>> cancel_flag_;
  // The end of a wait for room: counts the bytes asked for when they were, then runs the
  // handler's resume step.
  void ResumeAfterRoom(bool counted);

  BudgetHolder budget_;
  WalkSlotTaker walk_slots_;
  uint64_t held_answer_bytes_ = 0;
  // The handler's resume step and the bytes it waits for, while it waits.
  RoomResume room_resume_;
  uint64_t room_bytes_ = 0;
  bool asked_for_room_ = false;
  uint64_t input_bytes_ = 0;
};

// A request answered on the connection that carried it, among others in flight there.
class ShortRequest : public BasicRequest {
 public:
  // The invoke id the request is sent with; the client's dispatcher assigns it before the
  // request is sent (the server reads it from the wire).
  void SetInvokeId(uint64_t invoke_id) noexcept { invokeId = invoke_id; }

  bool IsStream() const override { return false; }

  // The type id as a copy, then the invoke id by reference: its bytes are taken when the
  // write runs, so an id set after the task was built, before it starts, is the one sent.
  // Returns true: the body follows.
  bool SendRequestHeader(RequestTaskBase& task) override;
  // Reads the invoke id only: the type id has been read already, to choose the acceptor
  // that made this request. Returns true.
  bool ReceiveRequestHeader(RequestTaskBase& task) override;
  // The result code as a copy of its value now, then the invoke id by reference. Returns
  // whether the code is 0: a failed answer has no body.
  bool SendResponseHeader(RequestTaskBase& task) override;

  bool HasResponseBody() const override { return result == 0; }

 protected:
  // Assigned (client) or read (server) before it is sent. Starts at 0 so that a request sent
  // without one never puts stray memory on the wire.
  uint64_t invokeId = 0;  // NOLINT(readability-identifier-naming)
};

// Binds a request kind to its type id.
template <uint64_t Id, class Kind>
class BaseRequestT : public Kind {
 public:
  uint64_t GetRequestId() const override { return Id; }
};

// The base of every request class: a short request with type id `Id`. A class sets its
// handler in its constructor and overrides the body operations that have fields, e.g.
//
//   void SerializeRequestBody(RequestTaskBase& task) override {
//     SerializeFields(task, path_, offset_);
//   }
template <uint64_t Id>
class BasicRequestT : public BaseRequestT<Id, ShortRequest> {};

class RequestStreamTask;

// A request that keeps its connection after its header exchange: after the response it runs
// its own stream exchange (the stream function), then a post-stream block each way and a
// final block, each block made of the portions its step operation adds. It travels on a
// connection of its own, so its headers carry no invoke id to match by:
//
// | block             | direction        | bytes                                              |
// |-------------------|------------------|----------------------------------------------------|
// | request           | client to server | u64 type id, u64 invoke id (always 0), the body    |
// | response          | server to client | u32 result code; the response body only for code 0 |
// | stream exchange   | either           | whatever the stream function moves                 |
// | post-stream answer| server to client | u32 result code; for code 0 the step's portion     |
// | post-stream ask   | client to server | the step's portion                                 |
// | final             | server to client | u32 result code only when the ask had a portion;   |
// |                   |                  | then, for code 0 (or no code), the step's portion  |
//
// The two continuation slots are the server's (or the client's) actions between those blocks;
// each takes a completion, like the handler, and is run at most once.
class ContinousRequest : public BasicRequest {
 public:
  // Runs the request's own exchange on a stream task; it ends that task itself (Complete).
  using StreamFunction = std::function<void(const std::shared_ptr<BaseTask>&)>;

  bool IsStream() const override { return true; }

  // The type id as a copy, then an invoke id of 0. Returns true: the body follows.
  bool SendRequestHeader(RequestTaskBase& task) override;
  // Reads the invoke id (not used). Returns true.
  bool ReceiveRequestHeader(RequestTaskBase& task) override;
  // The result code alone, as a copy of its value now. Returns whether the code is 0.
  bool SendResponseHeader(RequestTaskBase& task) override;

  bool HasResponseBody() const override { return result == 0; }

  // Adds the fields of the next portion of the exchange to `task` (the post-stream and final
  // tasks call it, in exchange order, only while the result code is 0). A step that adds
  // nothing tells the peer that nothing more follows. Adds nothing by default.
  virtual void AddStreamStep(RequestTaskBase& task);

  void SetFirstContinuation(Handler&& continuation) { firstContinuation = std::move(continuation); }

  void SetSecondContinuation(Handler&& continuation) {
    secondContinuation = std::move(continuation);
  }

  // Each moved out, leaving the slot empty.
  Handler TakeFirstContinuation();
  Handler TakeSecondContinuation();

  // Whether the step last called queued a portion. Written by the stream-request tasks.
  bool& MoreFollows() noexcept { return moreFollows; }

  void SetStreamFunction(StreamFunction&& function) { streamFunction = std::move(function); }

  // Moved out by RequestStreamTask::Make.
  StreamFunction TakeStreamFunction();

  // The task that runs (or ran) the stream function; empty before.
  std::weak_ptr<RequestStreamTask>& StreamTaskRef() noexcept { return streamTask; }

 protected:
  // Named as the protocol's request classes know them.
  Handler firstContinuation;                    // NOLINT(readability-identifier-naming)
  Handler secondContinuation;                   // NOLINT(readability-identifier-naming)
  bool moreFollows = false;                     // NOLINT(readability-identifier-naming)
  StreamFunction streamFunction;                // NOLINT(readability-identifier-naming)
  std::weak_ptr<RequestStreamTask> streamTask;  // NOLINT(readability-identifier-naming)
  // Read from the wire on the server and dropped; sent as 0.
  uint64_t invokeId = 0;  // NOLINT(readability-identifier-naming)
};

// The stream kind the dispatchers carry through the whole exchange; a request type derives
// from BaseRequestT<id, StreamRequest>.
class StreamRequest : public ContinousRequest {};

namespace MdsRequests {

// A request to a metadata server inside a transaction. Its body begins with two u64
// transaction words, both 0, before the class's own fields; a class's SerializeRequestBody
// calls this one first.
template <uint64_t Id>
class TransactionRequest : public BasicRequestT<Id> {
 public:
  // Each sets its word to 0 and returns it; the body sends (or reads into) the word itself.
  virtual uint64_t& GetTransactionWord1() {
    word1_ = 0;
    return word1_;
  }

  virtual uint64_t& GetTransactionWord2() {
    word2_ = 0;
    return word2_;
  }

  // Word 1, then word 2.
  void SerializeRequestBody(RequestTaskBase& task) override {
    SerializeFields(task, GetTransactionWord1(), GetTransactionWord2());
  }

 private:
  uint64_t word1_ = 0;
  uint64_t word2_ = 0;
};

}  // namespace MdsRequests

// The error with which a connection is shut down because of `reason`: 0x980191 "Shutting down
// connection by reason {%1%}", the reason nested as %1%.
Error MakeConnectionShutdownError(const Error& reason);

}  // namespace Kestrova
