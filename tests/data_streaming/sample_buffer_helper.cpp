/*
 * Builds samples over freshly filled heap buffers and copies a sample's window back out as a
 * string, so that tests can set up and compare payloads by value.
 */
#include "data_streaming/sample_buffer_helper.h"

#include <cstring>
#include <utility>

#include "common/allocator.h"
#include "common/buffer.h"

namespace Kestrova::Testing {

std::shared_ptr<DataSample> MakeSample(uint64_t capacity, uint64_t offset, uint64_t length,
                                       unsigned char fill, char** bytes) {
  std::shared_ptr<MemoryBuffer> buffer = std::make_shared<AllocatedBuffer>(capacity);
  std::memset(buffer->Data(), fill, capacity);
  // Read before the move below, after which `buffer` may no longer own the memory.
  if (bytes != nullptr) {
    *bytes = static_cast<char*>(buffer->Data());
  }
  return std::make_shared<DataSample>(std::make_shared<MemoryBufferHolder>(std::move(buffer)),
                                      offset, length, true, false);
}

std::string WindowOf(const DataSample& sample) {
  const ConstBuffer window = sample.GetData();
  if (window.Size() == 0) {
    return {};
  }
  return {static_cast<const char*>(window.Data()), window.Size()};
}

}  // namespace Kestrova::Testing
