#pragma once

#include <cstdint>
#include <memory>

#include "common/buffer.h"

namespace Kestrova {

// A window into a shared memory buffer: the unit in which file data travels between client and
// server. Samples are written to a stream straight from their window and received straight
// into it; merging samples only moves window boundaries, never bytes.
//
// The window is bytes [offset, offset + size) of the buffer the holder keeps alive. For a
// sample about to receive data the size is the capacity offered to the receiver; after a
// receive it is the number of bytes received. The window always lies inside the buffer:
// an operation that would move it outside is an assertion failure.
//
// Copyable (a copy shares the buffer); usually held by std::shared_ptr. Not thread-safe: one
// step uses a sample at a time.
class DataSample {
 public:
  // Takes `buffer` over (it is left empty). The window starts at `offset`, which must not lie
  // past the end of the buffer, and covers min(`length`, capacity - `offset`) bytes, so the
  // length 0xFFFFFFFFFFFFFFFF asks for the rest of the buffer. Without a buffer the window is
  // empty. `second_flag` is only carried along with the sample.
  DataSample(std::shared_ptr<MemoryBufferHolder>&& buffer, uint64_t offset, uint64_t length,
             bool second_flag, bool flag);

  const std::shared_ptr<MemoryBufferHolder>& GetBuffer() const noexcept { return buffer_; }

  uint64_t GetOffset() const noexcept { return offset_; }

  uint64_t GetSize() const noexcept { return size_; }

  // Changes the window's size, keeping its start; it must stay inside the buffer.
  void SetSize(uint64_t size) noexcept;

  // The marker bit that travels with the sample (bit 31 of a sample frame's header).
  bool GetFlag() const noexcept { return flag_; }

  void SetFlag(bool flag) noexcept { flag_ = flag; }

  // The window's bytes; empty views without a buffer.
  ConstBuffer GetData() const noexcept;
  MutableBuffer GetMutableData() const noexcept;

  // Keeps the last `n` bytes of the window: the start moves forward by size - n and the size
  // becomes `n`. `n` greater than the size is an assertion failure.
  void Consume(uint64_t n) noexcept;

  // Whether every byte of the window is 0; an empty window is all zeros. Reads whole aligned
  // 8-byte words where it can and stops at the first non-zero byte.
  bool IsZero() const noexcept;

  // Sets every byte of the window to 0.
  void Fill() const noexcept;

 private:
  std::shared_ptr<MemoryBufferHolder> buffer_;
  uint64_t offset_;
  uint64_t size_ = 0;
  bool flag_;
  bool second_flag_;
};

}  // namespace Kestrova
