#include "network/operation_queue.h"

#include <algorithm>
#include <limits>

#include "common/clock.h"
#include "common/trace.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"

namespace Kestrova::Network {
namespace {

const Error kSuccess;

uint8_t FlagBits(const AbstractOperation& operation) {
  return static_cast<uint8_t>(operation.GetWantedFlag());
}

}  // namespace

uint8_t OperationQueue::InterestOf(const Entry& entry) {
  // Evaluated afresh every time: a TLS operation may have changed its wish since.
  uint8_t interest = 0;
  if (entry.read.operation) {
    interest |= FlagBits(*entry.read.operation);
  }
  if (entry.write.operation) {
    interest |= FlagBits(*entry.write.operation);
  }
  if (entry.watch.operation) {
    interest |= FlagBits(*entry.watch.operation);
  }
  return interest;
}

InterestChange OperationQueue::Add(int descriptor,
                                   const std::shared_ptr<AbstractOperation>& operation) {
  KESTROVA_ASSERT(operation != nullptr && (FlagBits(*operation) & 7) != 0);
  Entry& entry = entries_[descriptor];
  const uint8_t before = InterestOf(entry);
  Slot& slot =
      operation->IsEndWatch() ? entry.watch : (operation->IsWrite() ? entry.write : entry.read);
  earliest_deadline_ = std::min(earliest_deadline_, operation->GetDeadline());
  if (slot.operation) {
    if (!slot.operation->IsReplaceable()) {
      // An entry made just now would hold this slot free, so nothing is left behind here.
      KESTROVA_THROW(0x9800FA, "%1% operation is already in progress for socket %2%.",
                     operation->IsWrite() ? "Write" : "Read", descriptor);
    }
    std::shared_ptr<AbstractOperation> old = std::exchange(slot.operation, operation);
    // The operation under attempt gets its outcome at release; any other one that gives way
    // (including an earlier replacement of the attempted one) is done now, with success.
    if (old.get() != slot.executing) {
      old->CompleteOperation(kSuccess);
    } else if (operation->IsEndWatch() && slot.pending_finish.GetCode() != 0) {
      // An end watch holds its socket weakly, so the watch taking the slot may be a new
      // socket's that got the closed one's number: the cancel the close parked is the attempted
      // watch's outcome, and must not end the new connection at release.
      slot.replaced_finish = std::exchange(slot.pending_finish, Error());
    }
    const bool executing = entry.read.executing != nullptr || entry.write.executing != nullptr ||
                           entry.watch.executing != nullptr;
    return MakeInterestChange(before, executing ? before : InterestOf(entry));
  }
  KESTROVA_ASSERT(slot.executing == nullptr);
  KESTROVA_ASSERT(slot.pending_finish.GetCode() == 0);
  slot.operation = operation;
  return MakeInterestChange(before, InterestOf(entry));
}

OperationQueue::Picked OperationQueue::Get(int descriptor, uint8_t flags) {
  const auto found = entries_.find(descriptor);
  if (found == entries_.end()) {
    // An event that raced a cancel: the descriptor's operations have just finished. Nothing
    // is wrong, so it goes to the log for whoever studies the unit, not to the error sink.
    static LoggingLib::Log log;
    KESTROVA_LOG(log, LoggingLib::kDebug, "No operations for stream %1% registered (io event %2%).",
                 descriptor, static_cast<unsigned>(flags));
    return {};
  }
  Entry& entry = found->second;
  const uint8_t interest = InterestOf(entry);
  if ((interest & kEventReadWrite) == 0 && flags != kEventError) {
    // Only the end watch is left, on a registration kept armed for reading since the last
    // read: data came with no read waiting for it. As with no entry, nothing is wrong.
    static LoggingLib::Log log;
    KESTROVA_LOG(log, LoggingLib::kDebug, "No operations for stream %1% registered (io event %2%).",
                 descriptor, static_cast<unsigned>(flags));
    return {};
  }
  if ((interest & flags) == 0) {
    KESTROVA_PRINT_ERROR(
        "IO event %1% doesn't match current operations for stream %2% (waiting for %3%).",
        static_cast<unsigned>(flags), descriptor, static_cast<unsigned>(interest));
    return {};
  }
  Picked picked;
  picked.read = DoGet(descriptor, flags, entry.read);
  picked.write = DoGet(descriptor, flags, entry.write);
  picked.watch = DoGet(descriptor, flags, entry.watch);
  if (!picked.read && !picked.write && !picked.watch) {
    return {};
  }
  picked.before = interest;
  return picked;
}

std::shared_ptr<AbstractOperation> OperationQueue::DoGet(int descriptor, uint8_t flags,
                                                         Slot& slot) {
  if (!slot.operation || (FlagBits(*slot.operation) & flags) == 0) {
    return nullptr;
  }
  if (slot.executing != nullptr) {
    KESTROVA_PRINT_ERROR(
        "Operation for stream %1% is already dispatching. Event is %2%, waiting for %3%.",
        descriptor, static_cast<unsigned>(flags), static_cast<unsigned>(FlagBits(*slot.operation)));
    return nullptr;
  }
  KESTROVA_ASSERT(slot.pending_finish.GetCode() == 0);
  KESTROVA_ASSERT(slot.replaced_finish.GetCode() == 0);
  slot.executing = slot.operation.get();
  return slot.operation;
}

uint8_t OperationQueue::Release(int descriptor, const std::shared_ptr<AbstractOperation>& read,
                                const std::shared_ptr<AbstractOperation>& write, bool read_finished,
                                bool write_finished,
                                const std::shared_ptr<AbstractOperation>& watch,
                                bool watch_finished) {
  KESTROVA_ASSERT(read != nullptr || write != nullptr || watch != nullptr);
  const auto found = entries_.find(descriptor);
  KESTROVA_ASSERT(found != entries_.end());
  Entry& entry = found->second;
  if (read) {
    DoRelease(read, entry.read, read_finished);
  }
  if (write) {
    DoRelease(write, entry.write, write_finished);
  }
  if (watch) {
    DoRelease(watch, entry.watch, watch_finished);
  }
  const uint8_t after = InterestOf(entry);
  if (after == 0) {
    entries_.erase(found);
  }
  return after;
}

void OperationQueue::DoRelease(const std::shared_ptr<AbstractOperation>& executed, Slot& slot,
                               bool finished) {
  KESTROVA_ASSERT(slot.executing == executed.get());
  KESTROVA_ASSERT(slot.operation != nullptr);
  slot.executing = nullptr;
  const Error replaced_finish = std::exchange(slot.replaced_finish, Error());
  if (slot.operation != executed) {
    // Replaced during its attempt, which only a replaceable operation allows. A finished
    // attempt already put its own completion in the pass's batch.
    KESTROVA_ASSERT(executed->IsReplaceable());
    if (!finished) {
      executed->CompleteOperation(replaced_finish);
    }
  } else if (finished) {
    // The attempt's own result was delivered; a cancel that came meanwhile is dropped.
    slot.operation.reset();
    slot.pending_finish = Error();
    return;
  }
  if (slot.pending_finish.GetCode() != 0) {
    slot.operation->CompleteOperation(slot.pending_finish);
    slot.operation.reset();
    slot.pending_finish = Error();
  }
}

void OperationQueue::DoFinish(int descriptor, int64_t now, Slot& slot, const Error& error,
                              CompletionBatch& batch) {
  if (!slot.operation) {
    return;
  }
  Error finish = error;
  if (now > slot.operation->GetDeadline()) {
    finish = KESTROVA_ERROR(0x980192, "Socket %1% timeout.", descriptor);
  }
  if (finish.GetCode() == 0) {
    return;
  }
  if (slot.executing != nullptr) {
    slot.pending_finish = std::move(finish);
    return;
  }
  std::shared_ptr<AbstractOperation> operation = std::move(slot.operation);
  slot.operation.reset();
  batch.emplace_back([operation = std::move(operation), finish = std::move(finish)] {
    operation->CompleteOperation(finish);
  });
}

InterestChange OperationQueue::FinishOperations(Entries::iterator entry, const Error& error,
                                                CompletionBatch& batch, int64_t now) {
  KESTROVA_ASSERT((error.GetCode() != 0) != (now != 0));
  const int descriptor = entry->first;
  const uint8_t before = InterestOf(entry->second);
  DoFinish(descriptor, now, entry->second.read, error, batch);
  DoFinish(descriptor, now, entry->second.write, error, batch);
  DoFinish(descriptor, now, entry->second.watch, error, batch);
  if (entry->second.read.executing != nullptr || entry->second.write.executing != nullptr ||
      entry->second.watch.executing != nullptr) {
    // The kernel interest stays as it is; the attempt's release settles it.
    return MakeInterestChange(before, before);
  }
  const uint8_t after = InterestOf(entry->second);
  if (after == 0) {
    entries_.erase(entry);
  }
  return MakeInterestChange(before, after);
}

InterestChange OperationQueue::FinishOperations(int descriptor, const Error& error,
                                                CompletionBatch& batch) {
  const auto found = entries_.find(descriptor);
  if (found == entries_.end()) {
    return 0;
  }
  return FinishOperations(found, error, batch, 0);
}

std::vector<InterestRecord> OperationQueue::FinishAll(const Error& error, CompletionBatch& batch) {
  std::vector<InterestRecord> records;
  records.reserve(entries_.size());
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    const auto next = std::next(entry);
    const int descriptor = entry->first;
    const InterestChange change = FinishOperations(entry, error, batch, 0);
    records.push_back({descriptor, InterestBefore(change), InterestAfter(change)});
    entry = next;
  }
  return records;
}

std::vector<InterestRecord> OperationQueue::CheckTimeouts(CompletionBatch& batch) {
  const int64_t now = Clock::now().time_since_epoch().count();
  std::vector<InterestRecord> records;
  // Nothing can have timed out before the earliest deadline. Without this bound every pass
  // would visit every registered operation, and thousands of idle connections, each waiting
  // with a deadline an hour away, would slow every busy one.
  if (now <= earliest_deadline_) {
    return records;
  }
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    const auto next = std::next(entry);
    const int descriptor = entry->first;
    // What outlives this scan sets the next bound; an operation timed out during its attempt
    // already holds its finish and needs no further scan.
    for (const Slot* slot : {&entry->second.read, &entry->second.write, &entry->second.watch}) {
      if (slot->operation && slot->operation->GetDeadline() >= now) {
        earliest = std::min(earliest, slot->operation->GetDeadline());
      }
    }
    const InterestChange change = FinishOperations(entry, kSuccess, batch, now);
    if (InterestBefore(change) != InterestAfter(change)) {
      records.push_back({descriptor, InterestBefore(change), InterestAfter(change)});
    }
    entry = next;
  }
  earliest_deadline_ = earliest;
  return records;
}

uint8_t OperationQueue::GetInterest(int descriptor) const {
  const auto found = entries_.find(descriptor);
  return found == entries_.end() ? 0 : InterestOf(found->second);
}

void OperationQueue::Snapshot(std::vector<int>& read, std::vector<int>& write,
                              std::vector<int>& error) const {
  read.clear();
  write.clear();
  error.clear();
  for (const auto& [descriptor, entry] : entries_) {
    const uint8_t interest = InterestOf(entry);
    if (interest == 0) {
      continue;
    }
    if ((interest & kEventReadable) != 0) {
      read.push_back(descriptor);
    }
    if ((interest & kEventWritable) != 0) {
      write.push_back(descriptor);
    }
    error.push_back(descriptor);
  }
}

}  // namespace Kestrova::Network
