#include "network/job.h"

#include <utility>

namespace Kestrova {

FinalizedJobGuard::FinalizedJobGuard(std::shared_ptr<Lockable<Condition, Mutex>> lockable) noexcept
    : lockable_(std::move(lockable)) {}

FinalizedJobGuard::~FinalizedJobGuard() {
  // The use count already reads 0 here, and waiters test it under this mutex: taking it
  // before notifying means no waiter can test, find 1 and then miss this wake-up.
  ScopedLock<Mutex> lock(&lockable_->mutex);
  lockable_->condition.NotifyAll();
}

JobTracker::JobTracker() : lockable_(std::make_shared<Lockable<Condition, Mutex>>()) {}

std::shared_ptr<FinalizedJobGuard> JobTracker::GetGuard() {
  ScopedLock<Mutex> lock(&lockable_->mutex);
  std::shared_ptr<FinalizedJobGuard> guard = current_.lock();
  if (!guard) {
    guard = std::make_shared<FinalizedJobGuard>(lockable_);
    current_ = guard;
  }
  return guard;
}

void JobTracker::WaitFinalized() {
  ScopedLock<Mutex> lock(&lockable_->mutex);
  // A copy, so that a guard made while this waits (the awaited one having gone) does not
  // hold this caller too.
  const std::weak_ptr<FinalizedJobGuard> awaited = current_;
  while (awaited.use_count() != 0) {
    lockable_->condition.Wait(lock);
  }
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
