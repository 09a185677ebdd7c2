#pragma once

#include <cstdint>

namespace Kestrova::StatisticLib::detail {

// Counters wrap around in two's complement instead of saturating; going through the unsigned
// type keeps that free of signed overflow, and the conversion back is modular since C++20.
constexpr int64_t WrappingAdd(int64_t left, int64_t right) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(left) + static_cast<uint64_t>(right));
}

constexpr int64_t WrappingSubtract(int64_t left, int64_t right) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(left) - static_cast<uint64_t>(right));
}

}  // namespace Kestrova::StatisticLib::detail
