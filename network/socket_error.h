#pragma once

#include <cerrno>

#include "common/exception.h"

namespace Kestrova::Network {

// The error value of the current errno, for nesting in the network layer's own errors. Call
// it right after the failed system call, before anything else can change errno.
inline PosixError MakePosixError() {
  return KESTROVA_POSIX_ERROR(errno);
}

}  // namespace Kestrova::Network
