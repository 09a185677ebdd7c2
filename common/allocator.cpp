#include "common/allocator.h"

#include <stdlib.h>

#include <algorithm>

#include "common/exception.h"

namespace Kestrova {

void* Allocate(uint64_t size) {
  // malloc(0) may return null, which would look like a failure; an empty buffer still gets a
  // block of its own so that success always means a real pointer.
  void* block = malloc(std::max<uint64_t>(size, 1));
  if (block == nullptr) {
    KESTROVA_THROW(0x98003F, "Memory allocation error: out of memory");
  }
  return block;
}

AllocatedBuffer::AllocatedBuffer(uint64_t size)
    : MemoryBuffer(Allocate(size), size), block_(Data()) {}

AllocatedBuffer::~AllocatedBuffer() {
  free(block_);
}

}  // namespace Kestrova
