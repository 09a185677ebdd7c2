/*
 * Narrows 64-bit values to 32 bits without loss: 4294967295 passes, 4294967296 throws.
 */
#include "common/utils.h"

#include <limits>

#include "common/exception.h"

namespace Kestrova {

uint32_t TryCast(uint64_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    KESTROVA_THROW(0x988093, "Value is too large: %1%", value);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace Kestrova
