#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/buffer.h"

namespace Kestrova::Network {

// One chunk has the platform's iovec layout, so the chunks still to be moved can be handed to
// sendmsg/recvmsg in place.
static_assert(sizeof(iovec) == 16);

// The bytes of one stream read or write: an ordered list of chunks with a consuming cursor.
// A write sends the chunks in order, a read fills them in order; after each partial transfer
// the transferred bytes are cut off the front, so the object always describes exactly what is
// still to be moved. The chunks only point at memory: whoever builds the list keeps the bytes
// alive until the operation that uses it completes.
//
// Held through std::shared_ptr. Not thread-safe: one stream operation owns it at a time.
class Buffers {
 public:
  Buffers() = default;
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  virtual ~Buffers() = default;

  // Adds one chunk at the end. Invalidates the pointers operator[] returned.
  virtual void Append(const ConstBuffer& buffer) = 0;
  // The chunk `index` places after the cursor; (*this)[0] with Size() is the iovec array of
  // the remaining chunks. `index` at or past Size() is an assertion failure.
  virtual iovec* operator[](uint64_t index) = 0;
  // Consumes `n` bytes from the front. Cutting an empty list (even by 0) or more bytes than
  // remain is an assertion failure: the transfer code cuts exactly what the system moved.
  virtual void Cut(uint64_t n) = 0;
  // The number of chunks not yet wholly consumed. Empty chunks never stand at the cursor, so
  // this is 0 exactly when no byte remains.
  virtual uint64_t Size() const = 0;
};

// The only kind of Buffers. Made with std::make_shared from one ConstBuffer (a MutableBuffer
// or a temporary view converts to one over the same bytes) or from an array of views.
class BuffersImpl final : public Buffers {
 public:
  explicit BuffersImpl(const ConstBuffer& buffer);
  // `count` chunks from the views at `buffers`, in array order; `count` may be 0.
  BuffersImpl(const ConstBuffer* buffers, uint64_t count);

  void Append(const ConstBuffer& buffer) override;
  iovec* operator[](uint64_t index) override;
  void Cut(uint64_t n) override;

  uint64_t Size() const override { return count_ - cursor_; }

  // Chunks kept inside the object. A request reads its id, its header and its body into
  // lists of one chunk each and answers with a few pieces: a list that stays within this
  // costs no allocation beside the object's own.
  static constexpr uint64_t kInlineChunks = 4;

 private:
  iovec* Chunks() noexcept { return spilled_.empty() ? inline_.data() : spilled_.data(); }

  void PushBack(const iovec& chunk);
  // Moves the cursor past empty chunks, which carry no byte to transfer.
  void SkipEmptyChunks() noexcept;

  // The chunks are in `inline_` until one more than kInlineChunks is appended; from then on
  // they are all in `spilled_`, which is never empty again.
  std::array<iovec, kInlineChunks> inline_{};
  std::vector<iovec> spilled_;
  uint64_t count_ = 0;
  // Chunks before it are consumed and never looked at again.
  uint64_t cursor_ = 0;
};

}  // namespace Kestrova::Network
