#include "common/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "common/cpu_set.h"
#include "common/exception.h"
#include "common/xmlloader.h"

namespace Kestrova {
namespace {

// The per-thread state of a worker. Only its own thread touches it. `owner` tells which
// executor the worker belongs to, so a worker of one executor posting to another one goes
// through that other executor's queue instead of its own slot.
struct WorkerState {
  const AsyncExecutor* owner = nullptr;
  std::function<void()>* slot = nullptr;
  uint64_t run_count = 0;
};

thread_local WorkerState worker_state;

// A heap "less" that puts the earliest deadline on top.
struct LaterDeadline {
  template <class T>
  bool operator()(const T& left, const T& right) const noexcept {
    return left.deadline > right.deadline;
  }
};

// Sleeps while `word` holds `expected`; returns early on a wake-up, a signal or a changed value.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

}  // namespace

bool DeferWakeupPreemption() noexcept {
  int policy = 0;
  sched_param parameters{};
  if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0 || policy != SCHED_OTHER) {
    return false;
  }
  // The batch policy differs from the normal one only in that its wake-ups do not preempt.
  parameters.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters) == 0;
}

void RunPoolTask(const std::function<void()>& task) {
  if (!task) {
    return;
  }
  // The same catch as InvokeCatchingError, inline: a task that returns normally then costs no
  // Error object, and this runs for every task of the process.
  try {
    task();
  } catch (const Error& error) {
    if (error.GetCode() != 0) {
      KESTROVA_PRINT_ERROR("Error in thread pool: {%1%}.", error);
    }
  } catch (const std::exception& exception) {
    KESTROVA_PRINT_ERROR("std::exception in thread pool: %1%.", std::string(exception.what()));
  }
}

AsyncExecutor::AsyncExecutor(std::size_t thread_count) : thread_count_(thread_count) {
  KESTROVA_ASSERT(thread_count >= 1);
}

AsyncExecutor::~AsyncExecutor() {
  // Joinable threads here would terminate the process from std::thread's destructor.
  KESTROVA_ASSERT(!timer_thread_.joinable() && workers_.empty());
}

void AsyncExecutor::SetThreadCount(std::size_t thread_count) {
  KESTROVA_ASSERT(thread_count >= 1 && workers_.empty());
  thread_count_ = thread_count;
}

void AsyncExecutor::Post(std::function<void()>&& task) {
  WorkerState& state = worker_state;
  if (state.owner == this && state.run_count < kContinuationsPerThread * thread_count_ &&
      !*state.slot) {
    ++state.run_count;
    *state.slot = std::move(task);
    return;
  }
  Enqueue(std::move(task));
}

void AsyncExecutor::PostBehindQueued(std::function<void()>&& task) {
  Enqueue(std::move(task));
}

void AsyncExecutor::Enqueue(std::function<void()>&& task) {
  const bool from_worker = worker_state.owner == this;
  Sleeper* taken = nullptr;
  {
    ScopedLock<Mutex> lock(&queue_mutex_);
    queue_.push(std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    taken = TakeSleepers(SleepersToWake(1, from_worker));
  }
  // After the unlock: a worker woken while the poster still holds the mutex would only block
  // on it again at once. A worker that goes to sleep after the unlock has seen the task first.
  Wake(taken);
}

void AsyncExecutor::Post(std::vector<std::function<void()>>&& tasks) {
  if (tasks.size() == 1) {
    Post(std::move(tasks.front()));
    return;
  }
  const bool from_worker = worker_state.owner == this;
  Sleeper* taken = nullptr;
  {
    ScopedLock<Mutex> lock(&queue_mutex_);
    for (std::function<void()>& task : tasks) {
      queue_.push(std::move(task));
    }
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // An empty batch is only a wake-up: every sleeper gets it.
    taken = TakeSleepers(tasks.empty() ? sleeping_ : SleepersToWake(tasks.size(), from_worker));
  }
  Wake(taken);
}

AsyncExecutor::Sleeper* AsyncExecutor::TakeSleepers(std::size_t count) {
  Sleeper* taken = nullptr;
  Sleeper** last = &taken;
  for (; count != 0 && sleeping_top_ != nullptr; --count) {
    Sleeper* sleeper = sleeping_top_;
    sleeping_top_ = sleeper->next;
    --sleeping_;
    *last = sleeper;
    last = &sleeper->next;
  }
  *last = nullptr;
  return taken;
}

void AsyncExecutor::Wake(Sleeper* taken) noexcept {
  while (taken != nullptr) {
    // Read before the store: from then on the worker may run, and sleep (and push itself)
    // again.
    Sleeper* next = taken->next;
    taken->woken.store(1, std::memory_order_release);
    // A worker that has not reached its futex wait yet sees the word and does not wait; a
    // wake-up that lands on a later sleep of the same worker finds the word clear there, and
    // that worker waits again.
    FutexWakeOne(taken->woken);
    taken = next;
  }
}

void AsyncExecutor::Sleep(Sleeper& sleeper) {
  sleeper.woken.store(0, std::memory_order_relaxed);
  sleeper.next = sleeping_top_;
  sleeping_top_ = &sleeper;
  ++sleeping_;
  queue_mutex_.Unlock();
  while (sleeper.woken.load(std::memory_order_acquire) == 0) {
    FutexWait(sleeper.woken, 0);
  }
  queue_mutex_.Lock();
}

std::size_t AsyncExecutor::SleepersToWake(std::size_t posted, bool from_worker) const {
  // Waking a worker costs its poster a system call, and on another CPU an interrupt that
  // brings that CPU out of its idle state: often more than the task itself. Only the tasks
  // that nobody awake will reach soon need one. A spinning worker takes the next one; a worker
  // that posts comes back to the queue as soon as its own task (and its bounded chain of
  // continuations) is done, and takes the first kTasksLeftToThePoster itself. The steps of
  // one connection (its reads, its commands' continuations, its answers' writes) then stay on
  // one warm worker instead of hopping across the pool and fighting over the connection's
  // locks, while a worker that queues more wakes others, and the multiplexer's thread, which
  // runs no task, wakes one for each task nobody awake will take.
  const std::size_t awake = spinning_ + (from_worker ? kTasksLeftToThePoster : 0);
  const std::size_t unclaimed = queue_.size() > awake ? queue_.size() - awake : 0;
  return std::min({posted, unclaimed, sleeping_});
}

void AsyncExecutor::PostAt(const Clock::time_point& deadline, std::function<void()>&& task) {
  if (deadline > Clock::now()) {
    AddTimer(deadline, std::move(task));
  } else {
    Post(std::move(task));
  }
}

void AsyncExecutor::PostAfter(const std::chrono::nanoseconds& delay, std::function<void()>&& task) {
  if (delay <= std::chrono::nanoseconds::zero()) {
    Post(std::move(task));
    return;
  }
  const Clock::time_point now = Clock::now();
  // now + delay must not wrap into the past (which would run the task at once): saturate.
  const Clock::time_point deadline =
      delay >= Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
  AddTimer(deadline, std::move(task));
}

void AsyncExecutor::AddTimer(const Clock::time_point& deadline, std::function<void()>&& task) {
  ScopedLock<Mutex> lock(&timer_mutex_);
  if (stopping_.load()) {
    // Dropped unrun. `task` is the caller's object, so it is destroyed by the caller after
    // this lock is released: its captures may post timers themselves.
    return;
  }
  const bool earliest = timers_.empty() || timers_.front().deadline > deadline;
  timers_.push_back(TimedTask{deadline, std::move(task)});
  std::push_heap(timers_.begin(), timers_.end(), LaterDeadline());
  if (earliest) {
    timer_condition_.NotifyOne();
  }
}

std::thread AsyncExecutor::MakeThread(std::function<void()>&& body) {
  if (thread_factory_) {
    return thread_factory_(std::move(body));
  }
  return std::thread(std::move(body));
}

void AsyncExecutor::Start() {
  KESTROVA_ASSERT(workers_.empty() && !timer_thread_.joinable() && !stopping_.load());
  workers_.reserve(thread_count_);
  sleepers_ = std::make_unique<Sleeper[]>(thread_count_);
  try {
    for (std::size_t i = 0; i < thread_count_; ++i) {
      workers_.push_back(MakeThread([this, &sleeper = sleepers_[i]] { WorkerLoop(sleeper); }));
    }
    timer_thread_ = MakeThread([this] { TimerLoop(); });
  } catch (const std::system_error& error) {
    // The bare "Resource temporarily unavailable" of std::thread says neither what failed nor
    // how far the pool got, which is what an operator needs to set ThreadCount or the limits.
    const std::size_t made = workers_.size();
    AbandonStart();
    KESTROVA_THROW(0x98003F,
                   "Error {%1%} while creating a thread of the thread pool: %2% of %3% workers "
                   "were created.",
                   KESTROVA_POSIX_ERROR(error.code().value()), made, thread_count_);
  } catch (...) {
    AbandonStart();
    throw;
  }
}

void AsyncExecutor::AbandonStart() noexcept {
  stopping_.store(true);
  // No timer thread runs: nothing else can reach the queue from inside the executor.
  draining_.store(true);
  Sleeper* taken = nullptr;
  try {
    ScopedLock<Mutex> lock(&queue_mutex_);
    taken = TakeSleepers(sleeping_);
  } catch (const Error& error) {
    // Workers that miss the wake-up would never end, and the join below would hang.
    error.ReportUnhandled();
    KESTROVA_ASSERT(!"workers of a failed start are woken");
  }
  Wake(taken);
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
}

void AsyncExecutor::Stop() {
  stopping_.store(true);
  std::vector<TimedTask> dropped;
  {
    ScopedLock<Mutex> lock(&timer_mutex_);
    dropped.swap(timers_);
    timer_condition_.NotifyAll();
  }
  // Destroyed outside the lock: a task's captures may add timers (refused now) as they go.
  dropped.clear();
  KESTROVA_ASSERT(timer_thread_.joinable());
  timer_thread_.join();
  // Only now may the workers leave: up to the join, the timer thread could still be moving due
  // timers into the queue, and a worker that left on "stopping" would leave them unrun.
  draining_.store(true);
  Sleeper* taken = nullptr;
  {
    ScopedLock<Mutex> lock(&queue_mutex_);
    taken = TakeSleepers(sleeping_);
  }
  Wake(taken);
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
}

void AsyncExecutor::WorkerLoop(Sleeper& sleeper) {
  std::function<void()> slot;
  WorkerState& state = worker_state;
  state.owner = this;
  state.slot = &slot;
  // Spinning pays only while another CPU can post meanwhile. A worker confined to one CPU
  // would hold the very CPU that its posters (the multiplexer's thread, the other workers)
  // need, and each spin would run to its time limit for nothing.
  const bool may_spin = AllowedCpuCount() != 1;
  SpinForecast forecast;
  // Whether this wait for a task has been judged already (by a spin, or by a sleep's length).
  bool judged = !may_spin;
  ScopedLock<Mutex> lock(&queue_mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (draining_.load()) {
        break;
      }
      if (judged) {
        Sleep(sleeper);
        continue;
      }
      judged = true;
      if (forecast.ShouldSpin()) {
        // Watch the queue a little before sleeping: in a stream of posts the next task is
        // usually microseconds away, and a worker that sleeps costs each poster a wake-up
        // system call (under the queue mutex, so every other poster and worker waits too).
        ++spinning_;
        queue_mutex_.Unlock();
        forecast.Record(SpinForWork());
        queue_mutex_.Lock();
        // Under the lock, before the queue is tested again: a post either comes before it
        // (and this worker finds the task) or counts this worker as no longer spinning.
        --spinning_;
        continue;
      }
      // Not worth a spin now; the sleep's length tells whether one would have paid.
      const Clock::time_point slept_at = Clock::now();
      Sleep(sleeper);
      forecast.Record(Clock::now() - slept_at < kSpinTime);
      continue;
    }
    judged = !may_spin;
    {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      queue_mutex_.Unlock();
      state.run_count = 1;
      RunPoolTask(task);
    }
    // The task object is gone before the next lock: its destructor may post.
    while (slot) {
      std::function<void()> task;
      task.swap(slot);
      RunPoolTask(task);
    }
    queue_mutex_.Lock();
  }
  state = WorkerState();
}

std::size_t AsyncExecutor::SleepingWorkersForTest() {
  const ScopedLock<Mutex> lock(&queue_mutex_);
  return sleeping_;
}

bool AsyncExecutor::SpinForWork() const noexcept {
  const Clock::time_point give_up = Clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      // A hint only: the worker takes the task under the mutex, after this returns.
      if (queued_.load(std::memory_order_relaxed) != 0 ||
          draining_.load(std::memory_order_relaxed)) {
        return true;
      }
      __builtin_ia32_pause();
    }
    if (Clock::now() >= give_up) {
      return false;
    }
  }
}

void AsyncExecutor::TimerLoop() {
  std::vector<std::function<void()>> due;
  ScopedLock<Mutex> lock(&timer_mutex_);
  while (!stopping_.load()) {
    if (timers_.empty()) {
      timer_condition_.Wait(lock);
      continue;
    }
    const Clock::time_point deadline = timers_.front().deadline;
    const Clock::time_point now = Clock::now();
    if (deadline > now) {
      timer_condition_.Wait(lock, deadline);
      continue;
    }
    // Every timer due by now goes over in one queue lock, earliest deadline first.
    do {
      std::pop_heap(timers_.begin(), timers_.end(), LaterDeadline());
      due.push_back(std::move(timers_.back().task));
      timers_.pop_back();
    } while (!timers_.empty() && timers_.front().deadline <= now);
    // Still under the timer mutex (timer, then queue): Stop cannot slip in between.
    Post(std::move(due));
    due.clear();
  }
}

ThreadPool::~ThreadPool() {
  instance.store(nullptr);
}

void ThreadPool::LoadConfiguration(const Xml::Section& section) {
  // Read into a local, so that a refused value does not replace the current count. Zero
  // workers would leave every posted task and completion unrun, and start-up would hang.
  // The upper bound keeps a typo (or "-1", read as the largest value) from trying to take
  // every thread and process id of the machine, or from failing with a bare
  // "vector::reserve".
  std::size_t thread_count = 0;
  Xml::LoadRequired(section, Xml::TagLoader<std::size_t>{
                                 "ThreadCount", {thread_count, [](const std::size_t& count) {
                                                   return count >= 1 && count <= kMaxThreadCount;
                                                 }}});
  SetThreadCount(thread_count);
}

}  // namespace Kestrova
