/*
 * Checks how a tracker and its guards tell a waiter that work has ended. The tracker hands out the
 * same guard while one is alive, and WaitFinalized blocks until the last holder drops it; a job
 * holds a guard until it is destroyed or given another. The tests pass guards to threads and jobs,
 * release them in a chosen order and watch when the wait returns, using weak pointers so that
 * watching does not keep a guard alive.
 */
#include "network/job.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"

namespace Kestrova {
namespace {

// Ordered record of what the threads of one test did.
class EventLog {
 public:
  void Add(const std::string& event) {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }

  std::vector<std::string> Events() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class TestJob : public Job {
 public:
  explicit TestJob(std::shared_ptr<FinalizedJobGuard>&& guard) : Job(std::move(guard)) {}
};

TEST(JobTrackerTest, WaitFinalizedReturnsAtOnceWhenNoGuardIsAlive) {
  JobTracker tracker;
  tracker.WaitFinalized();

  tracker.GetGuard().reset();
  tracker.WaitFinalized();
}

TEST(JobTrackerTest, WorkStartedWhileAGuardIsAliveSharesItAndANewOneFollowsItsEnd) {
  JobTracker tracker;
  std::shared_ptr<FinalizedJobGuard> first = tracker.GetGuard();
  std::shared_ptr<FinalizedJobGuard> second = tracker.GetGuard();
  EXPECT_EQ(first, second);

  const std::weak_ptr<FinalizedJobGuard> old = first;
  first.reset();
  // The temporary returned here dies at the end of the statement, so second is the only holder
  // left when it is reset.
  EXPECT_EQ(tracker.GetGuard(), second) << "one holder is still alive";
  second.reset();
  ASSERT_TRUE(old.expired());

  const std::shared_ptr<FinalizedJobGuard> third = tracker.GetGuard();
  EXPECT_NE(third, nullptr);
  // Expiry is checked instead of the address, because a new guard may be allocated where the old
  // one lay.
  EXPECT_TRUE(old.expired()) << "the old guard is never handed out again";
}

TEST(JobTrackerTest, WaitFinalizedReturnsOnlyAfterTheLastHolderOnAnotherThreadLetsGo) {
  struct Row {
    const char* name;
    // Which of the two releasing threads goes first.
    int first;
  };

  const Row rows[] = {{"thread 0 last", 1}, {"thread 1 last", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobTracker tracker;
    EventLog log;
    std::shared_ptr<FinalizedJobGuard> holders[2] = {tracker.GetGuard(), tracker.GetGuard()};

    std::promise<void> returned;
    std::future<void> waited = returned.get_future();
    std::thread waiter([&] {
      tracker.WaitFinalized();
      // Logged before the promise is set, so a ready future means the event is already in the log.
      log.Add("returned");
      returned.set_value();
    });

    const auto release = [&](int index) {
      // The thread owns the moved reference and logs before dropping it; in the other order the
      // waiter could log its return first.
      std::thread releaser([&log, holder = std::move(holders[index]), index]() mutable {
        log.Add("release " + std::to_string(index));
        holder.reset();
      });
      releaser.join();
    };
    release(row.first);
    // Not a wait for work: a bounded look for a wake-up that must not come.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release(1 - row.first);
    EXPECT_EQ(waited.wait_for(Testing::kEventTimeout), std::future_status::ready);
    waiter.join();

    const std::vector<std::string> want = {"release " + std::to_string(row.first),
                                           "release " + std::to_string(1 - row.first), "returned"};
    EXPECT_EQ(log.Events(), want);
  }
}

TEST(JobTrackerTest, GuardsTakenAndDroppedOnManyThreadsLetTheWaiterReturn) {
  JobTracker tracker;
  // While this is held, the workers share its guard and the waiter stays blocked. Afterwards the
  // last holder can let go between two rounds, so the waiter may return while workers still run;
  // the final wait, after the joins, must find no guard alive.
  std::shared_ptr<FinalizedJobGuard> held = tracker.GetGuard();
  std::vector<std::thread> workers;
  workers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&tracker] {
      for (int round = 0; round < 2000; ++round) {
        std::shared_ptr<FinalizedJobGuard> guard = tracker.GetGuard();
        guard.reset();
      }
    });
  }
  std::thread waiter([&tracker] { tracker.WaitFinalized(); });
  held.reset();
  for (std::thread& worker : workers) {
    worker.join();
  }
  waiter.join();
  tracker.WaitFinalized();
}

TEST(JobTrackerTest, AGuardMayOutliveItsTracker) {
  std::shared_ptr<FinalizedJobGuard> guard;
  {
    JobTracker tracker;
    guard = tracker.GetGuard();
  }
  guard.reset();
}

TEST(JobTest, HoldsItsGuardForItsLifeAndLetsTheOldOneGoOnAttach) {
  JobTracker old_tracker;
  JobTracker new_tracker;
  std::shared_ptr<FinalizedJobGuard> old_guard = old_tracker.GetGuard();
  const std::weak_ptr<FinalizedJobGuard> old_watch = old_guard;

  auto job = std::make_unique<TestJob>(std::move(old_guard));
  // The pointer from lock() is gone after this statement, so the job stays the sole holder and
  // attaching the new guard ends the old one.
  EXPECT_EQ(job->GetJobGuard(), old_watch.lock());

  std::shared_ptr<FinalizedJobGuard> new_guard = new_tracker.GetGuard();
  const std::weak_ptr<FinalizedJobGuard> new_watch = new_guard;
  job->AttachJobGuard(std::move(new_guard));
  EXPECT_TRUE(old_watch.expired());
  old_tracker.WaitFinalized();
  EXPECT_EQ(job->GetJobGuard(), new_watch.lock());

  job.reset();
  EXPECT_TRUE(new_watch.expired());
  new_tracker.WaitFinalized();

  EXPECT_EQ(TestJob(nullptr).GetJobGuard(), nullptr);
}

}  // namespace
}  // namespace Kestrova
