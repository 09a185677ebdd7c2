/*
 * Wraps a pthread condition variable whose timed waits run on the monotonic clock, so deadlines
 * built from Clock::now() fit it and wall-clock changes do not move them. Each constructor fetches
 * one shared attribute, made on first use under its own mutex. Waits take the caller's ScopedLock,
 * whose mutex pthread releases while blocked and holds again on return. Failing init, notify and
 * wait calls throw, while a timeout is an ordinary false.
 */
#include "common/condition.h"

#include <errno.h>
#include <time.h>

#include "common/exception.h"

namespace Kestrova {
namespace {

// The one condition attribute of the process, on CLOCK_MONOTONIC. Created by the first
// Condition; a failed creation leaves it uncreated so that the next construction tries again.
class MonotonicAttribute {
 public:
  MonotonicAttribute(const MonotonicAttribute&) = delete;
  MonotonicAttribute& operator=(const MonotonicAttribute&) = delete;

  // The pointer is used after the lock is released; this works because the attribute does not
  // change once created.
  static const pthread_condattr_t* Get() {
    static MonotonicAttribute attribute;
    ScopedLock<Mutex> lock(&attribute.mutex_);
    if (!attribute.created_) {
      attribute.Attr();
    }
    return &attribute.attr_;
  }

 private:
  MonotonicAttribute() = default;

  ~MonotonicAttribute() {
    if (created_) {
      pthread_condattr_destroy(&attr_);
    }
  }

  // Creates the attribute; its errors record the function name "Attr".
  void Attr() {
    if (const int result = pthread_condattr_init(&attr_); result != 0) {
      KESTROVA_THROW_API_FAIL(0x980041, result);
    }
    if (const int result = pthread_condattr_setclock(&attr_, CLOCK_MONOTONIC); result != 0) {
      // Undoes the init: created_ stays false, so the next call initialises the attribute again.
      pthread_condattr_destroy(&attr_);
      KESTROVA_THROW_API_FAIL(0x980041, result);
    }
    created_ = true;
  }

  Mutex mutex_;
  bool created_ KESTROVA_GUARDED_BY(mutex_) = false;
  pthread_condattr_t attr_ KESTROVA_GUARDED_BY(mutex_){};
};

}  // namespace

Condition::Condition() {
  if (const int result = pthread_cond_init(&condition_, MonotonicAttribute::Get()); result != 0) {
    KESTROVA_THROW_API_FAIL(0x980041, result);
  }
}

Condition::~Condition() {
  if (pthread_cond_destroy(&condition_) != 0) {
    KESTROVA_ASSERT(!"condition destroyed");
  }
}

void Condition::NotifyOne() {
  if (const int result = pthread_cond_signal(&condition_); result != 0) {
    KESTROVA_THROW_API_FAIL(0x980041, result);
  }
}

void Condition::NotifyAll() {
  if (const int result = pthread_cond_broadcast(&condition_); result != 0) {
    KESTROVA_THROW_API_FAIL(0x980041, result);
  }
}

// Can wake without a notification, so callers must recheck their predicate in a loop.
void Condition::Wait(ScopedLock<Mutex>& lock) {
  if (const int result = pthread_cond_wait(&condition_, &lock.GetLock()->mutex_); result != 0) {
    KESTROVA_THROW_API_FAIL(0x980041, result);
  }
}

// True means woken, possibly spuriously, so it does not prove the predicate holds.
bool Condition::Wait(ScopedLock<Mutex>& lock, const Clock::time_point& deadline) {
  if (deadline == Clock::time_point::max()) {
    Wait(lock);
    return true;
  }
  const int64_t nanoseconds = deadline.time_since_epoch().count();
  timespec until{};
  // For example, 1500000000 ns splits into 1 s and 500000000 ns.
  until.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  until.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  if (until.tv_nsec < 0) {
    // A deadline before the clock's epoch: already passed, and timespec needs 0 <= nsec.
    until.tv_sec = 0;
    until.tv_nsec = 0;
  }
  const int result = pthread_cond_timedwait(&condition_, &lock.GetLock()->mutex_, &until);
  if (result == 0) {
    return true;
  }
  if (result == ETIMEDOUT) {
    return false;
  }
  KESTROVA_THROW_API_FAIL(0x980041, result);
}

}  // namespace Kestrova
