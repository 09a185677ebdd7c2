#include "common/async/synchronize.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace Kestrova::Async {

Error Synchronize(const Operation& operation) {
  // Shared with the completion: an operation may keep (and destroy) its copy of the
  // completion after this function has returned.
  struct State {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    Error result;
  };

  const auto state = std::make_shared<State>();

  // The mutex is not held while the operation runs: an operation that completes inline would
  // otherwise wait for it forever.
  operation([state](const Error& error) {
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->result = error;
    state->done = true;
    state->condition.notify_one();
  });

  std::unique_lock<std::mutex> lock(state->mutex);
  state->condition.wait(lock, [&state] { return state->done; });
  return state->result;
}

}  // namespace Kestrova::Async
