#include "network/operation.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"
#include "network/operation_helper.h"

namespace Kestrova::Network {
namespace {

// Stands in for a stream: its members are what operations bind.
struct FakeStream {
  bool TryStep(int& calls) {
    ++calls;
    return calls >= 2;
  }

  bool TryTls(bool& wait_for_write, bool switch_to) {
    wait_for_write = switch_to;
    return false;
  }
};

TEST(OperationTest, ParameterizedOperationsTakeDirectionAndFlagFromTheType) {
  auto stream = std::make_shared<FakeStream>();
  int calls = 0;
  auto bound = std::bind(&FakeStream::TryStep, stream, std::ref(calls));
  using Bound = decltype(bound);
  const ParameterizedOperation<false, WantedFlag::Read, Bound> read({}, 7, bound);
  const ParameterizedOperation<true, WantedFlag::Write, Bound> write({}, 7, bound);
  const ParameterizedOperation<true, WantedFlag::Exception, Bound> watch({}, 7, bound);

  struct Row {
    const char* name;
    const AbstractOperation& operation;
    bool write;
    WantedFlag flag;
    bool replaceable;
  };

  const Row rows[] = {
      {"read", read, false, WantedFlag::Read, false},
      {"write", write, true, WantedFlag::Write, false},
      {"watch", watch, true, WantedFlag::Exception, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.operation.IsWrite(), row.write);
    EXPECT_EQ(row.operation.GetWantedFlag(), row.flag);
    EXPECT_EQ(row.operation.IsReplaceable(), row.replaceable);
    EXPECT_EQ(row.operation.GetDeadline(), 7);
  }

  // The bound call keeps its progress between attempts.
  ParameterizedOperation<false, WantedFlag::Read, Bound> step({}, 7, bound);
  EXPECT_FALSE(step.Execute());
  EXPECT_TRUE(step.Execute());
  EXPECT_EQ(calls, 2);
}

TEST(OperationTest, MutableOperationWaitsForWhatItsLastAttemptAskedFor) {
  auto stream = std::make_shared<FakeStream>();
  // A write that the TLS layer makes wait for readability, and back.
  auto to_read = std::bind(&FakeStream::TryTls, stream, std::placeholders::_1, false);
  ParameterizedMutableOperation<true, decltype(to_read)> write({}, 0, to_read, true);
  EXPECT_EQ(write.GetWantedFlag(), WantedFlag::Write);
  EXPECT_FALSE(write.Execute());
  EXPECT_EQ(write.GetWantedFlag(), WantedFlag::Read);
  EXPECT_TRUE(write.IsWrite());
  EXPECT_FALSE(write.IsReplaceable());

  auto to_write = std::bind(&FakeStream::TryTls, stream, std::placeholders::_1, true);
  ParameterizedMutableOperation<false, decltype(to_write)> read({}, 0, to_write, false);
  EXPECT_EQ(read.GetWantedFlag(), WantedFlag::Read);
  EXPECT_FALSE(read.Execute());
  EXPECT_EQ(read.GetWantedFlag(), WantedFlag::Write);
}

TEST(OperationTest, CompleteOperationPostsOnceAndNothingForAnEmptyCompletion) {
  Testing::StartedThreadPool pool(1);
  Testing::CapturedErrors errors;
  Testing::CompletionLog log;
  auto operation = Testing::MakeFake(log, "op", false, WantedFlag::Read);
  operation->CompleteOperation(KESTROVA_ERROR(0x980009, "Canceled."));
  Testing::FakeOperation silent(false, WantedFlag::Read, 0, {});
  silent.CompleteOperation(Error());
  ASSERT_TRUE(Testing::SettlePool());
  EXPECT_EQ(log.Outcomes(),
            (std::map<std::string, std::vector<std::string>>{{"op", {"Canceled."}}}));
  // A posted empty completion would be reported as a bad call by the worker.
  EXPECT_TRUE(errors.Lines().empty());
}

TEST(OperationTest, ACompletedOperationHandsItsCompletionOverUncopied) {
  Testing::StartedThreadPool pool(1);

  // Counts the copies of what a completion captured: each copy of a completion costs an
  // allocation for every function its capture holds.
  struct Captured {
    explicit Captured(int* count) : copies(count) {}

    Captured(const Captured& other) : copies(other.copies) { ++*copies; }

    Captured& operator=(const Captured&) = delete;
    ~Captured() = default;
    int* copies;
  };

  auto stream = std::make_shared<FakeStream>();
  auto bound = std::bind(&FakeStream::TryTls, stream, std::placeholders::_1, false);
  using Read = ParameterizedMutableOperation<false, decltype(bound)>;
  int copies = 0;
  int calls = 0;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  auto operation = std::make_shared<Read>(
      [captured = Captured(&copies), held = std::move(held), &calls](const Error&) { ++calls; }, 0,
      bound, false);
  copies = 0;
  operation->CompleteOperation(Error());
  ASSERT_TRUE(Testing::SettlePool());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(copies, 0);
  // What the completion captured went with the posted task, not with the operation.
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(operation->GetCallback());

  // The unit thread takes the completion of a finished attempt the same way.
  auto attempted = std::make_shared<Read>(
      [captured = Captured(&copies), &calls](const Error&) { ++calls; }, 0, bound, false);
  copies = 0;
  const std::function<void(const Error&)> taken = attempted->TakeCallback();
  ASSERT_TRUE(taken);
  taken(Error());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(copies, 0);
  EXPECT_FALSE(attempted->GetCallback());
}

}  // namespace
}  // namespace Kestrova::Network
