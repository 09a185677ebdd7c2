/*
 * Counts arrivals down under a mutex and asks the combiner at each one whether the outcome is
 * settled. The arrival that settles it empties the combiner and takes the completion out of the
 * shared state. It then calls that completion from locals.
 */
#include "common/async/barrier.h"

#include <utility>

#include "common/trace.h"

namespace Kestrova::Async {

std::tuple<bool, Error> FirstErrorCombiner(const Error& error, unsigned long remaining) {
  if (error.GetCode() != 0 || remaining == 0) {
    return {true, error};
  }
  return {false, Error()};
}

namespace Detail {

Barrier::Barrier(std::size_t count, Combiner&& combiner,
                 std::function<void(const Error&)>&& completion)
    : remaining_(count), combiner_(std::move(combiner)), completion_(std::move(completion)) {
  KESTROVA_ASSERT(count != 0);
}

void Barrier::operator()(const Error& error) {
  std::function<void(const Error&)> completion;
  Error result;
  {
    ScopedLock<Mutex> lock(&mutex_);
    KESTROVA_ASSERT(remaining_ != 0);
    // Decremented before the combiner is asked: with a count of 3, successful arrivals pass it 2,
    // 1 and 0, and FirstErrorCombiner finishes at the 0.
    --remaining_;
    if (!combiner_) {
      return;
    }
    auto [done, combined] = combiner_(error, remaining_);
    if (!done) {
      KESTROVA_ASSERT(remaining_ != 0);
      return;
    }
    // An empty combiner marks the barrier finished: later arrivals are only counted.
    combiner_ = nullptr;
    if (!completion_) {
      result_ = std::move(combined);
      return;
    }
    completion = std::move(completion_);
    completion_ = nullptr;
    result = std::move(combined);
  }
  // Runs unlocked, so a completion that arrives at this same barrier does not deadlock.
  completion(result);
}

}  // namespace Detail

Barrier MakeBarrier(std::size_t count, Combiner&& combiner,
                    std::function<void(const Error&)>&& completion) {
  return Barrier(
      std::make_shared<Detail::Barrier>(count, std::move(combiner), std::move(completion)));
}

}  // namespace Kestrova::Async
