#pragma once

#include <cstdint>

#include "common/buffer.h"

namespace Kestrova {

// A block of `size` bytes from the process heap (malloc), not initialised; release it with
// free. A size of 0 gives a valid block of no usable bytes, never a failure.
// Throws ErrorT<0x98003F> "Memory allocation error: out of memory" when the heap refuses.
void* Allocate(uint64_t size);

// A buffer over a heap block of its own, freed by the destructor. The bytes are not
// initialised. Construction either succeeds or throws Allocate's error, leaving nothing behind.
// The view (GetBuffer, Cut, SetSize) may be moved or resized freely: the destructor frees the
// block that was allocated, not what the view shows by then.
class AllocatedBuffer : public MemoryBuffer {
 public:
  explicit AllocatedBuffer(uint64_t size);

  AllocatedBuffer(const AllocatedBuffer&) = delete;
  AllocatedBuffer& operator=(const AllocatedBuffer&) = delete;
  ~AllocatedBuffer() override;

 private:
  void* block_;
};

}  // namespace Kestrova
