#include "common/async/semaphore.h"

#include <utility>

#include "common/thread.h"

namespace Kestrova::Async {

Semaphore::Semaphore(ExecutionPool* pool, std::size_t permits)
    : pool_(pool), free_permits_(permits) {}

bool Semaphore::Execute(Operation&& operation, std::function<void(const Error&)>&& completion) {
  {
    ScopedLock<Mutex> lock(&mutex_);
    if (free_permits_ == 0) {
      if (!waiting_) {
        waiting_.emplace();
      }
      waiting_->push_back(Item{std::move(operation), std::move(completion)});
      return false;
    }
    --free_permits_;
  }
  StartItem(Item{std::move(operation), std::move(completion)});
  return true;
}

void Semaphore::StartItem(Item&& item) {
  std::function<void(const Error&)> wrapped = [completion = std::move(item.completion),
                                               self = shared_from_this()](const Error& error) {
    RunPoolTask([&completion, &error] { completion(error); });
    RunPoolTask([&self] { self->Release(); });
  };
  // The task runs once: the completion is moved on, not copied (a copy would clone every
  // completion it wraps).
  pool_->Post([operation = std::move(item.operation), wrapped = std::move(wrapped)]() mutable {
    operation(std::move(wrapped));
  });
}

void Semaphore::Release() {
  Item next;
  {
    ScopedLock<Mutex> lock(&mutex_);
    if (!waiting_ || waiting_->empty()) {
      ++free_permits_;
      return;
    }
    // The permit passes to the oldest waiter: free permits stay as they are.
    next = std::move(waiting_->front());
    waiting_->pop_front();
  }
  StartItem(std::move(next));
}

}  // namespace Kestrova::Async
