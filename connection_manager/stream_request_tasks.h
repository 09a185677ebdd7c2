#pragma once

#include <bit>
#include <memory>
#include <utility>

#include "common/buffer.h"
#include "common/completion.h"
#include "common/exception.h"
#include "connection_manager/request.h"
#include "connection_manager/tasks.h"
#include "connection_manager/ties.h"
#include "network/buffers.h"

// The tasks that carry a stream request past its response: the request's own stream
// exchange, the post-stream block each way and the final block (see ContinousRequest for the
// layout). Each is made for one step, started once with RootTask::BeginExecute and holds its
// request until it is destroyed.

namespace Kestrova {

// The result code moves as raw native bytes.
static_assert(std::endian::native == std::endian::little);

// A post-stream block of one direction: IsResponse true for the server's answer, false for
// the client's ask.
template <bool IsResponse>
class PostStreamTaskBaseT : public RequestTaskBase {};

// What the post-stream and final tasks share. When transferResult is set the block begins with
// the request's u32 result code (written from the request on the server, read into it on the
// client); a non-zero code ends the task there, with success: the code in the request tells
// the failure. Otherwise, or for code 0, the request's step adds the block's portion; the
// request's more-follows flag is then set exactly when the step queued something, and a task
// whose step queued nothing completes at once.
template <class Base, bool IsServer>
class StreamRequestTaskMixin : public Base {
 public:
  StreamRequestTaskMixin(std::shared_ptr<ContinousRequest> stream_request, bool transfer_result)
      : request(std::move(stream_request)), transferResult(transfer_result) {
    KESTROVA_ASSERT(this->request != nullptr);
  }

  void Start() override {
    if (!transferResult) {
      ContinueStep();
      return;
    }
    auto buffers = std::make_shared<Network::BuffersImpl>(
        MutableBuffer(&request->GetResult(), sizeof(uint32_t)));
    if constexpr (IsServer) {
      this->Write(std::move(buffers), true);
    } else {
      this->Read(std::move(buffers), true);
    }
  }

  void OnReceived() override {
    if (request->GetResult() != 0) {
      this->Complete(Error());
      return;
    }
    ContinueStep();
  }

 protected:
  // Named as the request tasks know them.
  const std::shared_ptr<ContinousRequest> request;  // NOLINT(readability-identifier-naming)
  const bool transferResult;                        // NOLINT(readability-identifier-naming)

 private:
  void ContinueStep() {
    // A step that refuses a field ends the task with its Error; thrown on, it would leave
    // BeginExecute (or a stream completion) with the callback never called.
    const Error refused = InvokeCatchingError([this] { request->AddStreamStep(*this); });
    if (refused.GetCode() != 0) {
      this->Complete(refused);
      return;
    }
    request->MoreFollows() = !this->IsEmpty();
    // Without children this completes at once with success.
    this->OnChildComplete(Error());
  }
};

// The post-stream block: the server answers (IsResponse true: the code, then for code 0 the
// step's portion) and the client asks (IsResponse false: the step's portion alone).
template <bool IsServer, bool IsResponse>
class PostStreamRequestTaskT final
    : public StreamRequestTaskMixin<PostStreamTaskBaseT<IsResponse>, IsServer> {
 public:
  explicit PostStreamRequestTaskT(std::shared_ptr<ContinousRequest> stream_request)
      : StreamRequestTaskMixin<PostStreamTaskBaseT<IsResponse>, IsServer>(std::move(stream_request),
                                                                          IsResponse) {}

  bool IsSending() const override { return IsServer == IsResponse; }
};

// The final block, server to client; the code leads it only when `transfer_result` is set.
template <bool IsServer>
class FinalRequestTask final : public StreamRequestTaskMixin<RequestTaskBase, IsServer> {
 public:
  FinalRequestTask(std::shared_ptr<ContinousRequest> stream_request, bool transfer_result)
      : StreamRequestTaskMixin<RequestTaskBase, IsServer>(std::move(stream_request),
                                                          transfer_result) {}

  bool IsSending() const override { return IsServer; }
};

// Runs a request's stream function on the connection. The function is moved out of the
// request at Make, so it runs at most once; a second start finds none and completes with
// 0x980009 "Canceled.".
class RequestStreamTask final : public StreamTask {
  struct MakeToken {};

 public:
  RequestStreamTask(MakeToken /*token*/, const std::shared_ptr<ContinousRequest>& request)
      : request_(request), streamFunction(request->TakeStreamFunction()) {}

  // Makes the task with the request's stream function and points the request at it (weakly,
  // replacing an earlier task). Returned unstarted.
  static std::shared_ptr<RequestStreamTask> Make(const std::shared_ptr<ContinousRequest>& request) {
    KESTROVA_ASSERT(request != nullptr);
    auto task = std::make_shared<RequestStreamTask>(MakeToken{}, request);
    request->StreamTaskRef() = task;
    return task;
  }

  StreamFunction TakeStreamFunction() override { return TakeCallback(streamFunction); }

 private:
  const std::weak_ptr<ContinousRequest> request_;
  StreamFunction streamFunction;  // NOLINT(readability-identifier-naming)
};

}  // namespace Kestrova
