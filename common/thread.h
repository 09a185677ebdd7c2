#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/condition.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace Kestrova {

// The process-wide task executor: every completion, request step and delayed retry runs on
// it. Tasks are `std::function<void()>`; none ever runs on the stack of the caller that posts
// it. Time points are monotonic nanoseconds (`Clock`). Every operation is callable from any
// thread; lock failures throw the errors of Mutex and Condition.
class ExecutionPool {
 public:
  ExecutionPool(const ExecutionPool&) = delete;
  ExecutionPool& operator=(const ExecutionPool&) = delete;
  ExecutionPool(ExecutionPool&&) = delete;
  ExecutionPool& operator=(ExecutionPool&&) = delete;
  virtual ~ExecutionPool() = default;

  // Hands one task to the pool and returns.
  virtual void Post(std::function<void()>&& task) = 0;

  // Hands one task to the pool behind every task queued now: a worker's post through it never
  // becomes that worker's next task. For a step that gains from letting the work already
  // queued run first, such as a writer that gathers the answers those tasks complete. A pool
  // that runs tasks in posting order anyway needs nothing more than Post.
  virtual void PostBehindQueued(std::function<void()>&& task) { Post(std::move(task)); }

  // Hands a batch over: tasks start in the vector's order. One task behaves as the single
  // Post; an empty batch only wakes the workers.
  virtual void Post(std::vector<std::function<void()>>&& tasks) = 0;

  // Runs the task once `deadline` has come; a deadline not later than now posts at once.
  virtual void PostAt(const Clock::time_point& deadline, std::function<void()>&& task) = 0;

  // Runs the task once `delay` has passed; a delay of zero or less posts at once.
  virtual void PostAfter(const std::chrono::nanoseconds& delay, std::function<void()>&& task) = 0;

 protected:
  ExecutionPool() = default;
};

// Runs one task on the calling thread. A thrown `Error` with a non-zero code is printed to
// the error sink as "Error in thread pool: {%1%}.", a `std::exception` as
// "std::exception in thread pool: %1%." with its what() text; neither propagates. Any other
// exception does. An empty task does nothing.
void RunPoolTask(const std::function<void()>& task);

// Lets the calling thread, when it wakes, wait for the thread running on its CPU to block or
// use up its time slice instead of preempting it at once; its share of the CPU is unchanged.
// For a thread that wakes for every event of the network but only hands work on: preempting
// the worker that does that work, once per event, costs two context switches each time, where
// waiting lets it take the events of one pass together. Only a thread of the normal policy is
// changed (a real-time or idle one keeps its own); false when it was not changed.
bool DeferWakeupPreemption() noexcept;

// Whether an idle worker's next wait for a task will likely end within the spin time, judged
// from how its recent waits ended. A spin pays only when work comes during it; one that runs
// out has spent its whole time for nothing and the worker sleeps all the same. At one request
// at a time, the worker that answered a request waits a whole round trip of the client for
// the next, and a spin before each of those sleeps cost more CPU than the request itself.
// Two short waits in a row earn a spin and a long one takes two back, so a worker whose waits
// alternate (a command handed to the plug-in and back within microseconds, then a client's
// round trip) sleeps at once, while one fed by a stream of posts keeps spinning.
class SpinForecast {
 public:
  bool ShouldSpin() const noexcept { return credit_ >= kCreditToSpin; }

  // `short_wait`: the wait ended, with work, within the spin time.
  void Record(bool short_wait) noexcept {
    if (short_wait) {
      credit_ = credit_ < kMaxCredit ? credit_ + 1 : kMaxCredit;
    } else {
      credit_ = credit_ > kLongWaitCost ? credit_ - kLongWaitCost : 0;
    }
  }

 private:
  static constexpr unsigned kCreditToSpin = 2;
  static constexpr unsigned kMaxCredit = 4;
  static constexpr unsigned kLongWaitCost = 2;

  unsigned credit_ = 0;
};

// A FIFO task queue served by `ThreadCount` worker threads, plus one timer thread that keeps
// a heap of timed tasks and moves each into the queue when its deadline comes.
//
// Continuations: the first task that a running task posts, from a worker of this executor,
// does not go through the queue. It waits in the worker's own slot and runs right after the
// current task returns, ahead of everything queued, without a lock or a wake-up. A worker runs
// at most 20 x ThreadCount tasks back to back this way; then posts go through the queue again.
// PostBehindQueued always goes through the queue.
//
// A worker that finds the queue empty watches it for up to kSpinTime before it sleeps when its
// recent waits say that work is likely to come within that time (SpinForecast; never on a
// single CPU), so a stream of posts rarely pays for a wake-up and a light load pays for no
// spin. A post wakes a sleeper only for a task that no awake worker will take soon
// (SleepersToWake).
//
// Lifecycle: tasks may be posted at any time while the object exists; before Start they wait.
// Stop runs every queued task (and what those post) and drops every pending timer. A started
// executor must be stopped before it is destroyed. Lock order: timer mutex, then queue mutex;
// no lock of the executor is held while a task runs or a task object is destroyed.
class AsyncExecutor : public ExecutionPool {
 public:
  // How many tasks a worker may run back to back, per worker thread of the executor.
  static constexpr std::size_t kContinuationsPerThread = 20;
  // How many queued tasks a posting worker is counted on to take itself when its task
  // returns: posts within that many wake no sleeper. One pipelined connection keeps up to
  // about this many of its steps queued; with fewer, its steps were spread over several CPUs,
  // each woken for a few microseconds of work, and a busy connection on four workers did half
  // of what it did on one. A worker's tasks must not block, or those it queued wait for it.
  static constexpr std::size_t kTasksLeftToThePoster = 20;

  // `thread_count` is ThreadCount, the number of workers that Start makes; at least 1.
  explicit AsyncExecutor(std::size_t thread_count = 1);
  AsyncExecutor(const AsyncExecutor&) = delete;
  AsyncExecutor& operator=(const AsyncExecutor&) = delete;
  AsyncExecutor(AsyncExecutor&&) = delete;
  AsyncExecutor& operator=(AsyncExecutor&&) = delete;
  // A started executor that was not stopped is an assertion failure.
  ~AsyncExecutor() override;

  void Post(std::function<void()>&& task) override;
  void Post(std::vector<std::function<void()>>&& tasks) override;
  void PostBehindQueued(std::function<void()>&& task) override;
  void PostAt(const Clock::time_point& deadline, std::function<void()>&& task) override;
  // A delay beyond the clock's range waits without limit (until Stop drops it).
  void PostAfter(const std::chrono::nanoseconds& delay, std::function<void()>&& task) override;

  // Creates the ThreadCount workers, then the timer thread. When a thread cannot be made, the
  // threads already made are stopped and joined (queued tasks run on them first) and the
  // executor is stopped for good; the system's refusal (std::system_error) is raised as
  // ErrorT<0x98003F> "Error {%1%} while creating a thread of the thread pool: %2% of %3%
  // workers were created." with the system error, the workers made and ThreadCount. Any
  // other exception propagates as it is. Called once, on one thread.
  void Start();

  // Sets stopping, drops the pending timers unrun, joins the timer thread, then lets the
  // workers drain the queue and joins them. Timers added from then on are dropped; tasks
  // posted after the workers have left are never run. Stopping an executor that was never
  // started is an assertion failure. Not to be called from a task of this executor.
  void Stop();

  std::size_t GetThreadCount() const noexcept { return thread_count_; }

  // Test seam: makes every thread of Start, so that a test can make the n-th one fail.
  using ThreadFactory = std::function<std::thread(std::function<void()>&&)>;

  void SetThreadFactoryForTest(ThreadFactory factory) { thread_factory_ = std::move(factory); }

  // Test seam: the workers asleep on the queue now (not those spinning or running a task).
  std::size_t SleepingWorkersForTest();

 protected:
  // Only before Start (configuration); at least 1.
  void SetThreadCount(std::size_t thread_count);

 private:
  // How long an idle worker watches the queue before it sleeps.
  static constexpr std::chrono::microseconds kSpinTime{20};

  struct Sleeper;

  struct TimedTask {
    Clock::time_point deadline;
    std::function<void()> task;
  };

  void WorkerLoop(Sleeper& sleeper);
  // Appends one task to the queue and wakes a sleeper for it when one is due.
  void Enqueue(std::function<void()>&& task);
  // Puts the calling worker on the sleepers' stack and sleeps until a poster takes it off;
  // the queue mutex is released meanwhile and held again on return.
  void Sleep(Sleeper& sleeper) KESTROVA_REQUIRES(queue_mutex_);
  // Takes up to `count` sleepers off the stack; Wake wakes them, after the queue mutex is
  // released (a worker woken under it would block on it at once).
  Sleeper* TakeSleepers(std::size_t count) KESTROVA_REQUIRES(queue_mutex_);
  static void Wake(Sleeper* taken) noexcept;
  // Returns once the queue looks non-empty or draining is set (true), or once kSpinTime has
  // passed (false).
  bool SpinForWork() const noexcept;
  // How many sleepers to wake for `posted` tasks just queued (by a worker of this executor
  // when `from_worker`).
  std::size_t SleepersToWake(std::size_t posted, bool from_worker) const
      KESTROVA_REQUIRES(queue_mutex_);
  void TimerLoop();
  void AddTimer(const Clock::time_point& deadline, std::function<void()>&& task);
  std::thread MakeThread(std::function<void()>&& body);
  // Stops and joins the workers made so far; for a Start that failed part-way.
  void AbandonStart() noexcept;

  // Adaptive: held for a push or a pop only, by every poster and every worker at once.
  Mutex queue_mutex_{Mutex::kAdaptive};
  std::queue<std::function<void()>> queue_ KESTROVA_GUARDED_BY(queue_mutex_);
  // queue_.size() as of the last change, for workers that watch the queue without the lock.
  std::atomic<std::size_t> queued_{0};

  // Each worker's own wake-up word. A condition variable would do, but glibc hands its mutex
  // back to a woken waiter marked contended, so that worker's next unlock of the queue mutex
  // always makes a wake-up system call for nobody: one more call for every sleep.
  struct Sleeper {
    // Set (release) by the poster that takes this worker off the stack; the worker sleeps on
    // it with a futex until then.
    std::atomic<uint32_t> woken{0};
    // Below it on the stack; written under the queue mutex. A taken sleeper's is read by its
    // taker after the unlock, before `woken` lets the worker touch it again.
    Sleeper* next = nullptr;
  };

  // One per worker, for the executor's whole life: a poster may still be waking one after its
  // worker has left.
  std::unique_ptr<Sleeper[]> sleepers_;
  // The workers asleep, the last to sleep on top: it is woken first, while its CPU and its
  // cache are the warmest, and the rest stay asleep under a light load.
  Sleeper* sleeping_top_ KESTROVA_GUARDED_BY(queue_mutex_) = nullptr;
  // Workers asleep (on the stack), and workers watching the queue before they sleep: a
  // post wakes a sleeper only for a task that no spinning worker (nor the posting worker
  // itself, once its task returns) will take.
  std::size_t sleeping_ KESTROVA_GUARDED_BY(queue_mutex_) = 0;
  std::size_t spinning_ KESTROVA_GUARDED_BY(queue_mutex_) = 0;
  std::vector<std::thread> workers_;
  Mutex timer_mutex_;
  // A min-heap on the deadline (std::push_heap with a "later than" order).
  std::vector<TimedTask> timers_ KESTROVA_GUARDED_BY(timer_mutex_);
  Condition timer_condition_;
  std::thread timer_thread_;
  // Read under the mutex of the loop that tests it, written by Stop without a lock.
  std::atomic<bool> stopping_{false};
  // Set by Stop once the timer thread is gone: from then on a worker that finds the queue
  // empty leaves. Read under the queue mutex, written without a lock.
  std::atomic<bool> draining_{false};
  std::size_t thread_count_;
  ThreadFactory thread_factory_;
};

// The executor as an application module: reads "ThreadCount", starts with the modules and
// stops in reverse order. Its instance pointer (`Module<ThreadPool>::instance`) is the
// process-wide ExecutionPool; it is cleared before the executor's members are destroyed, and
// nothing may post to the pool after that. ThreadCount changes take effect only at the next
// process start (Reconfigure keeps the module's default, which does nothing).
class ThreadPool : public AsyncExecutor, public Module<ThreadPool> {
 public:
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ThreadPool(ThreadPool&&) = delete;
  ThreadPool& operator=(ThreadPool&&) = delete;
  ~ThreadPool() override;

  // The largest "ThreadCount" accepted.
  static constexpr std::size_t kMaxThreadCount = 4096;

  // Reads the required element "ThreadCount" (decimal, 1 to kMaxThreadCount). A missing
  // element throws 0x98001B "No such tag name: %1%."; 0 or a count above the bound (also
  // "-1" and numbers too large to read, which read as the largest value) throws 0x9801FF
  // "The check parameter ThreadCount ended with error." and keeps the previous count.
  void LoadConfiguration(const Xml::Section& section) override;
};

// The process-wide pool, or null while no ThreadPool module exists.
inline ExecutionPool* GetExecutionPool() noexcept {
  return Module<ThreadPool>::instance.load();
}

}  // namespace Kestrova
