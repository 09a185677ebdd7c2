#include "data_streaming/data_sample.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/trace.h"

namespace Kestrova {
namespace {

uint64_t CapacityOf(const std::shared_ptr<MemoryBufferHolder>& buffer) noexcept {
  return buffer != nullptr ? buffer->Size() : 0;
}

char* StartOf(const std::shared_ptr<MemoryBufferHolder>& buffer, uint64_t offset) noexcept {
  if (buffer == nullptr || buffer->Data() == nullptr) {
    return nullptr;
  }
  return static_cast<char*>(buffer->Data()) + offset;
}

}  // namespace

DataSample::DataSample(std::shared_ptr<MemoryBufferHolder>&& buffer, uint64_t offset,
                       uint64_t length, bool second_flag, bool flag)
    : buffer_(std::move(buffer)), offset_(offset), flag_(flag), second_flag_(second_flag) {
  if (buffer_ != nullptr) {
    // Past the end, capacity - offset would wrap and open a window over foreign memory.
    KESTROVA_ASSERT(offset_ <= buffer_->Size());
    size_ = std::min(length, buffer_->Size() - offset_);
  }
}

void DataSample::SetSize(uint64_t size) noexcept {
  KESTROVA_ASSERT(offset_ <= CapacityOf(buffer_) && size <= CapacityOf(buffer_) - offset_);
  size_ = size;
}

ConstBuffer DataSample::GetData() const noexcept {
  return {StartOf(buffer_, offset_), size_};
}

MutableBuffer DataSample::GetMutableData() const noexcept {
  return {StartOf(buffer_, offset_), size_};
}

void DataSample::Consume(uint64_t n) noexcept {
  KESTROVA_ASSERT(n <= size_);
  offset_ += size_ - n;
  size_ = n;
}

bool DataSample::IsZero() const noexcept {
  if (size_ == 0) {
    return true;
  }
  const char* byte = StartOf(buffer_, offset_);
  const char* const end = byte + size_;
  // The head up to the first word boundary, byte by byte.
  while (byte != end && reinterpret_cast<uintptr_t>(byte) % sizeof(uint64_t) != 0) {
    if (*byte != 0) {
      return false;
    }
    ++byte;
  }
  // Whole aligned words; memcpy keeps the load free of aliasing doubts and compiles to one move.
  while (static_cast<uint64_t>(end - byte) >= sizeof(uint64_t)) {
    uint64_t word = 0;
    std::memcpy(&word, byte, sizeof(word));
    if (word != 0) {
      return false;
    }
    byte += sizeof(uint64_t);
  }
  // The tail after the last whole word.
  for (; byte != end; ++byte) {
    if (*byte != 0) {
      return false;
    }
  }
  return true;
}

void DataSample::Fill() const noexcept {
  if (size_ != 0) {
    std::memset(StartOf(buffer_, offset_), 0, size_);
  }
}

}  // namespace Kestrova
