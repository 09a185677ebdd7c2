#include "network/buffers.h"

#include "common/trace.h"

namespace Kestrova::Network {
namespace {

iovec MakeChunk(const ConstBuffer& buffer) noexcept {
  // iovec's base is writable because recvmsg fills it; a read hands in writable memory.
  return iovec{const_cast<void*>(buffer.Data()), buffer.Size()};
}

}  // namespace

BuffersImpl::BuffersImpl(const ConstBuffer& buffer) : chunks_{MakeChunk(buffer)} {
  SkipEmptyChunks();
}

BuffersImpl::BuffersImpl(const ConstBuffer* buffers, uint64_t count) {
  chunks_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    chunks_.push_back(MakeChunk(buffers[i]));
  }
  SkipEmptyChunks();
}

void BuffersImpl::Append(const ConstBuffer& buffer) {
  chunks_.push_back(MakeChunk(buffer));
  // Only moves when every earlier chunk is consumed: a list whose remaining chunks are all
  // empty would otherwise never finish a write and read as a closed peer.
  SkipEmptyChunks();
}

iovec* BuffersImpl::operator[](uint64_t index) {
  KESTROVA_ASSERT(index < Size());
  return &chunks_[cursor_ + index];
}

void BuffersImpl::Cut(uint64_t n) {
  KESTROVA_ASSERT(Size() != 0);
  while (n != 0) {
    KESTROVA_ASSERT(cursor_ < chunks_.size());
    iovec& chunk = chunks_[cursor_];
    if (n < chunk.iov_len) {
      chunk.iov_base = static_cast<char*>(chunk.iov_base) + n;
      chunk.iov_len -= n;
      return;
    }
    n -= chunk.iov_len;
    ++cursor_;
  }
  SkipEmptyChunks();
}

void BuffersImpl::SkipEmptyChunks() noexcept {
  while (cursor_ < chunks_.size() && chunks_[cursor_].iov_len == 0) {
    ++cursor_;
  }
}

}  // namespace Kestrova::Network
