#pragma once

#include <pthread.h>

#include <utility>

#include "common/spinlock.h"
#include "common/thread_annotations.h"

namespace Kestrova {

class Condition;

// A POSIX mutex. Kind 0 (every mutex of the system) is a plain mutex that must not be locked
// again by its holder; kind 1 is recursive; kind 2 (kAdaptive) is a plain mutex that spins a
// little before it sleeps, for very short sections that many threads take at once. Set up by
// static initialisation, so constructing one cannot fail. Lock and Unlock failures throw
// ErrorT<0x980040> with the system error.
class KESTROVA_CAPABILITY("mutex") Mutex {
 public:
  static constexpr int kAdaptive = 2;

  explicit Mutex(int kind = 0) noexcept;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  void Lock() KESTROVA_ACQUIRE();
  void Unlock() KESTROVA_RELEASE();

 private:
  friend class Condition;

  pthread_mutex_t mutex_;
};

// A value kept together with the lock that guards it, for small values that several
// threads read and that change rarely.
template <class T, class Lock = Spin>
class Locked {
 public:
  Locked() = default;

  explicit Locked(T value) : value_(std::move(value)) {}

  T Get() const {
    ScopedLock<Lock> guard(&lock_);
    return value_;
  }

  void Set(T value) {
    ScopedLock<Lock> guard(&lock_);
    value_ = std::move(value);
  }

  // Stores `value` and returns the value held before, in one step under the lock, so that
  // two threads taking the value out cannot both get it.
  T Exchange(T value) {
    ScopedLock<Lock> guard(&lock_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable Lock lock_;
  T value_ KESTROVA_GUARDED_BY(lock_);
};

}  // namespace Kestrova
