#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "common/async/synchronize.h"
#include "common/exception.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace Kestrova {
class ExecutionPool;
}  // namespace Kestrova

namespace Kestrova::Async {

// Runs at most N asynchronous operations at a time on the pool; the others wait and start in
// the order of their Execute calls, each as soon as an earlier one has completed.
//
// Make it with make_shared: every started operation holds a shared reference to the
// semaphore, which therefore lives until the last started operation has completed. Execute
// is callable from any thread. An operation must call its completion exactly once; until it
// does, it keeps its permit.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  // `pool` must outlive the semaphore's operations.
  Semaphore(ExecutionPool* pool, std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  Semaphore(Semaphore&&) = delete;
  Semaphore& operator=(Semaphore&&) = delete;
  ~Semaphore() = default;

  // With a free permit, takes it and posts the operation to the pool; otherwise queues the
  // pair. Never runs the operation on the calling stack. When the operation completes, on the
  // thread that called the completion: `completion` runs with its Error, then the permit passes
  // to the oldest waiting operation (posted) or is returned. Both steps run through
  // RunPoolTask, so a throwing completion is printed and the permit still moves on.
  // Returns whether the operation took a permit now (false: it waits).
  bool Execute(Operation&& operation, std::function<void(const Error&)>&& completion);

 private:
  struct Item {
    Operation operation;
    std::function<void(const Error&)> completion;
  };

  // Posts the item's operation with the completion that releases its permit. No lock held.
  void StartItem(Item&& item);
  void Release();

  ExecutionPool* const pool_;
  Mutex mutex_;
  std::size_t free_permits_ KESTROVA_GUARDED_BY(mutex_);
  // Made when the first item has to wait: an empty deque allocates already, and a connection
  // with one request at a time makes a semaphore for each request that never queues.
  std::optional<std::deque<Item>> waiting_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace Kestrova::Async
