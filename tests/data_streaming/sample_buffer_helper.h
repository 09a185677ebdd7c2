#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "data_streaming/data_sample.h"

namespace Kestrova::Testing {

// A sample over a new heap buffer of `capacity` bytes, every one set to `fill`; the window
// starts at `offset` and covers at most `length` bytes (flag clear). `*bytes`, when given,
// receives the buffer's memory.
std::shared_ptr<DataSample> MakeSample(uint64_t capacity, uint64_t offset, uint64_t length,
                                       unsigned char fill, char** bytes = nullptr);

// The bytes of the sample's window.
std::string WindowOf(const DataSample& sample);

}  // namespace Kestrova::Testing
