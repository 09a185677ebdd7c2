#pragma once

#include <cstddef>

namespace Kestrova {

// How many CPUs the calling thread may run on (its affinity mask, which a new thread inherits
// from the one that makes it); 0 when the mask cannot be read.
std::size_t AllowedCpuCount() noexcept;

}  // namespace Kestrova
