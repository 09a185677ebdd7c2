#pragma once

#include <cstdint>

// Small conversions shared by the commands.
namespace Kestrova {

// `value` as 32 bits when it fits; otherwise throws ErrorT<0x988093> "Value is too large: %1%"
// with the value in decimal, so that an answer never carries a silently cut number. Any
// thread.
uint32_t TryCast(uint64_t value);

}  // namespace Kestrova
