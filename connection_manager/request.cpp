#include "connection_manager/request.h"

#include <utility>

#include "common/buffer.h"
#include "common/completion.h"

namespace Kestrova {

BasicRequest::BasicRequest() : Job(std::shared_ptr<FinalizedJobGuard>()) {}

BasicRequest::~BasicRequest() = default;

void BasicRequest::SetHandler(Handler&& new_handler) {
  handler = std::move(new_handler);
}

void BasicRequest::SetHandler(std::function<void()>&& action) {
  handler = [action = std::move(action)](const Completion& completion) {
    // The outcome is settled before the completion runs: were the completion called inside
    // the catch, an Error it throws would be taken for the action's and reported a second time.
    const Error outcome = InvokeCatchingError(action);
    completion(outcome);
  };
}

BasicRequest::AnswerRoom BasicRequest::HoldAnswerBytes(uint64_t bytes, RoomResume&& resume) {
  if (!budget_) {
    held_answer_bytes_ += bytes;
    return AnswerRoom::kHeld;
  }
  // Kept here before the budget is asked, which may post the resume step at once from
  // another thread; the step handed on holds only this request, so that no allocation is made
  // for the many pieces that fit.
  room_resume_ = std::move(resume);
  room_bytes_ = bytes;
  asked_for_room_ = true;
  const AnswerRoom room =
      budget_(this, bytes, held_answer_bytes_, [this](bool counted) { ResumeAfterRoom(counted); });
  if (room == AnswerRoom::kWait) {
    return room;
  }
  room_resume_ = nullptr;
  if (room == AnswerRoom::kHeld) {
    held_answer_bytes_ += bytes;
  }
  return room;
}

void BasicRequest::ResumeAfterRoom(bool counted) {
  // Moved out first: the step usually holds this request, which holds it.
  const RoomResume resume = std::move(room_resume_);
  room_resume_ = nullptr;
  if (counted) {
    held_answer_bytes_ += room_bytes_;
  }
  if (resume) {
    resume(counted);
  }
}

void BasicRequest::TakeWalkSlot(WalkSlots::Walk&& walk) {
  if (walk_slots_) {
    walk_slots_(std::move(walk));
    return;
  }
  // Not null and owning nothing: nothing counts it, and nothing is given back.
  static const char kUnbounded = 0;
  walk(WalkSlot(WalkSlot(), &kUnbounded));
}

uint64_t BasicRequest::TakeHeldAnswerBytes() noexcept {
  // A resume step still kept would keep the request alive through itself.
  room_resume_ = nullptr;
  return std::exchange(held_answer_bytes_, 0);
}

BasicRequest::Handler BasicRequest::TakeHandler() {
  return TakeCallback(handler);
}

void BasicRequest::SetPeer(const Network::EndPoint& /*peer*/) {}

void BasicRequest::SerializeRequestBody(RequestTaskBase& /*task*/) {}

void BasicRequest::SerializeResponseBody(RequestTaskBase& /*task*/) {}

uint32_t BasicRequest::MapResultCode(uint32_t code) {
  return code;
}

bool ShortRequest::SendRequestHeader(RequestTaskBase& task) {
  KESTROVA_ASSERT(task.IsSending());
  const uint64_t request_id = GetRequestId();
  ExtendTie<SendTieTask>(task, [this, request_id](SendTieTask& tie) {
    tie.AddBuffer(tie.AddTemporary(ConstBuffer(&request_id, sizeof request_id)));
    tie.AddBuffer(ConstBuffer(&invokeId, sizeof invokeId));
  });
  return true;
}

bool ShortRequest::ReceiveRequestHeader(RequestTaskBase& task) {
  KESTROVA_ASSERT(!task.IsSending());
  ExtendTie<ReceiveTieTask>(task, [this](ReceiveTieTask& tie) { tie.AddReceive(invokeId); });
  return true;
}

bool ShortRequest::SendResponseHeader(RequestTaskBase& task) {
  KESTROVA_ASSERT(task.IsSending());
  // The code as it is now: a dispatcher that stores a later code into the request does not
  // change an answer already built.
  const uint32_t code = result;
  ExtendTie<SendTieTask>(task, [this, code](SendTieTask& tie) {
    tie.AddBuffer(tie.AddTemporary(ConstBuffer(&code, sizeof code)));
    tie.AddBuffer(ConstBuffer(&invokeId, sizeof invokeId));
  });
  return code == 0;
}

bool ContinousRequest::SendRequestHeader(RequestTaskBase& task) {
  KESTROVA_ASSERT(task.IsSending());
  const uint64_t request_id = GetRequestId();
  ExtendTie<SendTieTask>(task, [this, request_id](SendTieTask& tie) {
    tie.AddBuffer(tie.AddTemporary(ConstBuffer(&request_id, sizeof request_id)));
    // Nothing assigns an id on a connection of its own: the member stays 0.
    tie.AddBuffer(ConstBuffer(&invokeId, sizeof invokeId));
  });
  return true;
}

bool ContinousRequest::ReceiveRequestHeader(RequestTaskBase& task) {
  KESTROVA_ASSERT(!task.IsSending());
  ExtendTie<ReceiveTieTask>(task, [this](ReceiveTieTask& tie) { tie.AddReceive(invokeId); });
  return true;
}

bool ContinousRequest::SendResponseHeader(RequestTaskBase& task) {
  KESTROVA_ASSERT(task.IsSending());
  const uint32_t code = result;
  ExtendTie<SendTieTask>(task, [code](SendTieTask& tie) {
    tie.AddBuffer(tie.AddTemporary(ConstBuffer(&code, sizeof code)));
  });
  return code == 0;
}

void ContinousRequest::AddStreamStep(RequestTaskBase& /*task*/) {}

BasicRequest::Handler ContinousRequest::TakeFirstContinuation() {
  return TakeCallback(firstContinuation);
}

BasicRequest::Handler ContinousRequest::TakeSecondContinuation() {
  return TakeCallback(secondContinuation);
}

ContinousRequest::StreamFunction ContinousRequest::TakeStreamFunction() {
  return TakeCallback(streamFunction);
}

Error MakeConnectionShutdownError(const Error& reason) {
  return KESTROVA_ERROR(0x980191, "Shutting down connection by reason {%1%}", reason);
}

}  // namespace Kestrova
