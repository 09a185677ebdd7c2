#include "network/multiplexer_unit.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common/spinlock.h"
#include "common/thread.h"
#include "common/trace.h"

namespace Kestrova::Network {
namespace {

const Error kSuccess;

// The most completions a pass keeps room for after it has posted them: more than the events of
// one wait, fewer than the time-outs of a crowd of connections that went idle together.
constexpr std::size_t kKeptBatchCapacity = 256;

std::atomic<int64_t> interrupt_timeout{100'000'000};

void PostBatch(CompletionBatch&& batch) {
  ExecutionPool* const pool = GetExecutionPool();
  KESTROVA_ASSERT(pool != nullptr);
  pool->Post(std::move(batch));
}

Error MakeCanceledError() {
  return KESTROVA_ERROR(0x980009, "Canceled.");
}

}  // namespace

int64_t GetInterruptTimeout() noexcept {
  return interrupt_timeout.load(std::memory_order_relaxed);
}

void SetInterruptTimeout(int64_t nanoseconds) noexcept {
  interrupt_timeout.store(nanoseconds, std::memory_order_relaxed);
}

namespace {

// The unit whose mutex the calling thread holds, if any.
thread_local const MultiplexerUnit* t_held_unit = nullptr;

}  // namespace

class MultiplexerUnit::UnitLock {
 public:
  explicit UnitLock(MultiplexerUnit& unit) : lock_(&unit.mutex_), previous_(t_held_unit) {
    t_held_unit = &unit;
  }

  UnitLock(const UnitLock&) = delete;
  UnitLock& operator=(const UnitLock&) = delete;

  ~UnitLock() { t_held_unit = previous_; }

 private:
  ScopedLock<Mutex> lock_;
  const MultiplexerUnit* previous_;
};

MultiplexerUnit::~MultiplexerUnit() {
  // A joinable thread here ends the process, as std::thread does: Stop must come first.
  KESTROVA_ASSERT(!thread_.joinable());
}

void MultiplexerUnit::Start() {
  KESTROVA_ASSERT(!thread_.joinable());
  {
    const UnitLock lock(*this);
    stopped_ = false;
  }
  stop_.store(false);
  try {
    std::function<void()> body = [this] {
      RunLoop();
    };
    thread_ = thread_factory_ ? thread_factory_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& failure) {
    stop_.store(true);
    const UnitLock lock(*this);
    stopped_ = true;
    KESTROVA_THROW_API_FAIL(0x980002, failure.code().value());
  }
}

void MultiplexerUnit::Stop() {
  stop_.store(true);
  if (thread_.joinable()) {
    thread_.join();
    return;
  }
  // Never started: what was registered meanwhile must not wait for a thread that never comes.
  const UnitLock lock(*this);
  Shutdown();
}

void MultiplexerUnit::Add(int descriptor, std::shared_ptr<AbstractOperation> operation) {
  const UnitLock lock(*this);
  if (deferral_) {
    input_.emplace_back([this, descriptor, operation = std::move(operation)]()
                            KESTROVA_NO_THREAD_SAFETY_ANALYSIS { DoAdd(descriptor, operation); });
    return;
  }
  DoAdd(descriptor, operation);
}

void MultiplexerUnit::Cancel(int descriptor, const Error& error) {
  const UnitLock lock(*this);
  if (deferral_) {
    input_.emplace_back([this, descriptor, error]()
                            KESTROVA_NO_THREAD_SAFETY_ANALYSIS { DoCancel(descriptor, error); });
    return;
  }
  DoCancel(descriptor, error);
}

void MultiplexerUnit::Forget(int descriptor) noexcept {
  if (t_held_unit == this) {
    ForgetLocked(descriptor);
    return;
  }
  try {
    const UnitLock lock(*this);
    ForgetLocked(descriptor);
  } catch (const Error& error) {
    // Only a broken mutex fails to lock; the socket closes either way.
    error.ReportUnhandled();
  }
}

void MultiplexerUnit::ForgetLocked(int descriptor) noexcept {
  ForgetDescriptor(descriptor);
  // Only an end watch can be left here (it does not keep its socket alive, every other
  // operation does): it ends with the descriptor, and must not stay to report on the next
  // socket that gets the number.
  CompletionBatch batch;
  queue_.FinishOperations(descriptor, MakeCanceledError(), batch);
  if (batch.empty()) {
    return;
  }
  // A socket dropped after the pool has gone has nobody left to tell.
  if (ExecutionPool* const pool = GetExecutionPool()) {
    try {
      pool->Post(std::move(batch));
    } catch (const Error& error) {
      error.ReportUnhandled();
    }
  }
}

Error MultiplexerUnit::CheckDescriptor(int /*descriptor*/) const {
  return kSuccess;
}

void MultiplexerUnit::TakeSnapshot(std::vector<int>& read, std::vector<int>& write,
                                   std::vector<int>& error) {
  const UnitLock lock(*this);
  queue_.Snapshot(read, write, error);
  deferral_ = true;
}

void MultiplexerUnit::DoAdd(int descriptor, const std::shared_ptr<AbstractOperation>& operation) {
  if (stopped_) {
    operation->CompleteOperation(MakeCanceledError());
    return;
  }
  const Error refused = CheckDescriptor(descriptor);
  if (refused.GetCode() != 0) {
    operation->CompleteOperation(refused);
    return;
  }
  InterestChange change = 0;
  try {
    change = queue_.Add(descriptor, operation);
  } catch (const Error& error) {
    operation->CompleteOperation(error);
    return;
  }
  NoteOwner(descriptor, operation->GetDescriptorOwner());
  ApplyInterest(descriptor, change);
}

void MultiplexerUnit::DoCancel(int descriptor, const Error& error) {
  CompletionBatch batch;
  const InterestChange change = queue_.FinishOperations(descriptor, error, batch);
  ApplyInterest(descriptor, change);
  PostBatch(std::move(batch));
}

void MultiplexerUnit::ProcessInput() {
  if (!deferral_) {
    KESTROVA_ASSERT(input_.empty());
    return;
  }
  while (!input_.empty()) {
    const std::function<void()> step = std::move(input_.front());
    input_.pop_front();
    step();
  }
  deferral_ = false;
}

void MultiplexerUnit::ApplyInterest(int descriptor, InterestChange change) {
  if (interest_spy_) {
    interest_spy_(descriptor, change);
  }
  UpdateInterest(descriptor, change);
}

bool MultiplexerUnit::ExecuteOperation(const std::shared_ptr<AbstractOperation>& operation,
                                       CompletionBatch& batch) {
  if (!operation) {
    return false;
  }
  Error failure;
  try {
    if (!operation->Execute()) {
      return false;
    }
  } catch (const Error& error) {
    failure = error;
  } catch (const std::exception& exception) {
    // Escaping the unit thread would end the process; it ends this operation alone, which
    // the descriptor's owner then handles as any failed step.
    failure = MakeAttemptFailure(exception);
  }
  if (std::function<void(const Error&)> callback = operation->TakeCallback()) {
    batch.emplace_back(
        [callback = std::move(callback), failure = std::move(failure)] { callback(failure); });
  }
  return true;
}

void MultiplexerUnit::ProcessQueue() {
  WaitIO(events_);
  {
    const UnitLock lock(*this);
    for (const IoEvent& event : events_) {
      if (!AcceptEvent(event)) {
        continue;
      }
      OperationQueue::Picked picked = queue_.Get(event.descriptor, event.flags);
      if (picked.before == 0) {
        // Nothing to attempt, but what the descriptor still waits for (an operation of the
        // other direction, one added since the event) is asked for again; with nothing, a
        // registration kept armed between operations is ended.
        const uint8_t interest = queue_.GetInterest(event.descriptor);
        ApplyInterest(event.descriptor, MakeInterestChange(interest, interest));
        continue;
      }
      KESTROVA_ASSERT(picked.read != nullptr || picked.write != nullptr || picked.watch != nullptr);
      attempts_.push_back({std::move(picked.read),
                           std::move(picked.write),
                           std::move(picked.watch),
                           {event.descriptor, picked.before, 0}});
    }
    // Deferred adds and cancels run after the picking: a picked operation is still attempted,
    // a new one is first waited for in the next pass.
    ProcessInput();
  }
  events_.clear();
  for (Attempt& attempt : attempts_) {
    attempt.read_finished = ExecuteOperation(attempt.read, batch_);
    attempt.write_finished = ExecuteOperation(attempt.write, batch_);
    attempt.watch_finished = ExecuteOperation(attempt.watch, batch_);
  }
  {
    const UnitLock lock(*this);
    for (Attempt& attempt : attempts_) {
      attempt.record.after = queue_.Release(attempt.record.descriptor, attempt.read, attempt.write,
                                            attempt.read_finished, attempt.write_finished,
                                            attempt.watch, attempt.watch_finished);
    }
    for (const Attempt& attempt : attempts_) {
      ApplyInterest(attempt.record.descriptor,
                    MakeInterestChange(attempt.record.before, attempt.record.after));
    }
    // Deadlines only after the releases, so a timeout never meets an operation under attempt.
    for (const InterestRecord& record : queue_.CheckTimeouts(batch_)) {
      ApplyInterest(record.descriptor, MakeInterestChange(record.before, record.after));
    }
  }
  // The attempted operations are dropped here, outside the mutex, before the batch leaves.
  attempts_.clear();
  // Counted before the batch leaves, so whoever sees a completion of this pass sees the pass.
  passes_.fetch_add(1);
  // The pool moves the tasks out (or takes the whole vector): either way what is left is
  // emptied for the next pass, keeping its room where the pool left it, unless a mass time-out
  // made it large: that room would stay with the unit for good.
  PostBatch(std::move(batch_));
  batch_.clear();
  if (batch_.capacity() > kKeptBatchCapacity) {
    CompletionBatch().swap(batch_);
  }
}

void MultiplexerUnit::Shutdown() {
  // Adds and cancels queued during the last wait still count: they must not be dropped.
  ProcessInput();
  CompletionBatch batch;
  for (const InterestRecord& record : queue_.FinishAll(MakeCanceledError(), batch)) {
    ApplyInterest(record.descriptor, MakeInterestChange(record.before, record.after));
  }
  // No descriptor is left in the kernel's set: a restart begins from an empty one.
  ReleaseInterests();
  stopped_ = true;
  PostBatch(std::move(batch));
}

void MultiplexerUnit::RunLoop() {
  // A pass only reads and hands completions on, so it may wait for the worker on its CPU: on a
  // busy CPU the events then gather into one pass instead of each preempting that worker.
  DeferWakeupPreemption();
  while (!stop_.load()) {
    ProcessQueue();
  }
  const UnitLock lock(*this);
  Shutdown();
}

}  // namespace Kestrova::Network
