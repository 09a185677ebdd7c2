#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "common/trace.h"

namespace Kestrova {

// Empty root of the memory views.
class BufferBase {};

// A view of `size` bytes at `data`. Views own nothing: whoever makes one guarantees that the
// memory outlives it. Two words, copied freely, never allocate.
template <class P>
class BufferBaseT : public BufferBase {
 public:
  BufferBaseT() noexcept = default;

  BufferBaseT(P data, uint64_t size) noexcept : size_(size), data_(data) {}

  uint64_t Size() const noexcept { return size_; }

  P Data() const noexcept { return data_; }

  // Changes the size and nothing else; the caller keeps it within the memory.
  void SetSize(uint64_t size) noexcept { size_ = size; }

 protected:
  uint64_t size_ = 0;
  P data_ = nullptr;
};

// A writable view.
class MutableBuffer : public BufferBaseT<void*> {
 public:
  MutableBuffer() noexcept = default;

  MutableBuffer(void* data, uint64_t size) noexcept : BufferBaseT(data, size) {}

  // The bytes of `source` from `offset` on, at most `max_size` of them. An offset past the
  // end of the source is a broken invariant (assertion failure), never a wrapped size; an
  // offset equal to the source's size gives an empty view just past its end.
  MutableBuffer(const MutableBuffer& source, uint64_t offset, uint64_t max_size) noexcept
      : BufferBaseT(source.data_, source.size_) {
    KESTROVA_ASSERT(offset <= source.size_);
    data_ = static_cast<char*>(data_) + offset;
    size_ = std::min(max_size, size_ - offset);
  }

  // Drops `n` bytes from the front. `n` greater than the size is an assertion failure;
  // Cut(Size()) leaves an empty view just past the old end.
  void Cut(uint64_t n) noexcept {
    KESTROVA_ASSERT(n <= size_);
    data_ = static_cast<char*>(data_) + n;
    size_ -= n;
  }
};

// A read-only view; any writable view converts to one over the same bytes.
class ConstBuffer : public BufferBaseT<const void*> {
 public:
  ConstBuffer() noexcept = default;

  ConstBuffer(const void* data, uint64_t size) noexcept : BufferBaseT(data, size) {}

  // NOLINTNEXTLINE(google-explicit-constructor): a writable view is usable wherever bytes are read.
  ConstBuffer(const MutableBuffer& buffer) noexcept : BufferBaseT(buffer.Data(), buffer.Size()) {}
};

// Owned memory, shared through std::shared_ptr<MemoryBuffer>. This base owns nothing; the
// derived kinds (heap, mapping) differ only in how the memory is got and released,
// which their destructors do. Not copyable: a copy would release the memory twice.
class MemoryBuffer : public MutableBuffer {
 public:
  // A buffer over memory that somebody else owns and keeps alive.
  MemoryBuffer(void* data, uint64_t size) noexcept : MutableBuffer(data, size) {}

  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  virtual ~MemoryBuffer() = default;

  MutableBuffer& GetBuffer() noexcept { return *this; }
};

// Keeps a buffer alive for objects that only need to own it (the data samples that are
// windows into one shared sample buffer): it is not a buffer itself and shows no bytes.
class MemoryBufferHolder {
 public:
  // Takes the pointer over; `buffer` is left empty.
  explicit MemoryBufferHolder(std::shared_ptr<MemoryBuffer>&& buffer) noexcept;

  MemoryBufferHolder(const MemoryBufferHolder&) = delete;
  MemoryBufferHolder& operator=(const MemoryBufferHolder&) = delete;
  // Releases the reference, which frees the buffer when it was the last one.
  virtual ~MemoryBufferHolder() = default;

  // The held buffer's bytes and their number, which is the capacity of the samples that are
  // windows into it; null and 0 when nothing is held.
  void* Data() const noexcept { return buffer_ != nullptr ? buffer_->Data() : nullptr; }

  uint64_t Size() const noexcept { return buffer_ != nullptr ? buffer_->Size() : 0; }

 private:
  std::shared_ptr<MemoryBuffer> buffer_;
};

// Cuts ":<port>" off a host-and-port text. Without a ':' returns `default_port` and leaves the
// text alone. Otherwise the text after the last ':' is read as an unsigned 32-bit decimal
// number the way an input stream reads one (leading white space skipped, reading stops at the
// first character that cannot continue the number): nothing but white space gives
// `default_port`, no digit gives 0, a number above 4294967295 gives 4294967295. The ':' and
// everything after it are then removed from `text`.
uint32_t ParsePort(std::string& text, uint32_t default_port);

// `text` without `suffix` when it ends with it; otherwise a copy of `text`.
std::string RemoveSuffix(const std::string& text, const std::string& suffix);

}  // namespace Kestrova
