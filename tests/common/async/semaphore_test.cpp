/*
 * Exercises a semaphore that starts asynchronous operations on a thread pool and holds a permit
 * for each until its completion has been called. Operations that the test completes by hand make
 * order and thread visible step by step. Further tests cover a completion that throws, count
 * copies of the completion, and run 2000 operations from two producers against three permits.
 */
#include "common/async/semaphore.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/completion.h"
#include "common/copy_counting_helper.h"
#include "common/exception.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"

namespace Kestrova::Async {
namespace {

using Callback = std::function<void(const Error&)>;

// Operations that stay pending until the test completes them, with a log of what happened.
class PendingOperations {
 public:
  // The returned operation stores its completion instead of calling it, so the permit stays taken
  // until Complete is called. It captures this, so the object must outlive every operation made
  // from it.
  Operation Make(int id) {
    return [this, id](Callback&& completion) {
      const std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back("start " + std::to_string(id));
      threads_.push_back(std::this_thread::get_id());
      // Stored under the same lock as the log line, so whoever sees the new size in WaitStarted
      // also finds the matching "start" entry.
      completions_.push_back(std::move(completion));
      condition_.notify_all();
    };
  }

  // Waits until `count` operations have started.
  bool WaitStarted(std::size_t count) {
    // Complete empties a slot but does not remove it, so the size counts every operation ever
    // started, finished ones included. The result is false if the timeout passes first.
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, Testing::kEventTimeout,
                               [this, count] { return completions_.size() >= count; });
  }

  // Completes the `index`-th started operation on the calling thread.
  void Complete(std::size_t index, const Error& error) {
    // Moved out under the lock but called after it is released: the completion may call Log, which
    // takes the same mutex, and a std::mutex cannot be locked twice by one thread.
    Callback completion;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      completion = std::move(completions_.at(index));
    }
    completion(error);
  }

  void Log(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(line);
  }

  std::vector<std::string> GetLog() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  std::vector<std::thread::id> Threads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<std::string> log_;
  std::vector<std::thread::id> threads_;
  std::vector<Callback> completions_;
};

TEST(SemaphoreTest, OnePermitRunsOperationsOneAfterAnotherInExecuteOrder) {
  Testing::StartedThreadPool pool(2);
  PendingOperations operations;
  auto semaphore = std::make_shared<Semaphore>(&pool.Get(), 1);
  for (int id = 1; id <= 3; ++id) {
    semaphore->Execute(operations.Make(id), [&operations, id](const Error& error) {
      operations.Log("done " + std::to_string(id) + " code " + std::to_string(error.GetCode()));
    });
  }
  // Before step index the log holds index + 1 starts and index completions. At index 1 that is
  // "start 1", "done 1", "start 2", which is 2 * 1 + 1 = 3 lines.
  for (std::size_t index = 0; index < 3; ++index) {
    ASSERT_TRUE(operations.WaitStarted(index + 1));
    // The next one is posted only after this completion has returned.
    EXPECT_EQ(operations.GetLog().size(), 2 * index + 1);
    operations.Complete(index, index == 1 ? KESTROVA_ERROR(0x980007, "Failed.") : Error());
  }
  EXPECT_EQ(operations.GetLog(),
            (std::vector<std::string>{"start 1", "done 1 code 0", "start 2",
                                      "done 2 code " + std::to_string(0x980007), "start 3",
                                      "done 3 code 0"}));
  // Completions run on this thread, yet the operations they unblock must still start on the pool.
  for (const std::thread::id thread : operations.Threads()) {
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

TEST(SemaphoreTest, AThrowingCompletionStillPassesThePermitOn) {
  Testing::StartedThreadPool pool(1);
  Testing::CapturedErrors errors;
  PendingOperations operations;
  auto semaphore = std::make_shared<Semaphore>(&pool.Get(), 1);
  semaphore->Execute(operations.Make(1), [](const Error& /*error*/) {
    KESTROVA_THROW(0x980009, "Request handler died.");
  });
  semaphore->Execute(operations.Make(2), [](const Error& /*error*/) {});
  ASSERT_TRUE(operations.WaitStarted(1));
  // The handler throws on this thread, inside Complete. The exception has to be printed rather
  // than reach the test, and the start of the second operation shows that the permit came back.
  operations.Complete(0, Error());
  ASSERT_TRUE(operations.WaitStarted(2));
  operations.Complete(1, Error());
  const std::vector<std::string> lines = errors.Lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("Error in thread pool: {E:980009: ", 0), 0U) << lines[0];
}

// The operation gets the completion moved in, not a copy of it: the completion a caller hands
// over usually wraps others (a request's permit, its answer, its guard), and a copy clones them
// all.
TEST(SemaphoreTest, HandsTheCompletionOnWithoutCopyingIt) {
  Testing::StartedThreadPool pool(1);
  // Shared with both wrapped completions, so one total covers the operation that starts at once
  // and the one that may have to wait.
  auto copies = std::make_shared<std::atomic<int>>(0);
  auto semaphore = std::make_shared<Semaphore>(&pool.Get(), 1);
  Testing::CountDown done(2);
  for (int i = 0; i < 2; ++i) {
    // The second one waits for the first one's permit, the path of a busy connection.
    semaphore->Execute([](Callback&& completion) { PostCompletion(std::move(completion)); },
                       Testing::CopyCountingCompletion(copies, [&done](const Error& error) {
                         EXPECT_EQ(error.GetCode(), 0U);
                         done.Arrive();
                       }));
  }
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(copies->load(), 0);
}

TEST(SemaphoreTest, NeverRunsMoreThanItsPermitsAndLosesNothing) {
  constexpr std::size_t kPermits = 3;
  constexpr int kOperations = 2000;
  Testing::StartedThreadPool pool(4);
  auto semaphore = std::make_shared<Semaphore>(&pool.Get(), kPermits);
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> most_running{0};
  Testing::CountDown done(kOperations);
  std::vector<std::thread> producers;
  producers.reserve(2);
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kOperations / 2; ++i) {
        semaphore->Execute(
            [&](Callback&& completion) {
              const std::size_t now = ++running;
              std::size_t seen = most_running.load();
              // Raises the recorded maximum. A failed exchange reloads seen: with now = 3 and seen
              // = 2, if another thread stores 3 first, seen becomes 3 and the loop ends.
              while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
              }
              // Must come before the completion is posted, since the completion gives the permit
              // back. Otherwise the next operation could start while this one is still counted,
              // and the maximum could exceed three without any fault in the semaphore.
              --running;
              PostCompletion(std::move(completion));
            },
            [&done](const Error& /*error*/) { done.Arrive(); });
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  ASSERT_TRUE(done.Wait());
  // Only the upper bound is a rule of the semaphore. Scheduling may keep operations from ever
  // overlapping, so at least 1 is all that can be asked below.
  EXPECT_LE(most_running.load(), kPermits);
  EXPECT_GE(most_running.load(), 1U);
}

}  // namespace
}  // namespace Kestrova::Async
