#include "connection_manager/walk_slots.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"

namespace Kestrova {
namespace {

// Walks that record the order they started in and keep their slots until the test lets go.
class Walks {
 public:
  // Walk `id`: records its start and keeps its slot (null when the slots were closed).
  WalkSlots::Walk Make(int id) {
    return [this, id](WalkSlot slot) {
      const std::lock_guard<std::mutex> lock(mutex_);
      started_.push_back(Started{id, slot != nullptr});
      slots_.push_back(std::move(slot));
      condition_.notify_all();
    };
  }

  struct Started {
    int id;
    bool with_slot;

    bool operator==(const Started&) const = default;
  };

  // Waits until `count` walks have started; returns them in start order.
  std::vector<Started> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Testing::kEventTimeout, [&] { return started_.size() >= count; });
    return started_;
  }

  // Walk `index` (in start order) lets its slot go.
  void Release(std::size_t index) {
    WalkSlot slot;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      slot = std::move(slots_.at(index));
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Started> started_;
  std::vector<WalkSlot> slots_;
};

using Started = Walks::Started;

// Lets what the one worker has queued run, and what those tasks post.
void SettlePool() {
  for (int round = 0; round < 3; ++round) {
    Testing::CountDown done(1);
    GetExecutionPool()->Post([&done] { done.Arrive(); });
    ASSERT_TRUE(done.Wait());
  }
}

class WalkSlotsTest : public ::testing::Test {
 protected:
  Testing::StartedThreadPool pool_{1};
  std::shared_ptr<WalkSlots> slots_ = std::make_shared<WalkSlots>(2);
  Walks walks_;
};

// Walks past the limit wait and start in the order they asked, each with the slot given back
// before it; a walk that asks while others wait queues behind them even as a slot comes free.
TEST_F(WalkSlotsTest, WalksPastTheLimitStartInArrivalOrderAsSlotsAreGivenBack) {
  for (int id = 1; id <= 5; ++id) {
    slots_->Take(walks_.Make(id));
  }
  // The first two ran on the caller's stack.
  EXPECT_EQ(walks_.WaitFor(0), (std::vector<Started>{{1, true}, {2, true}}));
  EXPECT_EQ(slots_->Held(), 2U);
  EXPECT_EQ(slots_->Waiting(), 3U);

  walks_.Release(1);
  EXPECT_EQ(walks_.WaitFor(3).back(), (Started{3, true}));
  slots_->Take(walks_.Make(6));
  walks_.Release(0);
  walks_.Release(2);
  EXPECT_EQ(walks_.WaitFor(5),
            (std::vector<Started>{{1, true}, {2, true}, {3, true}, {4, true}, {5, true}}));
  SettlePool();
  EXPECT_EQ(walks_.WaitFor(0).size(), 5U) << "walk 6 passed the limit";
  EXPECT_EQ(slots_->Held(), 2U);

  walks_.Release(3);
  EXPECT_EQ(walks_.WaitFor(6).back(), (Started{6, true}));
  walks_.Release(4);
  walks_.Release(5);
  EXPECT_EQ(slots_->Held(), 0U);
  EXPECT_EQ(slots_->Waiting(), 0U);
}

// A walk keeps its slot with each reader it makes: the slot is given back with the last copy,
// and a second reader of the same walk never asks again.
TEST_F(WalkSlotsTest, ASlotIsGivenBackWhenItsLastCopyGoes) {
  auto first_reader = std::make_unique<WalkSlot>();
  slots_->Take([&first_reader](WalkSlot slot) { *first_reader = std::move(slot); });
  WalkSlot second_reader = *first_reader;
  slots_->Take(walks_.Make(2));
  slots_->Take(walks_.Make(3));
  EXPECT_EQ(slots_->Waiting(), 1U);

  first_reader.reset();
  SettlePool();
  EXPECT_EQ(walks_.WaitFor(0).size(), 1U) << "given back while a copy was held";
  second_reader.reset();
  EXPECT_EQ(walks_.WaitFor(2).back(), (Started{3, true}));
  EXPECT_EQ(slots_->Held(), 2U);
  walks_.Release(0);
  walks_.Release(1);
  EXPECT_EQ(slots_->Held(), 0U);
}

// The connection's end: the waiting walks run at once with no slot, so they end without
// reading; later walks too. Slots held when it came are given back as ever.
TEST_F(WalkSlotsTest, CloseRunsTheWaitingWalksWithoutASlot) {
  for (int id = 1; id <= 4; ++id) {
    slots_->Take(walks_.Make(id));
  }
  slots_->Close();
  EXPECT_EQ(walks_.WaitFor(4),
            (std::vector<Started>{{1, true}, {2, true}, {3, false}, {4, false}}));
  EXPECT_EQ(slots_->Waiting(), 0U);
  slots_->Take(walks_.Make(5));
  EXPECT_EQ(walks_.WaitFor(0).back(), (Started{5, false}));
  slots_->Close();
  walks_.Release(0);
  walks_.Release(1);
  SettlePool();
  EXPECT_EQ(slots_->Held(), 0U);
  EXPECT_EQ(walks_.WaitFor(0).size(), 5U);
}

}  // namespace
}  // namespace Kestrova
