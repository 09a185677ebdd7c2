/*
 * Tests atomic helpers that change a counter and report whether this very call made the decisive
 * change. A table fixes the results around zero on one thread, then eight threads compete and
 * exactly one may be told that it won.
 */
#include "common/atomic_counter.h"

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Kestrova {
namespace {

TEST(AtomicCounterTest, SingleThreadEdges) {
  struct Row {
    const char* name;
    bool (*operation)(std::atomic<int64_t>&);
    int64_t start;
    bool want;
    int64_t want_after;
  };

  // Only the step from 1 to 0 counts as reaching zero: 0 goes to -1 and reports false. A reset
  // stores 0 even over -3, but reports true only for a positive old value.
  const Row rows[] = {
      {"decrement 1", AtomicDecrementIsZero, 1, true, 0},
      {"decrement 0", AtomicDecrementIsZero, 0, false, -1},
      {"decrement 2", AtomicDecrementIsZero, 2, false, 1},
      {"reset 5", AtomicResetWasPositive, 5, true, 0},
      {"reset 0", AtomicResetWasPositive, 0, false, 0},
      {"reset negative", AtomicResetWasPositive, -3, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int64_t> counter{row.start};
    EXPECT_EQ(row.operation(counter), row.want);
    EXPECT_EQ(counter.load(), row.want_after);
  }
  std::atomic<int64_t> counter{0};
  AtomicStore(counter, -7);
  EXPECT_EQ(counter.load(), -7);
}

constexpr int kThreads = 8;

TEST(AtomicCounterTest, ExactlyOneDecrementReachesZero) {
  constexpr int kPerThread = 10000;
  std::atomic<int64_t> counter{0};
  // 8 x 10000 decrements match the start value, so the counter ends at 0 and passes zero just
  // once.
  AtomicStore(counter, int64_t{kThreads} * kPerThread);
  std::atomic<int> zeros{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Holds every thread until all eight have arrived, so that their decrements overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        if (AtomicDecrementIsZero(counter)) {
          zeros.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(zeros.load(), 1);
  EXPECT_EQ(counter.load(), 0);
}

TEST(AtomicCounterTest, ExactlyOneConcurrentResetSeesItPositive) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int64_t> counter{0};
    // Starts from 1 up to 200, always positive, so the first reset wins and the other seven find
    // 0.
    AtomicStore(counter, round + 1);
    std::atomic<int> winners{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (AtomicResetWasPositive(counter)) {
          winners.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    EXPECT_EQ(counter.load(), 0);
  }
}

}  // namespace
}  // namespace Kestrova
