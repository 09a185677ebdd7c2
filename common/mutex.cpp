/*
 * Wraps a pthread mutex and turns failures to lock or unlock it into exceptions.
 */
#include "common/mutex.h"

#include "common/exception.h"

namespace Kestrova {

// Any kind other than 1 or 2 gives the plain mutex.
Mutex::Mutex(int kind) noexcept
    : mutex_(kind == 1   ? pthread_mutex_t(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
             : kind == 2 ? pthread_mutex_t(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
                         : pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER)) {}

Mutex::~Mutex() {
  pthread_mutex_destroy(&mutex_);
}

void Mutex::Lock() {
  // The call returns its error number instead of setting errno, so the result itself goes into the
  // exception.
  if (const int result = pthread_mutex_lock(&mutex_); result != 0) {
    KESTROVA_THROW(0x980040, "Lock mutex error: %1%.", KESTROVA_POSIX_ERROR(result));
  }
}

void Mutex::Unlock() {
  if (const int result = pthread_mutex_unlock(&mutex_); result != 0) {
    KESTROVA_THROW(0x980040, "Unlock mutex error: %1%.", KESTROVA_POSIX_ERROR(result));
  }
}

}  // namespace Kestrova
