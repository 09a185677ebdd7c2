// ctest-label: concurrency
#include "common/funnel_queue.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Kestrova {
namespace {

TEST(FunnelQueueTest, SingleThreadOrderAndOwnership) {
  FunnelQueue<std::unique_ptr<int>> queue;
  std::unique_ptr<int> out;
  EXPECT_FALSE(queue.Pop(out));
  EXPECT_TRUE(queue.Push(std::make_unique<int>(1)));
  EXPECT_FALSE(queue.Push(std::make_unique<int>(2)));
  EXPECT_TRUE(queue.Push(std::make_unique<int>(3)) == false);
  EXPECT_EQ(queue.Size(), 3U);
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(*out, 1);
  EXPECT_TRUE(queue.PopAndDestroy());
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(*out, 3);
  EXPECT_FALSE(queue.HasHead());
  EXPECT_EQ(queue.Size(), 0U);
  // Empty again: the next push reports it, and the destructor frees what is left (ASan).
  EXPECT_TRUE(queue.Push(std::make_unique<int>(4)));
  EXPECT_TRUE(queue.Push(std::make_unique<int>(5)) == false);
}

// Log messages can be moved but not assigned; they leave the queue through the optional.
TEST(FunnelQueueTest, ValuesThatCannotBeAssignedAreMovedOut) {
  struct MoveOnly {
    explicit MoveOnly(int number) : value(std::make_unique<int>(number)) {}

    MoveOnly(MoveOnly&&) noexcept = default;
    MoveOnly& operator=(MoveOnly&&) = delete;
    std::unique_ptr<int> value;
  };

  FunnelQueue<MoveOnly> queue;
  EXPECT_FALSE(queue.Pop().has_value());
  queue.Push(MoveOnly(1));
  queue.Push(MoveOnly(2));
  std::optional<MoveOnly> first = queue.Pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->value, 1);
  EXPECT_EQ(queue.Size(), 1U);
  std::optional<MoveOnly> second = queue.Pop();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second->value, 2);
  EXPECT_FALSE(queue.Pop().has_value());
}

TEST(FunnelQueueTest, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  FunnelQueue<std::pair<int, int>> queue;
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, &finished, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        queue.Push({p, i});
      }
      finished.fetch_add(1);
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  // Consume while producing: the queue empties and refills many times, which exercises the
  // last-entry hand-over between the consumer and a producer.
  while (received < kProducers * kPerProducer) {
    std::pair<int, int> value;
    if (!queue.Pop(value)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(value.second, next[value.first]) << "producer " << value.first;
    ++next[value.first];
    ++received;
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  EXPECT_EQ(finished.load(), kProducers);
  EXPECT_EQ(queue.Size(), 0U);
  std::pair<int, int> none;
  EXPECT_FALSE(queue.Pop(none));
}

}  // namespace
}  // namespace Kestrova
