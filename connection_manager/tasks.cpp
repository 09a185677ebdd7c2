#include "connection_manager/tasks.h"

#include "common/completion.h"

namespace Kestrova {
namespace {

const Error kSuccess;

}  // namespace

void BaseTask::Read(std::shared_ptr<Network::Buffers> buffers, bool notify) {
  const std::shared_ptr<Network::AsyncStream> stream = GetStream();
  KESTROVA_ASSERT(stream != nullptr);
  // The callback is made first: a task that is not shared fails before the stream sees it.
  std::function<void(const Error&)> callback = MakeIoCallback(notify);
  // Counted as it starts: a read that fails fails its tree, whose count then means nothing.
  uint64_t bytes = 0;
  for (uint64_t index = 0; index < buffers->Size(); ++index) {
    bytes += (*buffers)[index]->iov_len;
  }
  CountRead(bytes);
  try {
    stream->Read(buffers, std::move(callback), kDefaultDeadline);
  } catch (const Error& error) {
    // Left to propagate, this Error would escape BeginExecute to the tree's owner, or the
    // pool's task runner from a step started by a completion, and the callback would never
    // run. No completion follows a refused operation, so this is the task's only result.
    Complete(error);
  }
}

void BaseTask::Write(std::shared_ptr<Network::Buffers> buffers, bool notify) {
  const std::shared_ptr<Network::AsyncStream> stream = GetStream();
  KESTROVA_ASSERT(stream != nullptr);
  std::function<void(const Error&)> callback = MakeIoCallback(notify);
  try {
    stream->Write(buffers, std::move(callback), kDefaultDeadline);
  } catch (const Error& error) {
    Complete(error);
  }
}

std::function<void(const Error&)> BaseTask::MakeIoCallback(bool notify) {
  std::shared_ptr<BaseTask> self = shared_from_this();
  if (notify) {
    return [self = std::move(self)](const Error& error) {
      self->OnIoComplete(error);
    };
  }
  return [self = std::move(self)](const Error& error) {
    self->Complete(error);
  };
}

void BaseTask::OnIoComplete(const Error& error) {
  if (error.GetCode() != 0) {
    Complete(error);
    return;
  }
  const Error thrown = InvokeCatchingError([this] { OnReceived(); });
  if (thrown.GetCode() != 0) {
    Complete(thrown);
  }
}

void BasicTask::BeginExecute(std::shared_ptr<ParentTask> parent) {
  KESTROVA_ASSERT(parent != nullptr);
  parent_ = std::move(parent);
  Start();
}

std::shared_ptr<Network::AsyncStream> BasicTask::GetStream() {
  if (!parent_) {
    return nullptr;
  }
  return parent_->GetStream();
}

void BasicTask::CountRead(uint64_t bytes) {
  if (parent_) {
    parent_->CountRead(bytes);
  }
}

void BasicTask::Complete(const Error& error) {
  // Taken out first: the parent may start the next child, or finish the tree, from here.
  const std::shared_ptr<ParentTask> parent = std::move(parent_);
  parent_ = nullptr;
  if (!parent) {
    return;
  }
  parent->OnChildComplete(error);
}

void RootTask::BeginExecute(const std::shared_ptr<Network::AsyncStream>& stream,
                            std::function<void(const Error&)>&& callback) {
  KESTROVA_ASSERT(callback != nullptr);
  KESTROVA_ASSERT(stream != nullptr);
  callback_ = std::move(callback);
  stream_ = stream;
  Start();
}

void RootTask::Complete(const Error& error) {
  if (!callback_) {
    return;
  }
  PostCompletion(TakeCallback(callback_), error);
}

void CallbackTask::Start() {
  const std::function<void()> step = TakeCallback(step_);
  if (!step) {
    Complete(kSuccess);
    return;
  }
  Complete(InvokeCatchingError(step));
}

void StreamTask::Start() {
  const StreamFunction function = TakeStreamFunction();
  if (!function) {
    Complete(KESTROVA_ERROR(0x980009, "Canceled."));
    return;
  }
  std::shared_ptr<BaseTask> self = shared_from_this();
  const Error thrown = InvokeCatchingError([&function, &self] { function(self); });
  if (thrown.GetCode() != 0) {
    Complete(thrown);
  }
}

}  // namespace Kestrova
