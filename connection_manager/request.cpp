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
