/*
 * Lets one thread wait for a set number of Done() calls. Reset() must set the count before the
 * tasks start; the call that takes it from 1 to 0 sets a flag under the mutex, and Wait() clears
 * that flag so the object can serve another round.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Kestrova::Bench {

// Counts tasks down to zero; the last one wakes the benchmark thread.
class Completion {
 public:
  void Reset(int64_t count) { remaining_.store(count, std::memory_order_relaxed); }

  void Done() {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      condition_.notify_one();
    }
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return finished_; });
    finished_ = false;
  }

 private:
  std::atomic<int64_t> remaining_{0};
  std::mutex mutex_;
  std::condition_variable condition_;
  bool finished_ = false;
};

}  // namespace Kestrova::Bench
