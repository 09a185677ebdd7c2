#include "common/thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu_set.h"
#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "common/xmlloader.h"

namespace Kestrova {
namespace {

using Testing::CountDown;
using namespace std::chrono_literals;

// The order in which tasks ran, by name.
class RunLog {
 public:
  void Add(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }

  std::vector<std::string> Names() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// A started module pool, stopped at the end of the test.
class ThreadPoolTest : public ::testing::Test {
 protected:
  void StartPool(std::size_t thread_count) {
    pool_ = Testing::MakeThreadPool(thread_count);
    pool_->Start();
  }

  void TearDown() override {
    if (pool_) {
      pool_->Stop();
    }
  }

  // Posts a task from outside the pool that runs `body` on a worker once `queued` has been
  // filled by the test, so that what the body posts meets tasks already queued by others.
  void RunOnWorkerAfterQueuing(const std::function<void()>& body,
                               const std::function<void()>& queued) {
    // Shared: the worker may still be inside go->Wait() when this function returns.
    auto started = std::make_shared<CountDown>(1);
    auto go = std::make_shared<CountDown>(1);
    pool_->Post([started, go, body] {
      started->Arrive();
      ASSERT_TRUE(go->Wait());
      body();
    });
    ASSERT_TRUE(started->Wait());
    queued();
    go->Arrive();
  }

  std::unique_ptr<ThreadPool> pool_;
  RunLog log_;
};

TEST_F(ThreadPoolTest, FirstPostOfAWorkerTaskRunsNextOnThatWorkerAndTheSecondIsQueued) {
  StartPool(1);
  CountDown done(1);
  std::thread::id worker;
  std::thread::id continuation;
  RunOnWorkerAfterQueuing(
      [&] {
        log_.Add("A");
        worker = std::this_thread::get_id();
        pool_->Post([&] {
          continuation = std::this_thread::get_id();
          log_.Add("C");
        });
        pool_->Post([&] {
          log_.Add("D");
          done.Arrive();
        });
        log_.Add("A returns");
      },
      [&] {
        pool_->Post([&] { log_.Add("Q1"); });
        pool_->Post([&] { log_.Add("Q2"); });
      });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"A", "A returns", "C", "Q1", "Q2", "D"}));
  EXPECT_EQ(continuation, worker);
}

TEST_F(ThreadPoolTest, AWorkerRunsTheTasksItQueuesItselfUpToItsShareAndWakesASleeperBeyond) {
  StartPool(3);
  // Every worker asleep, none spinning: then nobody but the poster can take what it queues
  // unless the post wakes a sleeper.
  const Clock::time_point give_up = Clock::now() + Testing::kEventTimeout;
  while (pool_->SleepingWorkersForTest() != 3 && Clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(pool_->SleepingWorkersForTest(), 3U);

  // Queued tasks up to the poster's share wake nobody: the worker that queued them takes them
  // once its task returns, instead of other workers being woken for them.
  constexpr std::size_t kShare = AsyncExecutor::kTasksLeftToThePoster;
  CountDown mine(1 + kShare);
  // Written by the tasks, read after mine.Wait(), which orders them.
  std::vector<std::thread::id> ran(2 + kShare);
  pool_->Post([&] {
    ran[0] = std::this_thread::get_id();
    // The first is the continuation, the others are queued.
    for (std::size_t index = 1; index <= 1 + kShare; ++index) {
      pool_->Post([&ran, &mine, index] {
        ran[index] = std::this_thread::get_id();
        mine.Arrive();
      });
    }
  });
  ASSERT_TRUE(mine.Wait());
  for (std::size_t index = 1; index <= 1 + kShare; ++index) {
    EXPECT_EQ(ran[index], ran[0]) << index;
  }

  // One queued task more is more than the poster will take soon: a sleeper is woken for the
  // queue, and runs it while the poster is still busy.
  // Shared: the poster may still be inside last->Wait() when the test thread goes on.
  auto last = std::make_shared<CountDown>(1);
  auto poster_done = std::make_shared<CountDown>(1);
  auto ran_meanwhile = std::make_shared<std::atomic<bool>>(false);
  pool_->Post([this, last, poster_done, ran_meanwhile] {
    for (std::size_t index = 0; index < 1 + kShare; ++index) {
      pool_->Post([] {});
    }
    pool_->Post([last] { last->Arrive(); });
    ran_meanwhile->store(last->Wait());
    poster_done->Arrive();
  });
  ASSERT_TRUE(poster_done->Wait());
  EXPECT_TRUE(ran_meanwhile->load()) << "no worker was woken for the queued tasks";
}

// Sleepers wait on a stack of their own wake-up words: a post takes the worker that slept last
// (its CPU and cache the warmest), and a batch wakes one sleeper per task that nobody awake
// takes. Several rounds, so that every worker sleeps, is taken and sleeps again.
TEST_F(ThreadPoolTest, APostWakesTheLastWorkerToSleepAndABatchWakesEverySleeperItTakes) {
  constexpr std::size_t kWorkers = 3;
  StartPool(kWorkers);
  const auto all_asleep = [this] {
    const Clock::time_point give_up = Clock::now() + Testing::kEventTimeout;
    while (pool_->SleepingWorkersForTest() != kWorkers && Clock::now() < give_up) {
      std::this_thread::yield();
    }
    return pool_->SleepingWorkersForTest() == kWorkers;
  };
  const auto run_one = [this] {
    std::thread::id ran_on;
    CountDown done(1);
    pool_->Post([&] {
      ran_on = std::this_thread::get_id();
      done.Arrive();
    });
    EXPECT_TRUE(done.Wait());
    return ran_on;
  };
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(all_asleep()) << round;
    const std::thread::id first = run_one();
    ASSERT_TRUE(all_asleep()) << round;
    EXPECT_EQ(run_one(), first) << round;

    // Each task waits until all are running: only if every sleeper taken for the batch wakes.
    ASSERT_TRUE(all_asleep()) << round;
    auto running = std::make_shared<CountDown>(kWorkers);
    auto together = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::function<void()>> batch;
    for (std::size_t i = 0; i < kWorkers; ++i) {
      batch.emplace_back([running, together] {
        running->Arrive();
        if (running->Wait()) {
          together->fetch_add(1);
        }
      });
    }
    pool_->Post(std::move(batch));
    ASSERT_TRUE(running->Wait()) << "a sleeper taken for the batch never woke, round " << round;
    ASSERT_TRUE(all_asleep()) << round;
    EXPECT_EQ(together->load(), kWorkers) << round;
  }
}

TEST_F(ThreadPoolTest, ImmediatePostsAndBatchesOfOneBecomeTheContinuation) {
  StartPool(1);

  struct Row {
    const char* name;
    std::function<void(ExecutionPool&, std::function<void()>&&)> post;
  };

  const Row rows[] = {
      {"post",
       [](ExecutionPool& pool, std::function<void()>&& task) {
         pool.Post(std::move(task));
       }},
      {"batch of one",
       [](ExecutionPool& pool, std::function<void()>&& task) {
         std::vector<std::function<void()>> batch;
         batch.push_back(std::move(task));
         pool.Post(std::move(batch));
       }},
      {"zero delay",
       [](ExecutionPool& pool, std::function<void()>&& task) {
         pool.PostAfter(0ns, std::move(task));
       }},
      {"negative delay",
       [](ExecutionPool& pool, std::function<void()>&& task) {
         pool.PostAfter(-5ms, std::move(task));
       }},
      {"deadline now",
       [](ExecutionPool& pool, std::function<void()>&& task) {
         pool.PostAt(Clock::now(), std::move(task));
       }},
      {"deadline passed",
       [](ExecutionPool& pool, std::function<void()>&& task) {
         pool.PostAt(Clock::now() - 1s, std::move(task));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunLog log;
    CountDown done(1);
    RunOnWorkerAfterQueuing(
        [&] {
          log.Add("A");
          row.post(*pool_, [&log] { log.Add("X"); });
        },
        [&] {
          pool_->Post([&] {
            log.Add("Q");
            done.Arrive();
          });
        });
    ASSERT_TRUE(done.Wait());
    // Only a task posted at once, through the single post, can overtake the queued one.
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"A", "X", "Q"}));
  }
}

TEST_F(ThreadPoolTest, BatchesOfOtherSizesGoToTheQueueInOrder) {
  StartPool(1);
  CountDown done(1);
  RunOnWorkerAfterQueuing(
      [&] {
        log_.Add("A");
        pool_->Post(std::vector<std::function<void()>>());
        std::vector<std::function<void()>> batch;
        batch.emplace_back([&] { log_.Add("B1"); });
        batch.emplace_back([&] { log_.Add("B2"); });
        batch.emplace_back([&] {
          log_.Add("B3");
          done.Arrive();
        });
        pool_->Post(std::move(batch));
      },
      [&] { pool_->Post([&] { log_.Add("Q"); }); });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"A", "Q", "B1", "B2", "B3"}));
}

// A writer that waits behind the queue must neither overtake it nor take the slot that the
// worker's next post would have had.
TEST_F(ThreadPoolTest, APostBehindTheQueueRunsAfterWhatWasQueuedAndLeavesTheSlotFree) {
  StartPool(1);
  CountDown done(1);
  RunOnWorkerAfterQueuing(
      [&] {
        log_.Add("A");
        pool_->PostBehindQueued([&] {
          log_.Add("B");
          done.Arrive();
        });
        pool_->Post([&] { log_.Add("C"); });
      },
      [&] { pool_->Post([&] { log_.Add("Q"); }); });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"A", "C", "Q", "B"}));
}

TEST_F(ThreadPoolTest, AChainRunsTwentyTimesThreadCountTasksBackToBackThenQueues) {
  constexpr std::size_t kThreads = 2;
  constexpr std::size_t kBound = AsyncExecutor::kContinuationsPerThread * kThreads;  // 40
  constexpr std::size_t kChain = kBound + 20;
  StartPool(kThreads);

  // Keep the second worker busy, so that the queued marker can only run on the chain's worker.
  CountDown blocker_started(1);
  CountDown release_blocker(1);
  pool_->Post([&] {
    blocker_started.Arrive();
    ASSERT_TRUE(release_blocker.Wait());
  });
  ASSERT_TRUE(blocker_started.Wait());

  CountDown done(1);
  std::function<void(std::size_t)> link = [&](std::size_t n) {
    log_.Add(std::to_string(n));
    if (n == kChain) {
      done.Arrive();
      return;
    }
    pool_->Post([&link, n] { link(n + 1); });
  };
  RunOnWorkerAfterQueuing([&] { link(1); }, [&] { pool_->Post([&] { log_.Add("marker"); }); });
  ASSERT_TRUE(done.Wait());
  release_blocker.Arrive();
  // The blocker may still be inside release_blocker.Wait(): join it before the locals go.
  pool_->Stop();
  pool_.reset();

  std::vector<std::string> want;
  for (std::size_t n = 1; n <= kChain; ++n) {
    if (n == kBound + 1) {
      want.emplace_back("marker");
    }
    want.push_back(std::to_string(n));
  }
  EXPECT_EQ(log_.Names(), want);
}

TEST_F(ThreadPoolTest, TimersRunEarliestDeadlineFirstAndEqualDeadlinesBothRun) {
  StartPool(1);
  CountDown done(4);
  const Clock::time_point base = Clock::now();
  auto task = [&](const char* name) {
    return [this, &done, name] {
      log_.Add(name);
      done.Arrive();
    };
  };
  // Steps of 100 ms: every timer is in the heap before any of them is due, unless this thread
  // stalls for that long between two posts.
  pool_->PostAt(base + 300ms, task("third"));
  pool_->PostAfter(200ms, task("second"));
  pool_->PostAt(base + 100ms, task("first"));
  pool_->PostAt(base + 300ms, task("third"));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"first", "second", "third", "third"}));
  // Never early: the last ran at or after its deadline.
  EXPECT_GE(Clock::now() - base, 300ms);
}

TEST_F(ThreadPoolTest, AnEarlierTimerWakesTheSleepingTimerThread) {
  StartPool(1);
  std::atomic<bool> far_ran{false};
  // The timer thread sleeps until the earliest deadline: an hour, then "never" (a delay past
  // the clock's range must not wrap around into the past and run at once).
  pool_->PostAfter(1h, [&far_ran] { far_ran = true; });
  pool_->PostAfter(std::chrono::nanoseconds::max(), [&far_ran] { far_ran = true; });
  CountDown done(1);
  pool_->PostAfter(1ms, [&done] { done.Arrive(); });
  ASSERT_TRUE(done.Wait());
  pool_->Stop();
  pool_.reset();
  EXPECT_FALSE(far_ran.load());
}

// Marks its destruction, so a test can see that a dropped task is gone without ever running.
struct DestructionMark {
  explicit DestructionMark(CountDown* destroyed) : count_down(destroyed) {}

  DestructionMark(const DestructionMark&) = delete;
  DestructionMark& operator=(const DestructionMark&) = delete;

  ~DestructionMark() { count_down->Arrive(); }

  CountDown* count_down;
};

TEST(ThreadPoolStopTest, RunsQueuedTasksAndDropsTimers) {
  auto pool = Testing::MakeThreadPool(1);
  pool->Start();

  CountDown blocker_started(1);
  CountDown release_blocker(1);
  pool->Post([&] {
    blocker_started.Arrive();
    ASSERT_TRUE(release_blocker.Wait());
  });
  ASSERT_TRUE(blocker_started.Wait());

  std::atomic<int> queued_runs{0};
  std::atomic<bool> posted_by_queued_ran{false};
  for (int i = 0; i < 10; ++i) {
    pool->Post([&] { ++queued_runs; });
  }
  pool->Post([&] { pool->Post([&] { posted_by_queued_ran = true; }); });

  std::atomic<bool> timer_ran{false};
  CountDown pending_dropped(1);
  auto pending_mark = std::make_shared<DestructionMark>(&pending_dropped);
  pool->PostAfter(1h, [&timer_ran, pending_mark] { timer_ran = true; });
  pending_mark.reset();

  std::thread stopper([&] { pool->Stop(); });
  // Stop drops the pending timer before it waits for the workers (the blocker holds the only
  // one), and from then on refuses new timers, however soon they are due.
  ASSERT_TRUE(pending_dropped.Wait());
  CountDown late_dropped(1);
  auto late_mark = std::make_shared<DestructionMark>(&late_dropped);
  pool->PostAfter(1ns, [&timer_ran, late_mark] { timer_ran = true; });
  late_mark.reset();
  ASSERT_TRUE(late_dropped.Wait());

  release_blocker.Arrive();
  stopper.join();
  EXPECT_EQ(queued_runs.load(), 10);
  EXPECT_TRUE(posted_by_queued_ran.load());
  EXPECT_FALSE(timer_ran.load());
}

TEST_F(ThreadPoolTest, AThrowingTaskIsPrintedAndTheWorkerGoesOn) {
  StartPool(1);
  Testing::CapturedErrors errors;
  CountDown done(1);
  std::thread::id first_worker;
  std::thread::id last_worker;
  pool_->Post([&] {
    first_worker = std::this_thread::get_id();
    KESTROVA_THROW(0x980009, "Request handler died.");
  });
  pool_->Post([] { throw Error(); });
  pool_->Post([] { throw std::runtime_error("disk on fire"); });
  pool_->Post(std::function<void()>());
  pool_->Post([&] {
    last_worker = std::this_thread::get_id();
    done.Arrive();
  });
  ASSERT_TRUE(done.Wait());

  const std::vector<std::string> lines = errors.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].rfind("Error in thread pool: {E:980009: tests/common/thread_test:", 0), 0U)
      << lines[0];
  EXPECT_NE(lines[0].find(" (operator()) Request handler died.}."), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "std::exception in thread pool: disk on fire.");
  EXPECT_EQ(first_worker, last_worker);
}

TEST_F(ThreadPoolTest, ManyProducersLoseNoTask) {
  constexpr std::size_t kProducers = 4;
  constexpr std::size_t kTasksEach = 5000;
  StartPool(4);
  std::atomic<std::size_t> runs{0};
  CountDown done(kProducers * kTasksEach * 2);
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (std::size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (std::size_t i = 0; i < kTasksEach; ++i) {
        // Each queued task posts one more: half the work goes through the continuation slot.
        pool_->Post([&] {
          ++runs;
          done.Arrive();
          pool_->Post([&] {
            ++runs;
            done.Arrive();
          });
        });
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(runs.load(), kProducers * kTasksEach * 2);
}

// An idle worker spins only when its recent waits were short. Each row is a run of waits
// ('s' ended with work within the spin time, 'l' did not) and the forecast after each of them.
TEST(SpinForecastTest, SpinsOnlyAfterARunOfShortWaits) {
  struct Row {
    const char* name;
    const char* waits;
    const char* spins;  // 'y' or 'n' after each wait
  };

  const Row rows[] = {
      {"a stream of posts earns a spin after two short waits", "ssss", "nyyy"},
      {"a worker at one request at a time never spins", "llll", "nnnn"},
      {"waits that alternate (plug-in, then a client's round trip) never earn one", "slslsl",
       "nnnnnn"},
      {"a long wait early in a stream ends the spin", "sssl", "nyyn"},
      {"the credit is capped: a long run of short waits is undone by two long ones", "ssssssssll",
       "nyyyyyyyyn"},
      {"a long wait after a full credit still spins", "sssssl", "nyyyyy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpinForecast forecast;
    EXPECT_FALSE(forecast.ShouldSpin()) << "before any wait";
    std::string got;
    for (const char* wait = row.waits; *wait != '\0'; ++wait) {
      forecast.Record(*wait == 's');
      got.push_back(forecast.ShouldSpin() ? 'y' : 'n');
    }
    EXPECT_EQ(got, row.spins);
  }
}

// Workers made by a thread confined to one CPU inherit its mask and sleep as soon as the queue
// is empty, without watching it first: in a ping-pong every post then meets a sleeping worker,
// and none may be missed.
TEST(ThreadPoolOneCpuTest, WorkersOfASingleCpuSleepAtOnceAndMissNoPost) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(AllowedCpuCount(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
  int cpu = 0;
  while (CPU_ISSET(cpu, &allowed) == 0) {
    ++cpu;
  }
  std::thread confined([cpu] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    EXPECT_EQ(AllowedCpuCount(), 1U);
    AsyncExecutor pool(2);
    pool.Start();
    for (int round = 0; round < 2000; ++round) {
      auto ran = std::make_shared<CountDown>(2);
      // A queued task, then its continuation.
      pool.Post([&pool, ran] {
        ran->Arrive();
        pool.Post([ran] { ran->Arrive(); });
      });
      if (!ran->Wait()) {
        ADD_FAILURE() << "post " << round << " was never run";
        break;
      }
    }
    pool.Stop();
  });
  confined.join();
}

TEST(ThreadPoolStartTest, AFailedThreadCreationJoinsWhatWasMadeAndRaises) {
  struct Row {
    const char* name;
    std::size_t failing_thread;  // 1-based, in creation order; the timer thread is last
  };

  const Row rows[] = {{"first worker", 1}, {"second worker", 2}, {"timer thread", 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> queued_ran{false};
    {
      AsyncExecutor executor(3);
      std::size_t made = 0;
      executor.SetThreadFactoryForTest([&](std::function<void()>&& body) {
        if (++made == row.failing_thread) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
      });
      executor.Post([&] { queued_ran = true; });
      // The report says how far the pool got, with the system's reason.
      const Error error = InvokeCatchingError([&] { executor.Start(); });
      EXPECT_EQ(error.GetCode(), 0x98003FU);
      EXPECT_STREQ(error.GetFunction().GetText(), "Start");
      const std::string message = Trace::Render(error.GetMessage(), error.GetParams());
      const std::string workers = std::to_string(std::min<std::size_t>(row.failing_thread - 1, 3));
      EXPECT_TRUE(message.starts_with("Error {E:B: ")) << message;
      EXPECT_NE(message.find(std::generic_category().message(EAGAIN)), std::string::npos)
          << message;
      EXPECT_TRUE(message.ends_with("} while creating a thread of the thread pool: " + workers +
                                    " of 3 workers were created."))
          << message;
      // Refused from now on: the executor is stopped for good.
      executor.PostAfter(1ms, [] { FAIL() << "timer after a failed start"; });
      // Destroying it with a joinable thread would terminate the process.
    }
    EXPECT_EQ(queued_ran.load(), row.failing_thread > 1);
  }
}

TEST(ThreadPoolModuleTest, ReadsThreadCountAndRefusesCountsOutOfRange) {
  struct Row {
    const char* name;
    const char* text;
    uint32_t code;
    const char* message;
    std::size_t count;
  };

  static constexpr char kRefused[] = "The check parameter ThreadCount ended with error.";
  const Row rows[] = {
      {"four", "4", 0, "", 4},
      {"the largest", "4096", 0, "", 4096},
      {"zero", "0", 0x9801FF, kRefused, 1},
      {"one above the largest", "4097", 0x9801FF, kRefused, 1},
      // Both read as the largest value: refused here rather than failing later in the start.
      {"minus one", "-1", 0x9801FF, kRefused, 1},
      {"two to the 64th", "18446744073709551616", 0x9801FF, kRefused, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThreadPool pool;
    EXPECT_EQ(GetExecutionPool(), &pool);
    const Error error = InvokeCatchingError(
        [&] { pool.LoadConfiguration(*Testing::MakeThreadCountSection(row.text)); });
    EXPECT_EQ(error.GetCode(), row.code);
    EXPECT_EQ(Trace::Render(error.GetMessage(), error.GetParams()), row.message);
    EXPECT_EQ(pool.GetThreadCount(), row.count);
  }
  EXPECT_EQ(GetExecutionPool(), nullptr);

  ThreadPool pool;
  const Error missing =
      InvokeCatchingError([&] { pool.LoadConfiguration(Xml::Section("FrontEndServer", nullptr)); });
  EXPECT_EQ(missing.GetCode(), 0x98001BU);
  EXPECT_EQ(Trace::Render(missing.GetMessage(), missing.GetParams()),
            "No such tag name: ThreadCount.");
}

TEST(ThreadPoolDeathTest, StoppingAPoolThatNeverStartedIsAnAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AsyncExecutor executor;
        executor.Stop();
      },
      "Assertion fail. File: 'common/thread'. Function: 'Stop'");
}

}  // namespace
}  // namespace Kestrova
