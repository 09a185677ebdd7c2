/*
 * Turns the error numbers returned by pthread spinlock calls into exceptions; init, lock and
 * unlock share one code, so the message text tells them apart.
 */
#include "common/spinlock.h"

#include "common/exception.h"

namespace Kestrova {

Spin::Spin() {
  if (const int result = pthread_spin_init(&spin_, PTHREAD_PROCESS_PRIVATE); result != 0) {
    KESTROVA_THROW(0x980043, "Init spinlock error: %1%.", KESTROVA_POSIX_ERROR(result));
  }
}

Spin::~Spin() {
  // No thread may still hold the lock here.
  pthread_spin_destroy(&spin_);
}

void Spin::Lock() {
  if (const int result = pthread_spin_lock(&spin_); result != 0) {
    KESTROVA_THROW(0x980043, "Lock spinlock error: %1%.", KESTROVA_POSIX_ERROR(result));
  }
}

void Spin::Unlock() {
  if (const int result = pthread_spin_unlock(&spin_); result != 0) {
    KESTROVA_THROW(0x980043, "Unlock spinlock error: %1%.", KESTROVA_POSIX_ERROR(result));
  }
}

}  // namespace Kestrova
