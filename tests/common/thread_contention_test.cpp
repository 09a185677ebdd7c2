#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"

// The pool under contention: wake-ups at the edge of a worker's sleep or of the timer's wait,
// timers added while others are pending, Stop while workers and outside threads still post.
// A lost wake-up shows as a wait that times out; a task lost or run twice as a wrong count.

namespace Kestrova {
namespace {

using Testing::CountDown;
using namespace std::chrono_literals;

// Counts rings; a waiter asks for the n-th one.
class Doorbell {
 public:
  void Ring() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++rings_;
    condition_.notify_all();
  }

  bool WaitFor(std::size_t rings) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, Testing::kEventTimeout,
                               [this, rings] { return rings_ >= rings; });
  }

  std::size_t Rings() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return rings_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::size_t rings_ = 0;
};

// Keeps the CPU for `pause` without giving it up, so that a post lands while the workers are
// still watching the queue, just giving up on it, or already asleep. Not a wait for work.
void Busy(std::chrono::nanoseconds pause) {
  const Clock::time_point until = Clock::now() + pause;
  while (Clock::now() < until) {
  }
}

// Started for the life of the object; stopped (if still running) at its end.
class StartedExecutor {
 public:
  explicit StartedExecutor(std::size_t threads) : executor_(threads) { executor_.Start(); }

  StartedExecutor(const StartedExecutor&) = delete;
  StartedExecutor& operator=(const StartedExecutor&) = delete;

  ~StartedExecutor() { Stop(); }

  void Stop() {
    if (!stopped_) {
      stopped_ = true;
      executor_.Stop();
    }
  }

  AsyncExecutor* operator->() { return &executor_; }

  AsyncExecutor& operator*() { return executor_; }

 private:
  AsyncExecutor executor_;
  bool stopped_ = false;
};

TEST(ThreadContentionTest, EveryPostWakesAnIdleWorkerWhereverItIsInGoingToSleep) {
  StartedExecutor pool(3);
  Doorbell bell;
  constexpr std::size_t kRounds = 1500;
  std::size_t expected = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    // 0 to 48 us: across the workers' watch of the queue and their sleep; the timer thread
    // sleeps between rounds too, so the timed posts meet it at every point of its wait.
    Busy(std::chrono::microseconds(round % 7 * 8));
    switch (round % 5) {
      case 0:
        pool->Post([&bell] { bell.Ring(); });
        expected += 1;
        break;
      case 1: {
        std::vector<std::function<void()>> batch;
        batch.emplace_back([&bell] { bell.Ring(); });
        batch.emplace_back([&bell] { bell.Ring(); });
        pool->Post(std::move(batch));
        expected += 2;
        break;
      }
      case 2:
        pool->PostAfter(1us, [&bell] { bell.Ring(); });
        expected += 1;
        break;
      case 3:
        pool->PostAt(Clock::now() + 3us, [&bell] { bell.Ring(); });
        expected += 1;
        break;
      default:
        // From a worker: one continuation, one through the queue.
        pool->Post([&pool, &bell] {
          pool->Post([&bell] { bell.Ring(); });
          pool->Post([&bell] { bell.Ring(); });
        });
        expected += 2;
        break;
    }
    ASSERT_TRUE(bell.WaitFor(expected)) << "round " << round;
  }
  pool.Stop();
  EXPECT_EQ(bell.Rings(), expected);
}

// Marks how a task ended: run (how often) or destroyed without running.
struct TaskFate {
  std::atomic<int> runs{0};
  std::atomic<int> dropped{0};
  std::atomic<bool> early{false};
};

// Sets `dropped` when the last copy of a task that never ran goes.
class DropMark {
 public:
  explicit DropMark(TaskFate* fate) : fate_(fate) {}

  DropMark(const DropMark&) = delete;
  DropMark& operator=(const DropMark&) = delete;

  ~DropMark() {
    if (fate_->runs.load() == 0) {
      ++fate_->dropped;
    }
  }

 private:
  TaskFate* fate_;
};

std::function<void()> TimedTask(TaskFate* fate, Clock::time_point deadline, CountDown* done) {
  auto mark = std::make_shared<DropMark>(fate);
  return [fate, deadline, done, mark] {
    if (Clock::now() < deadline) {
      fate->early = true;
    }
    ++fate->runs;
    if (done != nullptr) {
      done->Arrive();
    }
  };
}

TEST(ThreadContentionTest, TimersFromManyThreadsRunOnceAndNeverEarly) {
  constexpr std::size_t kPosters = 4;
  constexpr std::size_t kTimersEach = 250;
  std::vector<TaskFate> due(kPosters * kTimersEach);
  std::vector<TaskFate> far(kPosters);
  CountDown done(due.size());
  {
    StartedExecutor pool(2);
    std::vector<std::thread> posters;
    posters.reserve(kPosters);
    for (std::size_t p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        // A far timer first: the timer thread then sleeps on a long deadline that every later
        // timer undercuts.
        pool->PostAfter(1h, TimedTask(&far[p], Clock::time_point::max(), nullptr));
        for (std::size_t i = 0; i < kTimersEach; ++i) {
          // Deadlines scattered over 0 to 2 ms, out of order, so that new timers keep landing
          // before, after and on the one the timer thread waits for.
          const auto delay = std::chrono::microseconds((i * 37 + p * 11) % 2000);
          const Clock::time_point deadline = Clock::now() + delay;
          TaskFate* const fate = &due[p * kTimersEach + i];
          if (i % 2 == 0) {
            pool->PostAt(deadline, TimedTask(fate, deadline, &done));
          } else {
            pool->PostAfter(delay, TimedTask(fate, deadline, &done));
          }
        }
      });
    }
    for (std::thread& poster : posters) {
      poster.join();
    }
    ASSERT_TRUE(done.Wait());
  }
  for (std::size_t i = 0; i < due.size(); ++i) {
    ASSERT_EQ(due[i].runs.load(), 1) << "timer " << i;
    ASSERT_FALSE(due[i].early.load()) << "timer " << i;
  }
  for (const TaskFate& fate : far) {
    EXPECT_EQ(fate.runs.load(), 0);
    EXPECT_EQ(fate.dropped.load(), 1);
  }
}

TEST(ThreadContentionTest, StopRunsWhatWorkersPostAndDropsOrRunsEveryTimerOnce) {
  constexpr std::size_t kChains = 6;
  constexpr std::size_t kLinks = 300;
  constexpr std::size_t kOutsideTimers = 2000;
  std::atomic<std::size_t> links{0};
  std::atomic<std::size_t> sides{0};
  std::vector<TaskFate> worker_timers(kChains * kLinks);
  std::vector<TaskFate> outside_timers(kOutsideTimers);
  {
    StartedExecutor pool(3);
    // Each link posts its successor (the continuation), a side task (the queue) and a short
    // timer, so Stop meets the slot, the queue and the heap all in use.
    std::function<void(std::size_t, std::size_t)> link = [&](std::size_t chain, std::size_t n) {
      ++links;
      if (n == kLinks) {
        return;
      }
      pool->Post([&link, chain, n] { link(chain, n + 1); });
      pool->Post([&sides] { ++sides; });
      pool->PostAfter(std::chrono::microseconds(n % 50),
                      TimedTask(&worker_timers[chain * kLinks + n], Clock::time_point(), nullptr));
    };
    CountDown chains_started(kChains);
    for (std::size_t chain = 0; chain < kChains; ++chain) {
      pool->Post([&link, &chains_started, chain] {
        chains_started.Arrive();
        link(chain, 1);
      });
    }
    std::atomic<bool> outside_stop{false};
    std::thread outside([&] {
      for (std::size_t i = 0; i < kOutsideTimers; ++i) {
        pool->PostAfter(std::chrono::microseconds(i % 30),
                        TimedTask(&outside_timers[i], Clock::time_point(), nullptr));
        if (outside_stop.load()) {
          break;
        }
      }
    });
    ASSERT_TRUE(chains_started.Wait());
    pool.Stop();
    outside_stop = true;
    outside.join();
  }
  // Posted from workers, so the workers were still there to run them.
  EXPECT_EQ(links.load(), kChains * kLinks);
  EXPECT_EQ(sides.load(), kChains * (kLinks - 1));
  // Every timer either ran once or was destroyed unrun; the ones never posted are untouched.
  for (const std::vector<TaskFate>* timers : {&worker_timers, &outside_timers}) {
    for (const TaskFate& fate : *timers) {
      ASSERT_LE(fate.runs.load(), 1);
      ASSERT_LE(fate.runs.load() + fate.dropped.load(), 1);
    }
  }
  for (std::size_t i = 0; i < worker_timers.size(); ++i) {
    if (i % kLinks != 0) {
      ASSERT_EQ(worker_timers[i].runs.load() + worker_timers[i].dropped.load(), 1) << i;
    }
  }
}

thread_local bool on_timer_thread = false;

// An executor that lets a test act on the timer thread just before due timers reach the queue,
// while that thread holds the timer mutex.
class TimerHandOffExecutor : public AsyncExecutor {
 public:
  explicit TimerHandOffExecutor(std::function<void()> before_hand_off)
      : AsyncExecutor(1), before_hand_off_(std::move(before_hand_off)) {
    // Start makes the worker first, the timer thread last.
    SetThreadFactoryForTest([made = 0](std::function<void()>&& body) mutable {
      const bool timer = ++made == 2;
      return std::thread([body = std::move(body), timer] {
        on_timer_thread = timer;
        body();
      });
    });
  }

  using AsyncExecutor::Post;

  void Post(std::vector<std::function<void()>>&& tasks) override {
    if (on_timer_thread) {
      before_hand_off_();
    }
    AsyncExecutor::Post(std::move(tasks));
  }

 private:
  std::function<void()> before_hand_off_;
};

TEST(ThreadContentionTest, ATimerHandedToTheQueueAsStopBeginsStillRuns) {
  // The worker is awake when Stop sets stopping, while the timer thread is still handing a
  // due timer over. The worker must not leave before that timer is in the queue: Stop has no
  // more timers to drop by then, so the task would be neither run nor dropped by Stop.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    CountDown worker_busy(1);
    CountDown stop_begun(1);
    CountDown worker_done(1);
    CountDown handing_off(1);
    TimerHandOffExecutor pool([&] {
      handing_off.Arrive();
      ASSERT_TRUE(worker_done.Wait());
      // Room for a worker that would leave on "stopping" to do so now.
      Busy(300us);
    });
    pool.Start();
    pool.Post([&] {
      worker_busy.Arrive();
      ASSERT_TRUE(stop_begun.Wait());
      worker_done.Arrive();
    });
    std::atomic<bool> timer_ran{false};
    pool.PostAfter(1us, [&timer_ran] { timer_ran = true; });
    ASSERT_TRUE(worker_busy.Wait());
    ASSERT_TRUE(handing_off.Wait());
    std::thread stopper([&] {
      stop_begun.Arrive();
      pool.Stop();
    });
    stopper.join();
    EXPECT_TRUE(timer_ran.load());
  }
}

// A batch wakes no more sleepers than it has tasks; a wake-up too few shows here: every task
// of the batch waits for all of them to have started, so they must run on as many workers at
// once, whether those were asleep, just watching the queue, or held by earlier tasks.
TEST(ThreadContentionTest, ABatchRunsOnAsManyWorkersAsItHasTasks) {
  constexpr std::size_t kWorkers = 4;

  struct Row {
    const char* name;
    std::size_t held;   // workers kept busy by an earlier task while the batch comes
    std::size_t tasks;  // the batch's size; held + tasks <= kWorkers
  };

  const Row rows[] = {
      {"every worker asleep, a batch for all", 0, 4},
      {"every worker asleep, a batch of two", 0, 2},
      {"one held, a batch for the three asleep", 1, 3},
      {"two held, a batch of two", 2, 2},
  };
  StartedExecutor pool(kWorkers);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 0 to 2 ms: the post meets the workers still watching the queue, just giving up, or
    // asleep (they watch for about 20 us).
    for (const auto pause : {0us, 15us, 30us, 2000us}) {
      SCOPED_TRACE(pause.count());
      CountDown held_started(row.held);
      CountDown release(1);
      CountDown held_done(row.held);
      for (std::size_t i = 0; i < row.held; ++i) {
        pool->Post([&] {
          held_started.Arrive();
          EXPECT_TRUE(release.Wait());
          held_done.Arrive();
        });
      }
      ASSERT_TRUE(held_started.Wait());
      Busy(pause);
      CountDown started(row.tasks);
      CountDown finished(row.tasks);
      std::atomic<std::size_t> met{0};
      std::vector<std::function<void()>> batch;
      for (std::size_t i = 0; i < row.tasks; ++i) {
        batch.emplace_back([&] {
          started.Arrive();
          if (started.Wait()) {
            ++met;
          }
          finished.Arrive();
        });
      }
      pool->Post(std::move(batch));
      EXPECT_TRUE(finished.Wait());
      EXPECT_EQ(met.load(), row.tasks);
      release.Arrive();
      ASSERT_TRUE(held_done.Wait());
    }
  }
}

TEST(ThreadContentionTest, AWorkerPostingToAnotherExecutorUsesThatExecutorsWorkers) {
  StartedExecutor first(1);
  StartedExecutor second(1);
  CountDown done(1);
  std::thread::id first_worker;
  std::thread::id ran_on;
  bool ran_while_first_was_busy = false;
  first->Post([&] {
    first_worker = std::this_thread::get_id();
    // Not this worker's continuation: the other executor runs it while this task still waits
    // for it, and would never see it if it sat in this worker's slot.
    CountDown other_ran(1);
    second->Post([&] {
      ran_on = std::this_thread::get_id();
      other_ran.Arrive();
    });
    ran_while_first_was_busy = other_ran.Wait();
    done.Arrive();
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(ran_while_first_was_busy);
  EXPECT_NE(ran_on, first_worker);
}

}  // namespace
}  // namespace Kestrova
