#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace Kestrova {

// A lock-free multi-producer, single-consumer queue: any number of threads push without ever
// blocking or waiting for each other; one consumer thread pops in push order (the order of the
// producers' exchanges on the tail). Feeds the log writer and the statistics thread.
//
// The length (`Size`) may run ahead of what can be popped by the pushes that have exchanged the
// tail but not yet linked their entry. The destructor deletes every entry still queued; it
// must not run while a producer pushes.
template <class T>
class FunnelQueue {
 public:
  FunnelQueue() = default;
  FunnelQueue(const FunnelQueue&) = delete;
  FunnelQueue& operator=(const FunnelQueue&) = delete;

  ~FunnelQueue() {
    while (PopAndDestroy()) {
    }
  }

  // Any thread. Returns true when the queue was empty before this push. The links are
  // published with release and read with acquire, so the consumer sees a value fully built.
  bool Push(T&& value) {
    auto* entry = new Entry{std::move(value)};
    Entry* previous = tail_.exchange(entry, std::memory_order_acq_rel);
    count_.fetch_add(1, std::memory_order_relaxed);
    if (previous == nullptr) {
      head_.store(entry, std::memory_order_release);
    } else {
      previous->next.store(entry, std::memory_order_release);
    }
    return previous == nullptr;
  }

  // Consumer only: moves the oldest value into `out`; false when there is nothing linked yet.
  bool Pop(T& out) {
    Entry* entry = Unlink();
    if (entry == nullptr) {
      return false;
    }
    out = std::move(entry->value);
    delete entry;
    return true;
  }

  // Consumer only: the oldest value moved out, or nothing when nothing is linked yet. For
  // values that can be moved but not assigned (log messages).
  std::optional<T> Pop() {
    Entry* entry = Unlink();
    if (entry == nullptr) {
      return std::nullopt;
    }
    std::optional<T> out(std::move(entry->value));
    delete entry;
    return out;
  }

  // Consumer only: deletes the oldest value; false when there is nothing linked yet.
  bool PopAndDestroy() {
    Entry* entry = Unlink();
    delete entry;
    return entry != nullptr;
  }

  // Consumer only: whether an entry is linked and can be popped now.
  bool HasHead() const { return head_.load(std::memory_order_acquire) != nullptr; }

  // Entries pushed and not yet popped.
  uint64_t Size() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    T value;
    std::atomic<Entry*> next{nullptr};
  };

  Entry* Unlink() {
    Entry* entry = head_.load(std::memory_order_acquire);
    if (entry == nullptr) {
      return nullptr;
    }
    count_.fetch_sub(1, std::memory_order_relaxed);
    Entry* expected = entry;
    if (tail_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
      // The last entry. A producer that pushed after the tail was cleared may already have
      // stored its own entry into the head, so the head is cleared only if it is still ours.
      expected = entry;
      head_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    } else {
      // A producer has exchanged the tail but may not have linked yet: it is between two
      // instructions, so the wait is short.
      Entry* next = nullptr;
      while ((next = entry->next.load(std::memory_order_acquire)) == nullptr) {
      }
      head_.store(next, std::memory_order_release);
    }
    return entry;
  }

  std::atomic<Entry*> head_{nullptr};
  std::atomic<Entry*> tail_{nullptr};
  std::atomic<uint64_t> count_{0};
};

}  // namespace Kestrova
