#include "network/buffers.h"

#include "common/trace.h"

namespace Kestrova::Network {
namespace {

iovec MakeChunk(const ConstBuffer& buffer) noexcept {
  // iovec's base is writable because recvmsg fills it; a read hands in writable memory.
  return iovec{const_cast<void*>(buffer.Data()), buffer.Size()};
}

}  // namespace

BuffersImpl::BuffersImpl(const ConstBuffer& buffer) : inline_{MakeChunk(buffer)}, count_(1) {
  SkipEmptyChunks();
}

BuffersImpl::BuffersImpl(const ConstBuffer* buffers, uint64_t count) {
  if (count > kInlineChunks) {
    spilled_.reserve(count);
  }
  for (uint64_t i = 0; i < count; ++i) {
    PushBack(MakeChunk(buffers[i]));
  }
  SkipEmptyChunks();
}

void BuffersImpl::PushBack(const iovec& chunk) {
  if (spilled_.empty()) {
    if (count_ < kInlineChunks) {
      inline_[count_++] = chunk;
      return;
    }
    spilled_.reserve(2 * kInlineChunks);
    spilled_.assign(inline_.begin(), inline_.end());
  }
  spilled_.push_back(chunk);
  ++count_;
}

void BuffersImpl::Append(const ConstBuffer& buffer) {
  PushBack(MakeChunk(buffer));
  // Only moves when every earlier chunk is consumed: a list whose remaining chunks are all
  // empty would otherwise never finish a write and read as a closed peer.
  SkipEmptyChunks();
}

iovec* BuffersImpl::operator[](uint64_t index) {
  KESTROVA_ASSERT(index < Size());
  return Chunks() + cursor_ + index;
}

void BuffersImpl::Cut(uint64_t n) {
  KESTROVA_ASSERT(Size() != 0);
  while (n != 0) {
    KESTROVA_ASSERT(cursor_ < count_);
    iovec& chunk = Chunks()[cursor_];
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
  const iovec* const chunks = Chunks();
  while (cursor_ < count_ && chunks[cursor_].iov_len == 0) {
    ++cursor_;
  }
}

}  // namespace Kestrova::Network
