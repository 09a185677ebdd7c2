#include "common/funnel_queue.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Enough values to fill several segments, whatever the value size: the consumer crosses
// segment boundaries, recycles emptied segments and hands them back to the producers.
TEST(FunnelQueueTest, BacklogAcrossManySegmentsComesOutInOrderAndIsFreedAtTheEnd) {
  constexpr int kValues = 100000;
  FunnelQueue<std::unique_ptr<int>> queue;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kValues; ++i) {
      queue.Push(std::make_unique<int>(i));
    }
    EXPECT_EQ(queue.Size(), uint64_t{kValues});
    int expected = 0;
    for (std::unique_ptr<int> out; queue.HasHead(); ++expected) {
      ASSERT_TRUE(queue.Pop(out));
      ASSERT_EQ(*out, expected);
    }
    EXPECT_EQ(expected, kValues);
    EXPECT_EQ(queue.Size(), 0U);
    EXPECT_TRUE(queue.Push(std::make_unique<int>(-1))) << "empty again after a full drain";
    EXPECT_TRUE(queue.PopAndDestroy());
  }
  // Left queued for the destructor, across segments (ASan reports a leak otherwise).
  for (int i = 0; i < kValues; ++i) {
    queue.Push(std::make_unique<int>(i));
  }
}

// A value of `kPad` bytes besides its origin: large ones leave room for only a few per segment,
// so that the producers race to install segments and the consumer recycles them all the time.
// The pad repeats the number, so that a slot built twice or taken while half built shows; the
// heap cell shows a value lost or freed twice under the sanitizers.
template <std::size_t kPad>
struct Numbered {
  Numbered(int producer_number, int value_number)
      : producer(producer_number), number(value_number), cell(std::make_unique<int>(value_number)) {
    pad.fill(static_cast<char>(value_number));
  }

  bool IsWhole() const {
    if (cell == nullptr || *cell != number) {
      return false;
    }
    if constexpr (kPad > 0) {
      return pad.front() == static_cast<char>(number) && pad.back() == static_cast<char>(number);
    }
    return true;
  }

  int producer;
  int number;
  std::unique_ptr<int> cell;
  std::array<char, kPad> pad;
};

struct ProducerRow {
  int producers;
  int per_producer;
};

// P producers push M values each while one consumer pops all the while, and another thread reads
// the length: the queue empties and refills many times (the hand-over of the oldest value
// between a producer and the consumer) and segments are installed by racing producers. Every
// value must come out exactly once and whole, each producer's values in its own order, and
// nothing may be left. Failures are counted rather than asserted inside the loop, so that the
// threads are always joined.
template <std::size_t kPad>
void RunProducersAgainstOneConsumer(const ProducerRow& row) {
  FunnelQueue<Numbered<kPad>> queue;
  std::atomic<int> finished{0};
  std::atomic<bool> size_was_wrong{false};
  const uint64_t total =
      static_cast<uint64_t>(row.producers) * static_cast<uint64_t>(row.per_producer);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(row.producers) + 1);
  for (int p = 0; p < row.producers; ++p) {
    threads.emplace_back([&queue, &finished, &row, p] {
      for (int i = 0; i < row.per_producer; ++i) {
        queue.Push(Numbered<kPad>(p, i));
      }
      finished.fetch_add(1);
    });
  }
  threads.emplace_back([&queue, &finished, &size_was_wrong, &row, total] {
    while (finished.load() < row.producers) {
      if (queue.Size() > total) {
        size_was_wrong.store(true);
      }
    }
  });
  std::vector<int> next(static_cast<size_t>(row.producers), 0);
  uint64_t received = 0;
  uint64_t out_of_order = 0;
  uint64_t unknown = 0;
  uint64_t broken = 0;
  // A lost value would otherwise keep the consumer waiting for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received < total && std::chrono::steady_clock::now() < deadline) {
    std::optional<Numbered<kPad>> value = queue.Pop();
    if (!value.has_value()) {
      std::this_thread::yield();
      continue;
    }
    ++received;
    if (!value->IsWhole()) {
      ++broken;
    }
    if (value->producer < 0 || value->producer >= row.producers) {
      ++unknown;
    } else if (value->number != next[static_cast<size_t>(value->producer)]++) {
      ++out_of_order;
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(received, total);
  EXPECT_EQ(unknown, 0U);
  EXPECT_EQ(broken, 0U);
  EXPECT_EQ(out_of_order, 0U);
  EXPECT_FALSE(size_was_wrong.load());
  EXPECT_EQ(queue.Size(), 0U);
  EXPECT_FALSE(queue.HasHead());
  EXPECT_FALSE(queue.PopAndDestroy());
}

TEST(FunnelQueueTest, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
  const ProducerRow rows[] = {{1, 200000}, {4, 50000}, {8, 25000}};
  for (const ProducerRow& row : rows) {
    SCOPED_TRACE(testing::Message() << row.producers << " producers");
    RunProducersAgainstOneConsumer<0>(row);
  }
}

// Values of about 1 KiB: a segment holds the fewest slots it may, so nearly every push races at
// a segment boundary, and emptied segments go back to the producers and are installed again while
// `Size` readers look at them.
TEST(FunnelQueueTest, SmallSegmentsRecycledUnderRacingProducersLoseNothing) {
  const ProducerRow rows[] = {{2, 20000}, {8, 5000}};
  for (const ProducerRow& row : rows) {
    SCOPED_TRACE(testing::Message() << row.producers << " producers");
    RunProducersAgainstOneConsumer<1024>(row);
  }
}

}  // namespace
}  // namespace Kestrova
