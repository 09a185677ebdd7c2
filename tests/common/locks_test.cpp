#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/condition.h"
#include "common/mutex.h"
#include "common/spinlock.h"

namespace Kestrova {
namespace {

constexpr auto kGenerous = std::chrono::seconds(30);

TEST(ScopedLockTest, NullLockDoesNothing) {
  const ScopedLock<Mutex> guard(nullptr);
  EXPECT_EQ(guard.GetLock(), nullptr);
}

TEST(ScopedLockTest, LocksForTheBlock) {
  Mutex mutex;
  {
    const ScopedLock<Mutex> guard(&mutex);
    EXPECT_EQ(guard.GetLock(), &mutex);
  }
  // Relocking after the block proves it was released.
  const ScopedLock<Mutex> again(&mutex);
}

// The holder may lock it again (a plain mutex would hang on the second Lock); it stays held
// until the holder has unlocked it as often as it locked it, and only then does another
// thread get it.
TEST(MutexTest, RecursiveKindRelocks) {
  Mutex mutex(1);
  std::atomic<bool> trying{false};
  std::atomic<bool> released{false};
  std::atomic<bool> taken_while_held{false};
  std::thread other;
  {
    const ScopedLock<Mutex> outer(&mutex);
    {
      const ScopedLock<Mutex> inner(&mutex);
      other = std::thread([&] {
        trying = true;
        const ScopedLock<Mutex> guard(&mutex);
        taken_while_held = !released.load();
      });
      while (!trying.load()) {
        std::this_thread::yield();
      }
    }
    // One level left: a mutex that the inner unlock had freed would let the other thread in
    // now, while `released` is still false.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::yield();
    }
    released = true;
  }
  // Joins only if the last unlock really freed it.
  other.join();
  EXPECT_FALSE(taken_while_held.load());
}

TEST(LockTest, CountersStayExactUnderContention) {
  Spin spin;
  Mutex mutex;
  long spin_count = 0;
  long mutex_count = 0;
  Locked<long> locked(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        {
          const ScopedLock<Spin> guard(&spin);
          ++spin_count;
        }
        {
          const ScopedLock<Mutex> guard(&mutex);
          ++mutex_count;
          locked.Set(locked.Get() + 1);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(spin_count, 40000);
  EXPECT_EQ(mutex_count, 40000);
  EXPECT_EQ(locked.Get(), 40000);
}

TEST(LockTest, ExchangeHandsTheValueToExactlyOneTaker) {
  // Several threads take the value out at once, as a stop and a failed start may both try
  // to take a listener out of its slot: one gets it, the others get what was put back.
  for (int round = 0; round < 50; ++round) {
    Locked<std::shared_ptr<int>> locked(std::make_shared<int>(round));
    std::atomic<int> takers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        if (locked.Exchange(nullptr) != nullptr) {
          ++takers;
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    ASSERT_EQ(takers.load(), 1);
    EXPECT_EQ(locked.Get(), nullptr);
  }
}

TEST(ConditionTest, PastDeadlineReturnsAtOnce) {
  Condition condition;
  Mutex mutex;
  ScopedLock<Mutex> guard(&mutex);
  EXPECT_FALSE(condition.Wait(guard, Clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(condition.Wait(guard, Clock::time_point(Clock::duration(-5))));
  EXPECT_FALSE(condition.Wait(guard, Clock::time_point(Clock::duration(0))));
}

TEST(ConditionTest, NotifyWakesATimedAndAnUntimedWait) {
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "timed" : "untimed");
    auto shared = std::make_shared<Lockable<>>();
    bool ready = false;
    std::atomic<bool> waiting{false};
    std::thread notifier([&] {
      while (!waiting.load()) {
        std::this_thread::yield();
      }
      const ScopedLock<Mutex> guard(&shared->mutex);
      ready = true;
      shared->condition.NotifyAll();
    });
    {
      ScopedLock<Mutex> guard(&shared->mutex);
      waiting.store(true);
      const Clock::time_point deadline = timed ? Clock::now() + kGenerous : Clock::NoDeadline();
      while (!ready) {
        ASSERT_TRUE(shared->condition.Wait(guard, deadline));
      }
    }
    notifier.join();
  }
}

TEST(ConditionTest, ConditionsBuiltOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> built{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&built] {
      Condition condition;
      condition.NotifyOne();
      ++built;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(built.load(), 8);
}

TEST(ClockTest, MonotonicNanoseconds) {
  const Clock::time_point first = Clock::now();
  const Clock::time_point second = Clock::now();
  EXPECT_LE(first, second);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t direct = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  EXPECT_LE(second.time_since_epoch().count(), direct);
  EXPECT_EQ(Clock::NoDeadline().time_since_epoch().count(), INT64_MAX);
}

}  // namespace
}  // namespace Kestrova
