#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/exception.h"
#include "network/operation.h"

namespace Kestrova::Network {

// The completions finished in one pass of a unit, posted to the pool as one batch.
using CompletionBatch = std::vector<std::function<void()>>;

// A descriptor's interest is the OR of the wanted flags of its operations (0: none). A change
// carries the interest before in its low byte and the interest after in its high byte.
using InterestChange = uint16_t;

inline constexpr InterestChange MakeInterestChange(uint8_t before, uint8_t after) {
  return static_cast<InterestChange>(before | (after << 8));
}

inline constexpr uint8_t InterestBefore(InterestChange change) {
  return static_cast<uint8_t>(change & 0xFF);
}

inline constexpr uint8_t InterestAfter(InterestChange change) {
  return static_cast<uint8_t>(change >> 8);
}

// The interest of one descriptor before and after a change.
struct InterestRecord {
  int descriptor;
  uint8_t before;
  uint8_t after;
};

// The registered operations of one multiplexer unit: per descriptor one read-side and one
// write-side slot, which of them the unit thread is attempting right now, and a finish that
// arrived during the attempt.
//
// Not thread-safe: every member is called with the owning unit's mutex held. The executing
// mark lets the unit thread attempt an operation without that mutex while other threads add,
// replace and cancel; what they did is settled when the attempt is released.
class OperationQueue {
 public:
  // What an event woke: either operation may be empty; `before` is the descriptor's interest,
  // 0 when nothing was picked.
  struct Picked {
    std::shared_ptr<AbstractOperation> read;
    std::shared_ptr<AbstractOperation> write;
    // The end watch, picked by an error or hang-up report only.
    std::shared_ptr<AbstractOperation> watch;
    uint8_t before = 0;
  };

  OperationQueue() = default;
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;
  OperationQueue(OperationQueue&&) = delete;
  OperationQueue& operator=(OperationQueue&&) = delete;
  ~OperationQueue() = default;

  // Registers `operation` in its direction's slot (an end watch in the watch slot). A replaceable
  // operation in that slot gives way: it is completed at once with success (posted), or, when it is
  // being attempted, when its attempt is released. A non-replaceable one throws ErrorT 0x9800FA and
  // nothing changes.
  InterestChange Add(int descriptor, const std::shared_ptr<AbstractOperation>& operation);

  // The operations that an event with `flags` wakes, marked executing. Events that match
  // nothing pick nothing: one for a descriptor without operations (it raced a cancel) is
  // logged at Debug, any other is printed to the error sink.
  Picked Get(int descriptor, uint8_t flags);

  // Ends the attempts of the operations picked by Get; `*_finished` tells whether each
  // attempt finished (its completion is then already on its way). Returns the interest after;
  // a descriptor left without operations is forgotten.
  uint8_t Release(int descriptor, const std::shared_ptr<AbstractOperation>& read,
                  const std::shared_ptr<AbstractOperation>& write, bool read_finished,
                  bool write_finished, const std::shared_ptr<AbstractOperation>& watch = nullptr,
                  bool watch_finished = false);

  // Cancels the descriptor's operations with `error` (non-zero): idle ones go to `batch`, one
  // being attempted keeps the error until its release. Unknown descriptors change nothing.
  InterestChange FinishOperations(int descriptor, const Error& error, CompletionBatch& batch);

  // Finishes every operation with `error`; one record per descriptor, changed or not.
  std::vector<InterestRecord> FinishAll(const Error& error, CompletionBatch& batch);

  // Finishes with ErrorT 0x980192 "Socket %1% timeout." every operation whose deadline is
  // strictly before now; records only the descriptors whose interest changed.
  std::vector<InterestRecord> CheckTimeouts(CompletionBatch& batch);

  // The descriptors with a non-zero interest: readable wanted, writable wanted, and all of
  // them for errors. The lists are cleared first.
  void Snapshot(std::vector<int>& read, std::vector<int>& write, std::vector<int>& error) const;

  // The descriptor's interest now, 0 when it has no operations.
  uint8_t GetInterest(int descriptor) const;

  bool IsEmpty() const { return entries_.empty(); }

 private:
  struct Slot {
    std::shared_ptr<AbstractOperation> operation;
    // The operation the unit thread is attempting, null when none. It is kept apart from
    // `operation` because a replaceable operation can be replaced during its attempt, and
    // then both must still get exactly one completion each.
    AbstractOperation* executing = nullptr;
    // A finish that arrived during the attempt; code 0 means none. It is for `operation`,
    // the one in the slot when it is delivered at release.
    Error pending_finish;
    // A finish that arrived during the attempt of an end watch before another end watch took
    // the slot: the attempted watch's outcome at release (success when code 0).
    Error replaced_finish;
  };

  struct Entry {
    Slot read;
    Slot write;
    // The watch on the peer's end (EndWatchOperation), apart from the two directions.
    Slot watch;
  };

  using Entries = std::unordered_map<int, Entry>;

  static uint8_t InterestOf(const Entry& entry);
  static std::shared_ptr<AbstractOperation> DoGet(int descriptor, uint8_t flags, Slot& slot);
  static void DoRelease(const std::shared_ptr<AbstractOperation>& executed, Slot& slot,
                        bool finished);
  static void DoFinish(int descriptor, int64_t now, Slot& slot, const Error& error,
                       CompletionBatch& batch);
  // `now` is 0 for a cancel (then `error` is non-zero), else the deadline scan's time.
  InterestChange FinishOperations(Entries::iterator entry, const Error& error,
                                  CompletionBatch& batch, int64_t now);

  Entries entries_;
  // No registered operation has a deadline before this. Add lowers it; operations that finish
  // leave it low until the next scan, which sets it from the operations that remain.
  int64_t earliest_deadline_ = std::numeric_limits<int64_t>::max();
};

}  // namespace Kestrova::Network
