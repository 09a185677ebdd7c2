#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/buffer.h"
#include "common/exception.h"
#include "connection_manager/field_limits.h"
#include "connection_manager/handshake_redirect_format.h"
#include "connection_manager/tasks.h"
#include "network/buffers.h"

// How typed fields travel on an RPC stream, and the tasks that send and receive them.
//
// Every integer is little-endian; fields follow each other with no alignment, separator, tag
// or checksum, so both sides must know a block's field list:
//
// | field                                            | bytes                                  |
// |--------------------------------------------------|----------------------------------------|
// | bool                                             | 1: 0 false, 1 true (other bytes: true) |
// | char, unsigned char, RedundancyTraits::StateType | 1                                      |
// | FesRequests::HandshakeRedirectFormat             | 2                                      |
// | unsigned int, SendTieTask::Temporary<unsigned int> | 4                                    |
// | unsigned long                                    | 8                                      |
// | std::string                                      | u32 length, the bytes (no terminator)  |
// | std::vector<T>, T char, u8, u32 or u64           | u32 count, the elements in order       |
// | std::map<K, V>                                   | u32 count, K and V of each entry, by K |
// | std::pair<K, V>                                  | K, then V                              |
// | std::tuple<T1, ..., Tn>                          | T1 ... Tn, no count                    |
//
// Sending gathers all fields of one block into one scatter/gather write (a `SendTieTask`),
// referencing the caller's memory wherever it can. Receiving reads field by field (a
// `ReceiveTieTask` of receive tasks), so a count read first decides what is read next; counts
// above the bounds of field_limits.h fail the field with 0x9880B0 "Too large size: %1%".

namespace Kestrova {

// A metadata server's answer to the state query: 1 byte on the wire, any value valid.
namespace RedundancyTraits {
enum class StateType : uint8_t {
};
}  // namespace RedundancyTraits

static_assert(std::endian::native == std::endian::little,
              "fields are sent as the bytes of host integers: little-endian hosts only");
static_assert(sizeof(bool) == 1 && sizeof(unsigned int) == 4 && sizeof(unsigned long) == 8);
static_assert(sizeof(RedundancyTraits::StateType) == 1);
static_assert(sizeof(FesRequests::HandshakeRedirectFormat) == 2);

// Types whose bytes are their encoding: read and written as they lie in memory.
template <class T>
inline constexpr bool kIsFixedField =
    std::is_same_v<T, bool> || std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long> ||
    std::is_same_v<T, RedundancyTraits::StateType> ||
    std::is_same_v<T, FesRequests::HandshakeRedirectFormat>;

// Element types a vector field may have.
template <class T>
inline constexpr bool kIsVectorElement =
    std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long>;

// The 32-bit wire count of a container of `count` elements. A count that does not fit would
// put the stream out of step, so it throws 0x9880B0 "Too large size: %1%" (the count).
uint32_t CheckSentCount(uint64_t count);

// Throws 0x9880B0 "Too large size: %1%" for a received count above its bound.
[[noreturn]] void ThrowTooLargeSize(uint64_t count);

template <class Buffers>
class SendTask;

// One gathered write of the views in `*buffers` (not owned; alive until the write is done).
// Writing no view at all completes with success without touching the stream.
template <>
class SendTask<std::vector<ConstBuffer>> : public BasicTask {
 public:
  explicit SendTask(const std::vector<ConstBuffer>* buffers) : buffers_(buffers) {}

  void Start() override;

 protected:
  // The write itself, for Start and for the tie, whose own Start replaces the composite's.
  void WriteBuffers();

  const std::vector<ConstBuffer>* buffers_;
};

// The fields of one block on their way out: collected before the tree starts, written with
// one scatter/gather write when the tie runs. Fields are referenced (their owner keeps them
// unchanged and alive until the tree's callback has run) except the counts, lengths and
// temporaries, which the tie copies and frees with itself. Children queued on a tie run after
// its write. Filled on one thread before it starts; not thread-safe.
class SendTieTask : public CompositeTask<SendTask<std::vector<ConstBuffer>>> {
 public:
  // A field given as Temporary<T> is copied into the tie instead of being referenced.
  template <class T>
  struct Temporary {
    T value;
  };

  SendTieTask() : CompositeTask(&pieces_) {}

  // The pieces view the tie's own room: a copy would send the original's bytes.
  SendTieTask(const SendTieTask&) = delete;
  SendTieTask& operator=(const SendTieTask&) = delete;
  SendTieTask(SendTieTask&&) = delete;
  SendTieTask& operator=(SendTieTask&&) = delete;
  ~SendTieTask() override = default;

  // References `piece`; a piece of size 0 adds nothing.
  void AddBuffer(ConstBuffer piece);
  // Copies the bytes into memory the tie owns and returns the view of the copy, which the
  // caller adds with AddBuffer.
  ConstBuffer AddTemporary(ConstBuffer piece);
  // A copied u32 length, then the bytes by reference. Throws 0x9880B0 for 2^32 bytes or more.
  void AddString(const std::string& text);
  // Copies `value` (4 bytes).
  void AddCopy(unsigned int value);

  // Adds any field of the table above in its encoding: counts and lengths are copied, the
  // rest referenced. A container whose count does not fit 32 bits throws 0x9880B0 before any
  // of its bytes are added (a map's keys are checked as they are added).
  template <class T>
  void Add(const T& field);
  // The tie would keep a reference to a value that dies with the statement.
  template <class T>
  void Add(const T&& field) = delete;

  // The views the tie's write sends, in order. Whoever writes them instead of the tie keeps
  // the tie (and the tree that holds its fields) alive until that write is done.
  const std::vector<ConstBuffer>& Pieces() const noexcept { return pieces_; }

  // The memory the tie itself holds beyond its object: its piece list and the copies it made
  // on the heap (what the pieces view elsewhere is not counted).
  uint64_t HeldBytes() const noexcept {
    return pieces_.capacity() * sizeof(ConstBuffer) +
           temporaries_.capacity() * sizeof(std::unique_ptr<char[]>) + temporary_bytes_;
  }

  // Writes every piece in one gathered write.
  void Start() override;
  // After a successful write the queued children run; a failed write, or one with nothing
  // queued, reports to the parent at once.
  void Complete(const Error& error) override;

 private:
  // Room for the short temporaries in the tie itself: a block's counts and lengths are a few
  // bytes each, and a heap copy of each (with the list that owns it) cost more than the
  // bytes. Longer ones, and those past this room, get memory of their own.
  static constexpr std::size_t kInlineTemporaryBytes = 32;
  // Enough for most blocks, reserved at the first piece so that a tie grows its list once.
  static constexpr std::size_t kFirstPieces = 8;

  std::vector<ConstBuffer> pieces_;
  alignas(8) std::array<char, kInlineTemporaryBytes> inline_temporaries_{};
  std::size_t inline_used_ = 0;
  std::vector<std::unique_ptr<char[]>> temporaries_;
  // The heap the copies in temporaries_ take, with the allocator's own share of each.
  uint64_t temporary_bytes_ = 0;
};

// Receives one field into caller-owned memory that outlives the tree. `Fixed` is true for
// the types whose bytes are their encoding (kIsFixedField), false for the others.
template <class T, bool Fixed = kIsFixedField<T>>
class ReceiveTask;

// One read of sizeof(T) bytes straight into the target.
template <class T>
class ReceiveTask<T, true> : public BasicTask {
 public:
  explicit ReceiveTask(T& target) : target_(&target, sizeof(T)) {}

  void Start() override { Read(std::make_shared<Network::BuffersImpl>(target_), false); }

 private:
  MutableBuffer target_;
};

// A bool is read through a byte of its own: only 0 and 1 are bool values, and storing
// another byte straight into the target would leave it holding an invalid value. Any byte
// but 0 reads as true.
template <>
class ReceiveTask<bool, true> : public BasicTask {
 public:
  explicit ReceiveTask(bool& target) : target_(&target) {}

  void Start() override;
  void OnReceived() override;

 private:
  bool* target_;
  unsigned char byte_ = 0;
};

// Exactly target.Size() raw bytes into the target.
template <>
class ReceiveTask<MutableBuffer, false> : public BasicTask {
 public:
  explicit ReceiveTask(MutableBuffer target) : target_(target) {}

  void Start() override { Read(std::make_shared<Network::BuffersImpl>(target_), false); }

 private:
  MutableBuffer target_;
};

namespace detail {

// A u32 count, then that many elements, into a vector or string. The count is checked
// against `max_count` before anything is allocated, and the elements are read in pieces of at
// most kReceiveChunkBytes that the target grows by as they come, so memory follows the bytes
// that arrived, never the count a peer announced. On success the target holds exactly the
// elements read; after a failure it holds those of the pieces that arrived whole (a refused
// count leaves it untouched).
template <class Container>
class ReceiveSequenceTask : public CompositeTask<BasicTask> {
 public:
  using Element = typename Container::value_type;

  ReceiveSequenceTask(Container& target, uint32_t max_count)
      : target_(&target), max_count_(max_count) {}

  void Start() override {
    Read(std::make_shared<Network::BuffersImpl>(MutableBuffer(&count_, sizeof count_)), true);
  }

  void OnReceived() override {
    if (!filling_) {
      if (count_ > max_count_) {
        ThrowTooLargeSize(count_);
      }
      filling_ = true;
      target_->clear();
    } else {
      received_ += pending_;
      pending_ = 0;
    }
    if (received_ == count_) {
      // Continues as a composite: nothing is queued, so this completes with success.
      OnChildComplete(Error());
      return;
    }
    pending_ = std::min<uint64_t>(count_ - received_, kElementsPerChunk);
    target_->resize(received_ + pending_);
    Read(std::make_shared<Network::BuffersImpl>(
             MutableBuffer(target_->data() + received_, pending_ * sizeof(Element))),
         true);
  }

  void Complete(const Error& error) override {
    if (error.GetCode() != 0 && filling_ && parent_ != nullptr) {
      // The piece in flight did not arrive whole: keep only what did.
      target_->resize(received_);
    }
    CompositeTask::Complete(error);
  }

 private:
  static constexpr uint64_t kElementsPerChunk = kReceiveChunkBytes / sizeof(Element);
  static_assert(kElementsPerChunk > 0);

  Container* target_;
  uint32_t max_count_;
  uint32_t count_ = 0;
  // Set once the count has been accepted and the target emptied.
  bool filling_ = false;
  uint64_t received_ = 0;
  uint64_t pending_ = 0;
};

}  // namespace detail

// A u32 count, then the elements (see detail::ReceiveSequenceTask), at most
// kMaxReceivedVectorCount of them.
template <class T>
class ReceiveTask<std::vector<T>, false> : public detail::ReceiveSequenceTask<std::vector<T>> {
  static_assert(kIsVectorElement<T>, "not a vector field type");

 public:
  explicit ReceiveTask(std::vector<T>& target)
      : detail::ReceiveSequenceTask<std::vector<T>>(target, kMaxReceivedVectorCount) {}
};

// A u32 length, then the bytes, at most kMaxReceivedStringSize of them. The target is
// assigned only once its last byte has arrived; a failure leaves it unchanged.
template <>
class ReceiveTask<std::string, false> : public CompositeTask<BasicTask> {
 public:
  explicit ReceiveTask(std::string& target) : target_(&target) {}

  void Start() override;

 private:
  std::string* target_;
  std::string bytes_;
};

// Each element in order, no count.
template <class... Ts>
class ReceiveTask<std::tuple<Ts...>, false> : public CompositeTask<BasicTask> {
 public:
  explicit ReceiveTask(std::tuple<Ts...>& target) {
    std::apply([this](Ts&... elements) { (AddReceive(elements), ...); }, target);
  }
};

// The key, then the value, into storage of its own; both are moved into `*destination` once
// the value is in.
template <class K, class V>
class ReceiveTask<std::pair<K, V>, false> : public CompositeTask<BasicTask> {
 public:
  explicit ReceiveTask(std::pair<K, V>& destination) : destination_(&destination) {}

  void Start() override {
    AddReceive(key_);
    AddReceive(value_);
    AddChild(std::make_shared<CallbackTask>([this] {
      destination_->first = std::move(key_);
      destination_->second = std::move(value_);
    }));
    CompositeTask::Start();
  }

 private:
  K key_{};
  V value_{};
  std::pair<K, V>* destination_;
};

// A u32 entry count, then each entry (key, value) inserted into the target as it arrives.
// A count above kMaxReceivedMapCount fails the field; the tasks of one entry are made only
// when the previous entry is in, so memory follows the entries received. Of two entries with
// the same key the first stays; the target is not cleared first.
template <class Map, class K, class V>
class ReceiveMapTask : public CompositeTask<BasicTask> {
 public:
  explicit ReceiveMapTask(Map& target) : target_(&target) {}

  void Start() override {
    Read(std::make_shared<Network::BuffersImpl>(MutableBuffer(&count_, sizeof count_)), true);
  }

  void OnReceived() override {
    if (count_ > kMaxReceivedMapCount) {
      ThrowTooLargeSize(count_);
    }
    remaining_ = count_;
    QueueNextEntry();
    OnChildComplete(Error());
  }

 private:
  void QueueNextEntry() {
    if (remaining_ == 0) {
      return;
    }
    --remaining_;
    AddChild(std::make_shared<ReceiveTask<std::pair<K, V>, false>>(entry_));
    // Runs as this task's own child, so this task is alive and running.
    AddChild(std::make_shared<CallbackTask>([this] {
      target_->try_emplace(std::move(entry_.first), std::move(entry_.second));
      QueueNextEntry();
    }));
  }

  Map* target_;
  std::pair<K, V> entry_;
  uint32_t count_ = 0;
  uint32_t remaining_ = 0;
};

template <class K, class V, class Compare, class Allocator>
class ReceiveTask<std::map<K, V, Compare, Allocator>, false>
    : public ReceiveMapTask<std::map<K, V, Compare, Allocator>, K, V> {
 public:
  using ReceiveMapTask<std::map<K, V, Compare, Allocator>, K, V>::ReceiveMapTask;
};

// The fields of one received block, read one after another.
class ReceiveTieTask : public CompositeTask<BasicTask> {};

namespace detail {

template <class T>
struct IsTemporary : std::false_type {};

template <class T>
struct IsTemporary<SendTieTask::Temporary<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};

template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};

template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};

template <class K, class V>
struct IsPair<std::pair<K, V>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};

template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

template <class T>
void SendTieTask::Add(const T& field) {
  if constexpr (kIsFixedField<T>) {
    AddBuffer(ConstBuffer(&field, sizeof(T)));
  } else if constexpr (std::is_same_v<T, std::string>) {
    AddString(field);
  } else if constexpr (detail::IsTemporary<T>::value) {
    AddBuffer(AddTemporary(ConstBuffer(&field.value, sizeof(field.value))));
  } else if constexpr (detail::IsVector<T>::value) {
    using Element = typename T::value_type;
    static_assert(kIsVectorElement<Element>, "not a vector field type");
    AddCopy(CheckSentCount(field.size()));
    AddBuffer(ConstBuffer(field.data(), field.size() * sizeof(Element)));
  } else if constexpr (detail::IsMap<T>::value) {
    AddCopy(CheckSentCount(field.size()));
    for (const auto& entry : field) {
      Add(entry.first);
      Add(entry.second);
    }
  } else if constexpr (detail::IsPair<T>::value) {
    Add(field.first);
    Add(field.second);
  } else if constexpr (detail::IsTuple<T>::value) {
    std::apply([this](const auto&... elements) { (Add(elements), ...); }, field);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "not a field type");
  }
}

template <class Base>
template <class T>
void CompositeTask<Base>::AddReceive(T& target) {
  if constexpr (detail::IsTemporary<T>::value) {
    AddReceive(target.value);
  } else {
    AddChild(std::make_shared<ReceiveTask<T>>(target));
  }
}

template <class Base>
void CompositeTask<Base>::AddReceive(MutableBuffer buffer) {
  if (buffer.Size() == 0) {
    return;
  }
  AddChild(std::make_shared<ReceiveTask<MutableBuffer, false>>(buffer));
}

}  // namespace Kestrova
