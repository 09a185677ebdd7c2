#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "network/operation.h"
#include "network/operation_queue.h"

namespace Kestrova::Network {

// How long one wait of a unit lasts at most, in nanoseconds ("InterruptTimeout"); 100 ms until
// the configuration sets it. Shared by every unit of the process; read at every wait.
int64_t GetInterruptTimeout() noexcept;
void SetInterruptTimeout(int64_t nanoseconds) noexcept;

// Readiness of one descriptor as a wait reports it (flags 1, 2, 3 or 7). `generation` tells
// which registration of the descriptor number reported it, for a unit that keeps descriptors
// registered with the kernel (0 for one that does not).
struct IoEvent {
  int32_t descriptor;
  uint8_t flags;
  uint32_t generation = 0;
};

// One thread that waits for readiness of the descriptors of its registered operations,
// attempts the ready ones, enforces deadlines and posts every completion of one pass to the
// pool as one batch. The thread never runs a completion itself.
//
// How it waits and tells the kernel its interest comes from the concrete unit (epoll or
// select). Add and Cancel may be called from any thread; Start and Stop from one controlling
// thread. There is no wake-up: Stop returns after about one interrupt timeout.
//
// Lock order: the unit mutex before the pool's queue lock (completions are posted, some with
// the mutex held); no completion and no attempt runs under the mutex.
class MultiplexerUnit {
 public:
  MultiplexerUnit(const MultiplexerUnit&) = delete;
  MultiplexerUnit& operator=(const MultiplexerUnit&) = delete;
  // Drops what is still registered without completing it. The unit must be stopped first.
  virtual ~MultiplexerUnit();

  // Starts the unit thread. A thread that cannot be made throws ErrorT 0x980002 and leaves
  // the unit as it was. Not to be called while the thread runs.
  void Start();

  // Ends the unit thread: every registered operation completes with ErrorT 0x980009
  // "Canceled.", and from then on every Add completes the same way at once until the next
  // Start. Waits for the current wait and pass to end.
  void Stop();

  // Tells the unit thread to end after its current wait and pass, without waiting: a caller
  // stopping many units tells them all first, then Stops each, and waits about one interrupt
  // timeout in all rather than one per unit.
  void RequestStop() noexcept { stop_.store(true); }

  // Registers `operation` for readiness of `descriptor` (now, or at the next pass while a
  // select unit waits). Every outcome reaches the operation's completion, posted.
  void Add(int descriptor, std::shared_ptr<AbstractOperation> operation);

  // Finishes the descriptor's operations with `error` (non-zero); an operation being
  // attempted gets it only if its attempt does not finish. Unknown descriptors: nothing.
  void Cancel(int descriptor, const Error& error);

  // For the owner of `descriptor`, just before it closes it, with none of its operations
  // registered: the unit forgets what it keeps about the descriptor (ForgetDescriptor).
  // Without it, a descriptor kept armed would stay in the kernel's set, and report for ever,
  // while another process still holds the socket (only a close of the last reference removes
  // it), and the unit could still touch the number after the close. Takes the unit mutex,
  // unless the calling thread holds it already (a socket destroyed by a step under it).
  void Forget(int descriptor) noexcept;

  // Test seams. The pass counter counts finished passes of the loop. The spy sees every
  // interest change handed to the kernel, under the unit mutex; set it before Start.
  uint64_t GetPassCountForTest() const noexcept { return passes_.load(); }

  void SetInterestSpyForTest(std::function<void(int, InterestChange)> spy) {
    interest_spy_ = std::move(spy);
  }

  // Test seam: makes the unit thread in Start, so that a test can make it fail.
  using ThreadFactory = std::function<std::thread(std::function<void()>&&)>;

  void SetThreadFactoryForTest(ThreadFactory factory) { thread_factory_ = std::move(factory); }

 protected:
  MultiplexerUnit() = default;

  // Waits at most one interrupt timeout, without the unit mutex; appends the ready events to
  // `events`, which the caller hands over empty (and reuses from pass to pass).
  virtual void WaitIO(std::vector<IoEvent>& events) = 0;

  // Tells the kernel a descriptor's new interest; called with the unit mutex held. Failures
  // are printed, never thrown. It is also called with an unchanged interest for a descriptor
  // whose event was just taken, since a kernel that reports readiness once per request (a
  // one-shot registration) must then be asked again for what is still wanted.
  virtual void UpdateInterest(int descriptor, InterestChange change) = 0;

  // Called with the unit mutex held before the interest change of every added operation, with
  // the operation's descriptor owner (0 when not told).
  virtual void NoteOwner(int /*descriptor*/, uint64_t /*owner*/) {}

  // Called with the unit mutex held by Forget.
  virtual void ForgetDescriptor(int /*descriptor*/) {}

  // Forget's work, with the unit mutex held.
  void ForgetLocked(int descriptor) noexcept KESTROVA_REQUIRES(mutex_);

  // Called with the unit mutex held for every event of a wait, before it is matched with the
  // operations: false drops it (it was reported by a registration that is gone, made for an
  // earlier descriptor of the same number). A unit that keeps no registrations takes all.
  virtual bool AcceptEvent(const IoEvent& /*event*/) { return true; }

  // Called with the unit mutex held once the stop has finished every operation: whatever the
  // unit still keeps registered with the kernel leaves it.
  virtual void ReleaseInterests() {}

  // Success when the unit can wait on `descriptor`; otherwise the error the operation then
  // completes with.
  virtual Error CheckDescriptor(int descriptor) const;

  // For a unit that waits on a copy of the interests: fills the lists (read, write, error)
  // and queues every Add and Cancel from now until the next pass has picked its events.
  void TakeSnapshot(std::vector<int>& read, std::vector<int>& write, std::vector<int>& error);

 private:
  // The unit mutex, held with the calling thread marked as its holder (see Forget).
  class UnitLock;

  void DoAdd(int descriptor, const std::shared_ptr<AbstractOperation>& operation)
      KESTROVA_REQUIRES(mutex_);
  void DoCancel(int descriptor, const Error& error) KESTROVA_REQUIRES(mutex_);
  void ProcessInput() KESTROVA_REQUIRES(mutex_);
  void ProcessQueue();
  void RunLoop();
  // Finishes everything with "Canceled." and refuses adds from then on.
  void Shutdown() KESTROVA_REQUIRES(mutex_);
  void ApplyInterest(int descriptor, InterestChange change) KESTROVA_REQUIRES(mutex_);
  // One attempt on the unit thread; true when it finished (its completion is then in
  // `batch`). An empty operation is not attempted.
  static bool ExecuteOperation(const std::shared_ptr<AbstractOperation>& operation,
                               CompletionBatch& batch);

  // Set from construction until Start; the unit thread tests it before every pass.
  std::atomic<bool> stop_{true};
  std::thread thread_;
  // Adaptive: every pool worker that waits on a descriptor takes it for one short section (an
  // epoll_ctl at most) right after its attempt, so with several workers a waiter is usually
  // better off spinning a little than sleeping and being woken.
  Mutex mutex_{Mutex::kAdaptive};
  bool deferral_ KESTROVA_GUARDED_BY(mutex_) = false;
  std::deque<std::function<void()>> input_ KESTROVA_GUARDED_BY(mutex_);
  OperationQueue queue_ KESTROVA_GUARDED_BY(mutex_);
  // Set by the stop sequence: nothing would ever attempt or complete an operation added now.
  bool stopped_ KESTROVA_GUARDED_BY(mutex_) = false;
  std::atomic<uint64_t> passes_{0};
  std::function<void(int, InterestChange)> interest_spy_;
  ThreadFactory thread_factory_;

  // What one pass works on, kept from pass to pass so that a pass allocates none of it anew.
  // Only the unit thread touches them, and only within ProcessQueue, which leaves each empty.
  struct Attempt {
    std::shared_ptr<AbstractOperation> read;
    std::shared_ptr<AbstractOperation> write;
    std::shared_ptr<AbstractOperation> watch;
    InterestRecord record;
    bool read_finished = false;
    bool write_finished = false;
    bool watch_finished = false;
  };

  std::vector<IoEvent> events_;
  std::vector<Attempt> attempts_;
  CompletionBatch batch_;
};

}  // namespace Kestrova::Network
