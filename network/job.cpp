#include "network/job.h"

#include <algorithm>
#include <utility>

namespace Kestrova {

FinalizedJobGuard::FinalizedJobGuard(std::shared_ptr<detail::JobTrackerState> state,
                                     uint64_t number) noexcept
    : state_(std::move(state)), number_(number) {}

FinalizedJobGuard::~FinalizedJobGuard() {
  // Recorded under the mutex: the waiter that reads it then sees everything the holders did.
  ScopedLock<Mutex> lock(&state_->lockable.mutex);
  state_->finalized = std::max(state_->finalized, number_);
  state_->lockable.condition.NotifyAll();
}

JobTracker::JobTracker() : state_(std::make_shared<detail::JobTrackerState>()) {}

std::shared_ptr<FinalizedJobGuard> JobTracker::GetGuard() {
  ScopedLock<Mutex> lock(&state_->lockable.mutex);
  std::shared_ptr<FinalizedJobGuard> guard = current_.lock();
  if (!guard) {
    guard = std::make_shared<FinalizedJobGuard>(state_, ++state_->made);
    current_ = guard;
  }
  return guard;
}

void JobTracker::WaitFinalized() {
  WaitFinalized(Clock::NoDeadline());
}

bool JobTracker::WaitFinalized(const Clock::time_point& deadline) {
  ScopedLock<Mutex> lock(&state_->lockable.mutex);
  // The newest guard made so far: one made while this waits (the awaited one having gone)
  // does not hold this caller too.
  const uint64_t awaited = state_->made;
  while (state_->finalized < awaited) {
    if (!state_->lockable.condition.Wait(lock, deadline) && state_->finalized < awaited) {
      return false;
    }
  }
  return true;
}

uint64_t JobTracker::CountHolders() {
  ScopedLock<Mutex> lock(&state_->lockable.mutex);
  return static_cast<uint64_t>(current_.use_count());
}

Job::Job(std::shared_ptr<FinalizedJobGuard>&& guard) noexcept : guard_(std::move(guard)) {}

Job::~Job() = default;

void Job::AttachJobGuard(std::shared_ptr<FinalizedJobGuard>&& guard) {
  // The old guard is released here, possibly waking a tracker's waiter.
  guard_ = std::move(guard);
}

std::shared_ptr<FinalizedJobGuard> Job::GetJobGuard() const {
  return guard_;
}

}  // namespace Kestrova
