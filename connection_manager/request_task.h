#pragma once

#include <memory>
#include <utility>

#include "common/trace.h"
#include "connection_manager/request.h"
#include "connection_manager/ties.h"

namespace Kestrova {

// A request task of one direction of the answer: IsResponse is true for the tasks that move a
// response, false for those that move a request.
template <bool IsResponse>
class RequestTaskBaseT : public RequestTaskBase {};

// The root that moves one piece of a short request over a stream. The four instances:
//
// | IsServer | IsResponse | role                       | IsSending | filled by                   |
// |----------|------------|----------------------------|-----------|-----------------------------|
// | false    | false      | client writes a request    | true      | SendRequestHeader, then the |
// |          |            |                            |           | request body if it allows   |
// | false    | true       | client reads a response    | false     | the response body, only     |
// |          |            | body (after its header)    |           | when HasResponseBody()      |
// | true     | false      | server reads a request     | false     | ReceiveRequestHeader, then  |
// |          |            | (after its type id)        |           | the request body if allowed |
// | true     | true       | server writes a response   | true      | SendResponseHeader, then    |
// |          |            |                            |           | the body for code 0         |
//
// Every read and write carries the stream's default deadline (now plus the configured request
// timeout); no request task sets one of its own. The task holds its request until the task
// is destroyed, so the request outlives every read and write of its members. A new task is
// made for every request and every response; a task runs once.
template <bool IsServer, bool IsResponse>
class RequestTaskT final : public RequestTaskBaseT<IsResponse> {
  // Keeps construction to Make, which fills the task before anybody can start it.
  struct MakeToken {};

 public:
  RequestTaskT(MakeToken /*token*/, std::shared_ptr<BasicRequest> request)
      : request_(std::move(request)) {}

  // Makes the task and lets `request` (which must not be empty) queue its header and body on
  // it, so every field task is in place before anything runs; returns it unstarted, for
  // RootTask::BeginExecute. An Error a field throws (a count too large to send) leaves Make
  // and the half-built task is released.
  static std::shared_ptr<RequestTaskBase> Make(const std::shared_ptr<BasicRequest>& request) {
    KESTROVA_ASSERT(request != nullptr);
    auto task = std::make_shared<RequestTaskT>(MakeToken{}, request);
    if constexpr (!IsServer && !IsResponse) {
      if (request->SendRequestHeader(*task)) {
        request->SerializeRequestBody(*task);
      }
    } else if constexpr (!IsServer && IsResponse) {
      if (request->HasResponseBody()) {
        request->SerializeResponseBody(*task);
      }
    } else if constexpr (IsServer && !IsResponse) {
      if (request->ReceiveRequestHeader(*task)) {
        request->SerializeRequestBody(*task);
      }
    } else {
      if (request->SendResponseHeader(*task)) {
        request->SerializeResponseBody(*task);
      }
    }
    return task;
  }

  // The server sends what answers and the client what asks.
  bool IsSending() const override { return IsServer == IsResponse; }

  // What the tree reads is the request's input, which the server's dispatcher counts against
  // the connection's byte budget.
  void CountRead(uint64_t bytes) override { request_->CountInputBytes(bytes); }

 private:
  const std::shared_ptr<BasicRequest> request_;
};

}  // namespace Kestrova
