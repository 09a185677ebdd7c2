#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/trace.h"

namespace Kestrova {

// A lock-free multi-producer, single-consumer queue: any number of threads push without ever
// blocking or waiting for each other; one consumer thread pops in push order. Feeds the log
// writer and the statistics thread.
//
// Values live in slots of fixed-size segments chained in push order. The producers share one
// atomic word, the tail: the current segment's address with the number of slots handed out in
// its top 16 bits. A push is one fetch-add on that word, which hands the producer its slot and
// orders it among all pushes; the value is then built in place and the slot marked ready. The
// producer that finds the segment full installs the next one with a compare-exchange (and puts
// its value into that segment's first slot). So a push costs one contended atomic operation and
// no allocation except once per segment; the consumer recycles emptied segments.
//
// Emptied segments are kept for reuse while the consumer is behind, so that a queue that grows and
// shrinks again under a flood does not allocate and clear fresh segments each time; once the
// consumer has caught up it keeps only a few. So the queue never holds more memory than at its
// longest.
//
// The push order is the order of the fetch-adds (and of the installs at segment boundaries); each
// producer's values come out in the order it pushed them. A value whose slot has been handed out
// but not yet marked ready holds back the values behind it: `HasHead` and the pops report nothing
// until its producer finishes, which takes a few instructions. The length (`Size`) counts those
// pushes already. The destructor deletes every value still queued; it must not run while a
// producer pushes.
template <class T>
class FunnelQueue {
  // A value is built in its slot after the slot has been handed out; a move that threw there
  // would leave a slot that never becomes ready and stop the consumer for good.
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  FunnelQueue() : head_segment_(NewSegment()) {
    tail_.store(Pack(head_segment_, 0), std::memory_order_relaxed);
    caught_up_at_.store(Pack(head_segment_, 0), std::memory_order_relaxed);
  }

  FunnelQueue(const FunnelQueue&) = delete;
  FunnelQueue& operator=(const FunnelQueue&) = delete;

  ~FunnelQueue() {
    while (PopAndDestroy()) {
    }
    ReleaseDeferred();
    delete head_segment_;
    delete spare_.load(std::memory_order_acquire);
    while (pool_ != nullptr) {
      delete std::exchange(pool_, pool_->next.load(std::memory_order_relaxed));
    }
  }

  // Any thread. Returns true when the consumer had taken every value pushed before this one (the
  // queue was empty). Never blocks: a producer retries only when another one has just installed a
  // new segment. May throw std::bad_alloc when a new segment is needed; nothing is queued then.
  bool Push(T&& value) {
    for (;;) {
      // Sequentially consistent, as is every change of the tail: `Size` relies on it (see there).
      const uint64_t claimed = tail_.fetch_add(kOneSlot, std::memory_order_seq_cst);
      Segment* segment = SegmentOf(claimed);
      const uint64_t index = IndexOf(claimed);
      if (index < kSlots) {
        // The segment cannot be recycled before this slot is ready: the consumer stops at it.
        Fill(*segment, index, std::move(value));
        return caught_up_at_.load(std::memory_order_relaxed) == claimed;
      }
      if (Segment* next = InstallNext(segment)) {
        Fill(*next, 0, std::move(value));
        // `segment` stays in use until it is linked: the consumer cannot leave it before.
        segment->next.store(next, std::memory_order_release);
        return caught_up_at_.load(std::memory_order_relaxed) == Pack(segment, kSlots);
      }
    }
  }

  // Consumer only: moves the oldest value into `out`; false when there is nothing ready yet.
  bool Pop(T& out) {
    Slot* slot = Front();
    if (slot == nullptr) {
      return false;
    }
    out = std::move(*slot->Value());
    Consume(*slot);
    return true;
  }

  // Consumer only: the oldest value moved out, or nothing when nothing is ready yet. For values
  // that can be moved but not assigned (log messages).
  std::optional<T> Pop() {
    Slot* slot = Front();
    if (slot == nullptr) {
      return std::nullopt;
    }
    std::optional<T> out(std::move(*slot->Value()));
    Consume(*slot);
    return out;
  }

  // Consumer only: deletes the oldest value; false when there is nothing ready yet.
  bool PopAndDestroy() {
    Slot* slot = Front();
    if (slot == nullptr) {
      return false;
    }
    Consume(*slot);
    return true;
  }

  // Consumer only: whether the oldest value is ready and can be popped now.
  bool HasHead() const {
    if (head_index_ < kSlots) {
      return head_segment_->IsReady(head_index_);
    }
    const Segment* next = head_segment_->next.load(std::memory_order_acquire);
    return next != nullptr && next->IsReady(0);
  }

  // Any thread: values pushed (counting pushes still in progress) and not yet popped.
  uint64_t Size() const {
    // The tail's segment may be emptied and recycled by the consumer at any moment; while
    // `readers_` is non-zero it keeps retired segments aside instead. The increment and the
    // consumer's check are sequentially consistent, as are the tail's changes, so a reader either
    // is seen by the consumer or sees a tail that has moved past a recycled segment.
    readers_.fetch_add(1, std::memory_order_seq_cst);
    // Popped first: every popped value was pushed before, so the difference is never negative.
    // Pops between the two reads would make it too large (a reader held up there by the
    // scheduler could see a queue far longer than it ever was), so the pops are read again and
    // the tail with them until no pop came between, a few times at most.
    uint64_t popped = popped_.load(std::memory_order_acquire);
    uint64_t pushed = 0;
    for (int attempt = 0;; ++attempt) {
      const uint64_t tail = tail_.load(std::memory_order_seq_cst);
      pushed = SegmentOf(tail)->base.load(std::memory_order_relaxed) +
               std::min<uint64_t>(IndexOf(tail), kSlots);
      const uint64_t popped_since = popped_.load(std::memory_order_acquire);
      if (popped_since == popped || attempt == kSizeAttempts) {
        break;
      }
      popped = popped_since;
    }
    readers_.fetch_sub(1, std::memory_order_release);
    return pushed - popped;
  }

 private:
  static constexpr std::size_t kLine = 64;
  // Reads of the tail by `Size` while the consumer pops, beyond the first.
  static constexpr int kSizeAttempts = 3;

  // The slot's own fields, before its alignment: slots larger than a cache line start on one,
  // so that neighbours never share a line. Measured only, never built.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
  struct SlotFields {
    std::atomic<uint32_t> ready;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): the storage is raw on purpose
  struct alignas(sizeof(SlotFields) > kLine ? kLine : alignof(SlotFields)) Slot {
    T* Value() { return std::launder(reinterpret_cast<T*>(storage)); }

    // The generation of the segment in which the value was built: a slot is ready when this
    // equals its segment's, so that the consumer never has to clear it (which would pull the slot's
    // cache line away from the producers filling its neighbours).
    std::atomic<uint32_t> ready{0};
    // Raw storage: a value is built in it by a push and destroyed by the consumer.
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // About 32 KiB per segment, and never fewer than 32 slots.
  static constexpr uint64_t kSlots = std::clamp<uint64_t>(32768 / sizeof(Slot), 32, 4096);
  // Emptied segments kept for reuse once the consumer has caught up, at most this much memory.
  static constexpr std::size_t kIdlePoolBytes = std::size_t{1} << 20;
  static constexpr int kIndexShift = 48;
  static constexpr uint64_t kOneSlot = uint64_t{1} << kIndexShift;
  static constexpr uint64_t kAddressMask = kOneSlot - 1;

  struct alignas(64) Segment {
    // The number of values pushed before this segment's first slot.
    std::atomic<uint64_t> base{0};
    // The next segment in push order, linked by the producer that installed it.
    std::atomic<Segment*> next{nullptr};
    // Counts the segment's uses; changed by the consumer when it retires the segment, while no
    // producer holds it.
    uint32_t generation = 1;

    bool IsReady(uint64_t index) const {
      return slots[index].ready.load(std::memory_order_acquire) == generation;
    }

    alignas(kLine) Slot slots[kSlots];
  };

  static constexpr std::size_t kIdlePoolSegments =
      std::max<std::size_t>(kIdlePoolBytes / sizeof(Segment), 2);

  // The index counts past kSlots only by the producers that find a segment full, at most one per
  // producer and segment, so 16 bits are plenty.
  static_assert(kSlots < 32768);

  static uint64_t Pack(Segment* segment, uint64_t index) {
    return reinterpret_cast<uintptr_t>(segment) | (index << kIndexShift);
  }

  static Segment* SegmentOf(uint64_t word) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address was packed by Pack
    return reinterpret_cast<Segment*>(static_cast<uintptr_t>(word & kAddressMask));
  }

  static uint64_t IndexOf(uint64_t word) { return word >> kIndexShift; }

  static Segment* NewSegment() {
    auto* segment = new Segment;
    // User-space addresses fit 48 bits on every platform we build for; the top 16 bits of the
    // tail hold the index.
    KESTROVA_ASSERT((reinterpret_cast<uintptr_t>(segment) & ~kAddressMask) == 0);
    return segment;
  }

  static void Fill(Segment& segment, uint64_t index, T&& value) {
    Slot& slot = segment.slots[index];
    new (slot.storage) T(std::move(value));
    slot.ready.store(segment.generation, std::memory_order_release);
  }

  // A producer whose slot lies past the end of `full`: makes a successor the tail, with its first
  // slot handed to this producer, unless another producer has done so already. Returns the
  // successor, which the caller fills and links; null when it must claim a slot again.
  Segment* InstallNext(Segment* full) {
    // Once another producer has linked a successor, `full` may be emptied and recycled: until it
    // has been seen as the full tail again under the `readers_` count, only the tail word is
    // looked at.
    uint64_t tail = tail_.load(std::memory_order_seq_cst);
    if (SegmentOf(tail) != full || IndexOf(tail) < kSlots) {
      return nullptr;
    }
    Segment* next = spare_.exchange(nullptr, std::memory_order_acquire);
    if (next == nullptr) {
      next = NewSegment();
    }
    next->next.store(nullptr, std::memory_order_relaxed);
    bool installed = false;
    readers_.fetch_add(1, std::memory_order_seq_cst);
    tail = tail_.load(std::memory_order_seq_cst);
    if (SegmentOf(tail) == full && IndexOf(tail) >= kSlots) {
      // The base goes in before the segment is published, so that every later reader of the
      // tail finds it.
      next->base.store(full->base.load(std::memory_order_relaxed) + kSlots,
                       std::memory_order_relaxed);
      do {
        installed = tail_.compare_exchange_weak(tail, Pack(next, 1), std::memory_order_seq_cst);
      } while (!installed && SegmentOf(tail) == full && IndexOf(tail) >= kSlots);
    }
    readers_.fetch_sub(1, std::memory_order_release);
    if (!installed) {
      GiveBack(next);
      return nullptr;
    }
    return next;
  }

  // A segment that this producer took but did not install.
  void GiveBack(Segment* segment) { delete spare_.exchange(segment, std::memory_order_acq_rel); }

  // Consumer: the slot of the oldest value when it is ready, after leaving an emptied segment.
  Slot* Front() {
    if (head_index_ == kSlots) {
      Segment* next = head_segment_->next.load(std::memory_order_acquire);
      if (next == nullptr) {
        return nullptr;
      }
      Retire(head_segment_);
      head_segment_ = next;
      head_index_ = 0;
    }
    return head_segment_->IsReady(head_index_) ? &head_segment_->slots[head_index_] : nullptr;
  }

  // Consumer: destroys the value (moved from or not) and steps past the slot.
  void Consume(Slot& slot) {
    slot.Value()->~T();
    ++head_index_;
    popped_.store(popped_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // Published only when the consumer has caught up, so that the producers, which read it, do
    // not lose the line at every pop.
    if (!HasHead()) {
      caught_up_at_.store(Pack(head_segment_, head_index_), std::memory_order_relaxed);
      TrimPool();
    }
    if (pool_ != nullptr) {
      RefillSpare();
    }
  }

  // Consumer: an emptied segment, which no producer touches any more (the tail has moved past
  // it), goes back to the producers unless a `Size` reader may be looking at it.
  void Retire(Segment* segment) {
    ++segment->generation;
    segment->next.store(deferred_, std::memory_order_relaxed);
    deferred_ = segment;
    if (readers_.load(std::memory_order_seq_cst) == 0) {
      ReleaseDeferred();
    }
  }

  // Consumer: retired segments to the producers' spare, else to the pool while it has room.
  void ReleaseDeferred() {
    while (deferred_ != nullptr) {
      Segment* segment = deferred_;
      deferred_ = segment->next.load(std::memory_order_relaxed);
      if (Segment* expected = nullptr;
          spare_.load(std::memory_order_relaxed) == nullptr &&
          spare_.compare_exchange_strong(expected, segment, std::memory_order_release)) {
        continue;
      }
      segment->next.store(pool_, std::memory_order_relaxed);
      pool_ = segment;
      ++pooled_;
    }
    RefillSpare();
  }

  // Consumer, caught up: the memory of a past flood goes back, but for a few segments.
  void TrimPool() {
    while (pooled_ > kIdlePoolSegments) {
      delete std::exchange(pool_, pool_->next.load(std::memory_order_relaxed));
      --pooled_;
    }
  }

  // Consumer: hands a pooled segment to the producers when they have taken the spare.
  void RefillSpare() {
    if (pool_ == nullptr || spare_.load(std::memory_order_relaxed) != nullptr) {
      return;
    }
    Segment* segment = pool_;
    // Read before the segment is handed over: a producer may install it at once and link it.
    Segment* rest = segment->next.load(std::memory_order_relaxed);
    Segment* expected = nullptr;
    if (spare_.compare_exchange_strong(expected, segment, std::memory_order_release)) {
      pool_ = rest;
      --pooled_;
    }
  }

  // Producers.
  alignas(64) std::atomic<uint64_t> tail_{0};
  // Producers and consumer, once per segment; `Size` readers.
  alignas(64) std::atomic<Segment*> spare_{nullptr};
  mutable std::atomic<uint64_t> readers_{0};
  // Written by the consumer when it has taken every value that was ready: the position (tail word
  // form) of the next value to come. Read by producers.
  alignas(64) std::atomic<uint64_t> caught_up_at_{0};
  // Consumer, read by `Size` readers.
  alignas(64) std::atomic<uint64_t> popped_{0};
  Segment* head_segment_;
  uint64_t head_index_ = 0;
  Segment* deferred_ = nullptr;
  // Emptied segments kept for reuse, linked through `next`. Consumer only.
  Segment* pool_ = nullptr;
  std::size_t pooled_ = 0;
};

}  // namespace Kestrova
