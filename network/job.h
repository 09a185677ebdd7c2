#pragma once

#include <cstdint>
#include <memory>

#include "common/condition.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace Kestrova {

// The token that lets an owner's stop wait for its work: every piece of work the owner
// started holds a shared reference to the current guard, and the guard wakes the waiters of
// its tracker when its last reference goes. Always made by a JobTracker, held through
// std::shared_ptr.
namespace detail {

// What a tracker and its guards share: guards are numbered as they are made, and each one's
// destructor records its number under the mutex, so that a waiter learns that a guard is gone
// from the destructor itself (a reference count read as 0 says nothing of what the last holder
// did before letting go).
struct JobTrackerState {
  Lockable<Condition, Mutex> lockable;
  uint64_t made KESTROVA_GUARDED_BY(lockable.mutex) = 0;
  uint64_t finalized KESTROVA_GUARDED_BY(lockable.mutex) = 0;
};

}  // namespace detail

class FinalizedJobGuard {
 public:
  FinalizedJobGuard(std::shared_ptr<detail::JobTrackerState> state, uint64_t number) noexcept;
  FinalizedJobGuard(const FinalizedJobGuard&) = delete;
  FinalizedJobGuard& operator=(const FinalizedJobGuard&) = delete;
  // Wakes every waiter of the tracker. Runs on whichever thread drops the last reference,
  // possibly after the tracker is gone: the guard keeps the lock and condition alive.
  ~FinalizedJobGuard();

 private:
  const std::shared_ptr<detail::JobTrackerState> state_;
  const uint64_t number_;
};

// Hands out the current guard and waits until it is gone. Work started while an earlier piece
// is still alive shares its guard; a new guard is made only when every holder of the previous
// one has let go. Any thread may call GetGuard at any time.
class JobTracker {
 public:
  JobTracker();
  JobTracker(const JobTracker&) = delete;
  JobTracker& operator=(const JobTracker&) = delete;
  ~JobTracker() = default;

  // The guard alive now, or a new one when none is.
  std::shared_ptr<FinalizedJobGuard> GetGuard();

  // Blocks until no reference to the guard that is current at the call is left; returns at
  // once when none is alive. Never returns when the caller itself holds a guard of this
  // tracker. A guard handed out while it waits, after the awaited one went, is not waited for.
  void WaitFinalized();
  // As WaitFinalized, but gives up at `deadline`: true when the guard is gone, false when the
  // deadline passed first. A later call still waits for the same guard.
  bool WaitFinalized(const Clock::time_point& deadline);

  // How many references to the current guard are held (0 when none is alive): the requests,
  // sockets and callbacks a WaitFinalized now would wait for. For reports only.
  uint64_t CountHolders();

 private:
  const std::shared_ptr<detail::JobTrackerState> state_;
  std::weak_ptr<FinalizedJobGuard> current_ KESTROVA_GUARDED_BY(state_->lockable.mutex);
};

// The base of objects that carry a guard for as long as they live (requests, sockets).
// Not thread-safe: attach and read the guard from one thread at a time.
class Job {
 public:
  // Takes the guard over; it may be empty.
  explicit Job(std::shared_ptr<FinalizedJobGuard>&& guard) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = 0;

  // Takes `guard` over and lets go of the one held before.
  virtual void AttachJobGuard(std::shared_ptr<FinalizedJobGuard>&& guard);
  // A copy of the guard held (maybe empty).
  virtual std::shared_ptr<FinalizedJobGuard> GetJobGuard() const;

 private:
  std::shared_ptr<FinalizedJobGuard> guard_;
};

}  // namespace Kestrova
