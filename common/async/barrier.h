#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>

#include "common/exception.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace Kestrova::Async {

// Decides, for an arriving Error and the number of arrivals still expected after it, whether
// the barrier is done and with which result.
using Combiner = std::function<std::tuple<bool, Error>(const Error&, unsigned long)>;

// The combiner that every user passes: done with the arriving Error when it failed, or when it
// is the last arrival (then a success); otherwise not done.
std::tuple<bool, Error> FirstErrorCombiner(const Error& error, unsigned long remaining);

namespace Detail {

// The shared state of a barrier; always made by MakeBarrier and held by shared pointers.
class Barrier {
 public:
  // A count of 0 is an assertion failure.
  Barrier(std::size_t count, Combiner&& combiner, std::function<void(const Error&)>&& completion);
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;
  Barrier(Barrier&&) = delete;
  Barrier& operator=(Barrier&&) = delete;
  ~Barrier() = default;

  // One arrival, from any thread. The combiner runs under the mutex; the final completion
  // runs once, on the arriving thread that finished the barrier, after the mutex is released.
  // Arrivals after that are only counted. More arrivals than the count, or a combiner that is
  // not done at the last arrival, are assertion failures.
  void operator()(const Error& error);

 private:
  Mutex mutex_;
  std::size_t remaining_ KESTROVA_GUARDED_BY(mutex_);
  Combiner combiner_ KESTROVA_GUARDED_BY(mutex_);
  std::function<void(const Error&)> completion_ KESTROVA_GUARDED_BY(mutex_);
  // The result when the barrier finished without a final completion.
  Error result_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace Detail

// Joins N parallel operations into one completion: give every operation a copy as its
// completion. Copies share the state, which lives as long as any operation can still arrive.
class Barrier {
 public:
  explicit Barrier(std::shared_ptr<Detail::Barrier> state) : state_(std::move(state)) {}

  // One arrival; see Detail::Barrier::operator().
  void operator()(const Error& error) const { (*state_)(error); }

 private:
  std::shared_ptr<Detail::Barrier> state_;
};

// A barrier of `count` arrivals (at least 1). With FirstErrorCombiner, `completion` runs
// exactly once: at the first failed arrival with its Error, or at the last arrival with
// success. The combiner and the completion are moved in.
Barrier MakeBarrier(std::size_t count, Combiner&& combiner,
                    std::function<void(const Error&)>&& completion);

}  // namespace Kestrova::Async
