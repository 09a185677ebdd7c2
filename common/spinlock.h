#pragma once

#include <pthread.h>

#include "common/thread_annotations.h"

namespace Kestrova {

// A process-private spinlock for sections of a few instructions that neither block nor
// allocate much (swapping a sink, reading a small shared value). Waiters burn CPU.
// Failures throw ErrorT<0x980043> with the system error as %1%.
class KESTROVA_CAPABILITY("spinlock") Spin {
 public:
  Spin();
  Spin(const Spin&) = delete;
  Spin& operator=(const Spin&) = delete;
  ~Spin();

  void Lock() KESTROVA_ACQUIRE();
  void Unlock() KESTROVA_RELEASE();

 private:
  pthread_spinlock_t spin_;
};

// Holds a Mutex or a Spin for the lifetime of a block; a null lock gives a guard that does
// nothing. A failed Lock throws and leaves nothing to unlock.
template <class L>
class KESTROVA_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(L* lock) KESTROVA_ACQUIRE(lock) {
    if (lock != nullptr) {
      lock->Lock();
    }
    lock_ = lock;
  }

  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  ~ScopedLock() KESTROVA_RELEASE() {
    if (lock_ != nullptr) {
      lock_->Unlock();
    }
  }

  L* GetLock() const noexcept { return lock_; }

 private:
  L* lock_ = nullptr;
};

}  // namespace Kestrova
