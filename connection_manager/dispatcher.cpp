#include "connection_manager/dispatcher.h"

#include <exception>
#include <string>
#include <utility>

#include "common/completion.h"
#include "common/thread.h"

namespace Kestrova {

Dispatcher::~Dispatcher() {
  // No lock: whoever gave a task held a reference, so every PostWhenDone has returned.
  if (final_tasks_.empty()) {
    return;
  }
  GetExecutionPool()->Post(std::move(final_tasks_));
}

void Dispatcher::PostWhenDone(std::function<void()>&& task) {
  const std::lock_guard<std::mutex> lock(final_tasks_mutex_);
  final_tasks_.push_back(std::move(task));
}

void Dispatcher::ExecuteRequest(std::shared_ptr<BasicRequest>&& /*request*/,
                                Completion&& completion) {
  PostCallback(std::move(completion), KESTROVA_ERROR(0x98001F, "Can't execute BasicRequest"));
}

void Dispatcher::ExecuteRequest(std::shared_ptr<LongRequest>&& /*request*/,
                                Completion&& completion) {
  PostCallback(std::move(completion), KESTROVA_ERROR(0x98001F, "Can't execute LongRequest"));
}

void PostCallback(Dispatcher::Completion completion, const Error& error) {
  // The core posts an empty completion as it is, and the worker would then print a
  // bad-function-call for a caller that simply wanted no answer.
  if (!completion) {
    return;
  }
  PostCompletion(std::move(completion), error);
}

void RunRequestHandler(const BasicRequest::Handler& handler,
                       const Dispatcher::Completion& completion) {
  if (!handler) {
    RunPoolTask([&completion] { completion(Error()); });
    return;
  }
  // The outcome is settled outside the catch: an Error the completion throws must not be
  // taken for the handler's and answered a second time.
  // (Even an Error thrown with code 0 counts as the handler's outcome: it did not complete.)
  Error thrown;
  bool failed = false;
  try {
    handler(completion);
  } catch (const Error& error) {
    thrown = error;
    failed = true;
  } catch (const std::exception& exception) {
    // Out of memory or a standard container's refusal: the request still gets its answer,
    // so the connection's responses keep their order and the process goes on.
    thrown =
        KESTROVA_ERROR(0x980002, "Request handler failed: %1%.", std::string(exception.what()));
    failed = true;
  }
  if (failed) {
    RunPoolTask([&completion, &thrown] { completion(thrown); });
  }
}

void RequestPipeline::ExecuteRequest(std::shared_ptr<BasicRequest> request, Completion completion) {
  if (stored_error_.GetCode() != 0) {
    PostCallback(std::move(completion), stored_error_);
    return;
  }
  queue_.emplace_back(std::move(request), std::move(completion));
}

bool RequestPipeline::PopFront(const Consumer& consumer) {
  if (queue_.empty()) {
    return false;
  }
  auto [request, completion] = std::move(queue_.front());
  queue_.pop_front();
  consumer(std::move(request), std::move(completion));
  return true;
}

bool RequestPipeline::ProcessIfIdle(const Consumer& consumer) {
  if (busy_) {
    return false;
  }
  busy_ = PopFront(consumer);
  return busy_;
}

void RequestPipeline::ProcessNext(const Consumer& consumer) {
  busy_ = PopFront(consumer);
}

void RequestPipeline::Shutdown(const Error& error) {
  stored_error_ = error;
  // Taken out first: the completions are only posted, but the queue is left empty whatever a
  // post throws.
  std::deque<std::pair<std::shared_ptr<BasicRequest>, Completion>> failed;
  failed.swap(queue_);
  for (auto& [request, completion] : failed) {
    PostCallback(std::move(completion), error);
  }
}

}  // namespace Kestrova
