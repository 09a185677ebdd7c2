/*
 * Checks the helpers that keep exceptions from leaving a task or a cleanup action, and those that
 * tie one object's lifetime to another's. Thrown errors are read back as captured lines, while
 * lifetimes are observed through run counters, an ordered log and weak pointers.
 */
#include "common/async/safe_task.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/binding_to_shared.h"
#include "common/async/scope_guard.h"
#include "common/exception.h"
#include "common/thread_pool_helper.h"

namespace Kestrova {
namespace {

TEST(MakeSafeTaskTest, PrintsWhatTheTaskThrowsInsteadOfPropagating) {
  Testing::CapturedErrors errors;
  int runs = 0;
  MakeSafeTask([&runs] { ++runs; })();
  MakeSafeTask([] { KESTROVA_THROW(0x980009, "Request handler died."); })();
  MakeSafeTask([] { throw std::runtime_error("disk on fire"); })();
  MakeSafeTask(std::function<void()>())();
  EXPECT_EQ(runs, 1);
  // Four tasks leave two lines: neither the one that succeeds nor the empty function prints
  // anything.
  const std::vector<std::string> lines = errors.Lines();
  ASSERT_EQ(lines.size(), 2U);
  // rfind with position 0 can match only at the start, so this compares the prefix and leaves the
  // rest of the line open.
  EXPECT_EQ(lines[0].rfind("Error in thread pool: {E:980009: ", 0), 0U) << lines[0];
  EXPECT_EQ(lines[1], "std::exception in thread pool: disk on fire.");
}

TEST(ScopeGuardTest, RunsOnceWhenTheLastHolderLetsGo) {
  int runs = 0;
  auto guard = std::make_shared<ScopeGuard>([&runs] { ++runs; });
  auto other = guard;
  guard.reset();
  EXPECT_EQ(runs, 0);
  other.reset();
  EXPECT_EQ(runs, 1);

  // An empty action does nothing.
  { ScopeGuard empty{std::function<void()>()}; }
}

TEST(ScopeGuardTest, AThrowingActionIsPrintedAndTheHolderGoesOn) {
  Testing::CapturedErrors errors;
  auto guard =
      std::make_shared<ScopeGuard>([] { KESTROVA_THROW(0x980009, "Request handler died."); });
  guard.reset();
  {
    ScopeGuard other([] { throw std::runtime_error("disk on fire"); });
  }
  const std::vector<std::string> lines = errors.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].rfind("Error in thread pool: {E:980009: ", 0), 0U) << lines[0];
  EXPECT_EQ(lines[1], "std::exception in thread pool: disk on fire.");
}

TEST(BindingToSharedTest, ReleasesTheObjectFirstAndThenTheHolder) {
  std::vector<std::string> order;
  auto previous = std::make_shared<ScopeGuard>([&order] { order.emplace_back("holder"); });
  auto guard = std::make_shared<ScopeGuard>([&order] { order.emplace_back("object"); });
  // The deleter owns both guard and previous, so after guard.reset() the token is all that keeps
  // them alive.
  std::shared_ptr<void> token(
      guard.get(), BindingToShared<ScopeGuard, std::shared_ptr<void>>(guard, std::move(previous)));
  guard.reset();
  // A weak pointer keeps the control block, and the deleter stored in it, in existence. The
  // deleter therefore has to let go of both objects when it is called, not when it is destroyed.
  const std::weak_ptr<void> watcher = token;
  std::shared_ptr<void> copy = token;
  token.reset();
  EXPECT_TRUE(order.empty());
  copy.reset();
  // A weak pointer left behind keeps neither alive.
  EXPECT_EQ(order, (std::vector<std::string>{"object", "holder"}));
  EXPECT_TRUE(watcher.expired());
}

TEST(BindingToSharedTest, BindToSharedKeepsTheHolderAsLongAsThePointer) {
  auto holder = std::make_shared<int>(7);
  const std::weak_ptr<int> holder_watch = holder;
  // The holder is moved in, which leaves the bound pointer as its only owner.
  std::shared_ptr<std::string> bound =
      BindToShared(std::make_shared<std::string>("window"), std::move(holder));
  EXPECT_EQ(*bound, "window");
  EXPECT_FALSE(holder_watch.expired());
  bound.reset();
  EXPECT_TRUE(holder_watch.expired());
}

}  // namespace
}  // namespace Kestrova
