/*
 * Drives a barrier that folds the errors of several arrivals into one call of a completion. A
 * table sends arrivals one by one and records which of them ran the completion and with what code,
 * then eight threads arrive at the same barrier at once. The last tests arrive again from inside
 * the completion, and break the count in three ways that must end the process with an assertion
 * message.
 */
#include "common/async/barrier.h"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"

namespace Kestrova::Async {
namespace {

Error Failure(uint32_t code) {
  return KESTROVA_ERROR(code, "Operation failed.");
}

TEST(BarrierTest, FiresOnceAtTheFirstFailureOrTheLastArrival) {
  struct Row {
    const char* name;
    std::size_t count;
    std::vector<uint32_t> arrivals;  // codes, in arrival order
    std::size_t fires_at;            // 1-based arrival that runs the completion
    uint32_t code;
  };

  // In the first row the failure fires at arrival 1, so the success that follows must be absorbed
  // without a second call.
  const Row rows[] = {
      {"first of two fails", 2, {0x980001, 0}, 1, 0x980001},
      {"both fail: the first wins", 2, {0x980001, 0x980002}, 1, 0x980001},
      {"both succeed", 2, {0, 0}, 2, 0},
      {"the last fails", 3, {0, 0, 0x980003}, 3, 0x980003},
      {"a barrier of one", 1, {0}, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    // Starts at a value no row expects, so a completion that never ran cannot pass for a success
    // with code 0.
    uint32_t code = 0xFFFFFFFF;
    std::size_t fired_at = 0;
    std::size_t arrived = 0;
    Barrier barrier = MakeBarrier(row.count, FirstErrorCombiner, [&](const Error& error) {
      ++calls;
      code = error.GetCode();
      fired_at = arrived;
    });
    for (const uint32_t arrival : row.arrivals) {
      // Counted before the call because the completion runs inside it and copies this number into
      // fired_at.
      ++arrived;
      // Copies share the state, as the completions of parallel operations do.
      const Barrier copy = barrier;  // NOLINT(performance-unnecessary-copy-initialization)
      copy(arrival == 0 ? Error() : Failure(arrival));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fired_at, row.fires_at);
    EXPECT_EQ(code, row.code);
  }
}

TEST(BarrierTest, ConcurrentArrivalsRunTheCompletionExactlyOnce) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kArrivalsEach = 1000;
  for (const bool with_failure : {false, true}) {
    SCOPED_TRACE(with_failure ? "one failure" : "all succeed");
    std::atomic<int> calls{0};
    std::atomic<uint32_t> code{0xFFFFFFFF};
    Barrier barrier =
        MakeBarrier(kThreads * kArrivalsEach, FirstErrorCombiner, [&](const Error& error) {
          ++calls;
          code = error.GetCode();
        });
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < kArrivalsEach; ++i) {
          // The 8 x 1000 arrivals match the count exactly. Without a failure only arrival 8000 may
          // fire; with one, the completion gets 0x980005 and the later arrivals must change
          // nothing.
          const bool fails = with_failure && t == 3 && i == 500;
          barrier(fails ? Failure(0x980005) : Error());
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(code.load(), with_failure ? 0x980005U : 0U);
  }
}

TEST(BarrierTest, TheCompletionRunsOutsideTheLock) {
  // The completion arrives at its own barrier again: under the lock that would never return.
  int calls = 0;
  std::function<void(const Error&)> arrive_again;
  Barrier barrier = MakeBarrier(2, FirstErrorCombiner, [&](const Error& error) {
    ++calls;
    arrive_again(error);
  });
  arrive_again = barrier;
  // The failure fires at the first of two arrivals, and the nested call is the second. It must
  // find the barrier already fired, so calls stays at 1.
  barrier(Failure(0x980001));
  arrive_again = nullptr;
  EXPECT_EQ(calls, 1);
}

TEST(BarrierDeathTest, BrokenCountsAreAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two successes use up the count of two, which makes the third arrival one too many.
  EXPECT_DEATH(
      {
        Barrier barrier = MakeBarrier(2, FirstErrorCombiner, [](const Error& /*error*/) {});
        barrier(Error());
        barrier(Error());
        barrier(Error());
      },
      "Assertion fail. File: 'common/async/barrier'. Function: 'operator\\(\\)'");
  EXPECT_DEATH(MakeBarrier(0, FirstErrorCombiner, [](const Error& /*error*/) {}),
               "Assertion fail. File: 'common/async/barrier'. Function: 'Barrier'");
  EXPECT_DEATH(
      {
        Barrier barrier = MakeBarrier(
            1,
            [](const Error& /*error*/, unsigned long /*remaining*/) {
              // Answers false even for the only arrival, so the count runs out with the completion
              // still not run.
              return std::tuple<bool, Error>(false, Error());
            },
            [](const Error& /*error*/) {});
        barrier(Error());
      },
      "Assertion fail. File: 'common/async/barrier'. Function: 'operator\\(\\)'");
}

}  // namespace
}  // namespace Kestrova::Async
