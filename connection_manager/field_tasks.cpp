/*
 * Gathers the fields of an outgoing block into one write, and reads a bool or a string back from
 * the stream. The Add methods build a list of views, copying short-lived values into memory of the
 * tie; Start sends the list, and Complete then decides whether queued children run. Receiving goes
 * through a private buffer first, so the caller's variable is set only from complete data.
 */
#include "connection_manager/field_tasks.h"

#include <algorithm>
#include <cstring>

namespace Kestrova {
namespace {

const Error kSuccess;

}  // namespace

uint32_t CheckSentCount(uint64_t count) {
  // 4294967295 still passes; 4294967296 throws here, where the cast below would have turned it
  // into 0.
  if (count > kMaxSentCount) {
    KESTROVA_THROW(0x9880B0, "Too large size: %1%", static_cast<unsigned long>(count));
  }
  return static_cast<uint32_t>(count);
}

void ThrowTooLargeSize(uint64_t count) {
  KESTROVA_THROW(0x9880B0, "Too large size: %1%", static_cast<unsigned long>(count));
}

void SendTask<std::vector<ConstBuffer>>::Start() {
  WriteBuffers();
}

void SendTask<std::vector<ConstBuffer>>::WriteBuffers() {
  if (buffers_->empty()) {
    // Nothing to send: a write of no bytes would only wait on the socket for nothing.
    Complete(kSuccess);
    return;
  }
  Write(std::make_shared<Network::BuffersImpl>(buffers_->data(), buffers_->size()), false);
}

void SendTieTask::AddBuffer(ConstBuffer piece) {
  if (piece.Size() == 0) {
    return;
  }
  if (pieces_.empty()) {
    pieces_.reserve(kFirstPieces);
  }
  pieces_.push_back(piece);
}

ConstBuffer SendTieTask::AddTemporary(ConstBuffer piece) {
  // inline_used_ never exceeds the room, so the subtraction cannot wrap. Eight 4-byte counts fill
  // the 32 bytes and a ninth goes to the heap.
  if (piece.Size() <= kInlineTemporaryBytes - inline_used_) {
    char* const room = inline_temporaries_.data() + inline_used_;
    if (piece.Size() != 0) {
      std::memcpy(room, piece.Data(), piece.Size());
    }
    inline_used_ += piece.Size();
    return ConstBuffer(room, piece.Size());
  }
  auto copy = std::make_unique<char[]>(piece.Size());
  if (piece.Size() != 0) {
    std::memcpy(copy.get(), piece.Data(), piece.Size());
  }
  const ConstBuffer result(copy.get(), piece.Size());
  // Moving the pointer leaves its block in place, so the returned view stays valid even when this
  // list reallocates.
  temporaries_.push_back(std::move(copy));
  // A heap block carries a word of its own and is never smaller than four.
  temporary_bytes_ += std::max<uint64_t>(piece.Size() + sizeof(void*), 4 * sizeof(void*));
  return result;
}

void SendTieTask::AddString(const std::string& text) {
  AddCopy(CheckSentCount(text.size()));
  AddBuffer(ConstBuffer(text.data(), text.size()));
}

void SendTieTask::AddCopy(unsigned int value) {
  AddBuffer(AddTemporary(ConstBuffer(&value, sizeof value)));
}

void SendTieTask::Start() {
  // The tie's own write replaces the composite start: the children wait for it.
  WriteBuffers();
}

void SendTieTask::Complete(const Error& error) {
  // An empty tie arrives here too, through WriteBuffers, so its children run although nothing was
  // written.
  if (error.GetCode() != 0 || IsEmpty()) {
    SendTask::Complete(error);
    return;
  }
  CompositeTask::Start();
}

void ReceiveTask<bool, true>::Start() {
  Read(std::make_shared<Network::BuffersImpl>(MutableBuffer(&byte_, sizeof byte_)), true);
}

void ReceiveTask<bool, true>::OnReceived() {
  *target_ = byte_ != 0;
  Complete(kSuccess);
}

void ReceiveTask<std::string, false>::Start() {
  AddChild(
      std::make_shared<detail::ReceiveSequenceTask<std::string>>(bytes_, kMaxReceivedStringSize));
  // Must be queued second: ahead of the read it would move out a still empty string.
  AddChild(std::make_shared<CallbackTask>([this] { *target_ = std::move(bytes_); }));
  CompositeTask::Start();
}

}  // namespace Kestrova
