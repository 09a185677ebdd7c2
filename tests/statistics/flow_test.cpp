#include "statistics/flow.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dump_directory_helper.h"
#include "filter_config_helper.h"
#include "statistics/statistic.h"

namespace Kestrova::StatisticLib {
namespace {

using Filters::ConfigNode;
using Filters::Element;
using Filters::TextElement;
using Testing::DumpDirectory;
using Testing::ParseDump;
using Testing::ProgramSection;
using Testing::ReadFile;
using Testing::StatisticElement;
using Testing::StatisticUnderTest;

class StatisticFlowTest : public ::testing::Test {
 protected:
  void Configure(Statistic& statistic, ConfigNode filter) {
    const std::shared_ptr<Xml::Section> program = ProgramSection(
        {StatisticElement(directory_.PathOf("dump"), 1, {Element("Filter", {std::move(filter)})})});
    statistic.LoadConfiguration(*program);
  }

  // Waits for dumps until one holds `lines` besides its timestamp.
  void WaitForDumpWith(const std::string& lines) { directory_.WaitForDumpWith("dump", lines); }

  DumpDirectory directory_;
};

TEST_F(StatisticFlowTest, ResolvesOnlyOnceAConfigurationIsLoaded) {
  // No module at all, then a module not yet configured: nothing to ask, nothing posted.
  const std::shared_ptr<Flow> early = MakeFlow("Early");
  early->Add(1);
  EXPECT_FALSE(early->IsResolvedForTest());

  StatisticUnderTest statistic;
  early->Add(1);
  EXPECT_FALSE(early->IsResolvedForTest());

  Configure(statistic, Element("Last"));
  // Resolution waits for the flow's next event.
  EXPECT_FALSE(early->IsResolvedForTest());
  statistic.Start();
  early->Add(5);
  EXPECT_TRUE(early->IsResolvedForTest());
  // A flow made after the load resolves at once.
  const std::shared_ptr<Flow> late = MakeFlow("Late");
  EXPECT_TRUE(late->IsResolvedForTest());
  late->Set(-2);
  // The two posts before the load are counted nowhere.
  WaitForDumpWith("Early=5\nLate=-2\n");
}

TEST_F(StatisticFlowTest, KeepsItsDecisionAndAnUnwantedFlowNeverPosts) {
  // Resolved against a tree that does not take "Unwanted"; the decision holds for the flow's
  // whole life, so with a tree that would count it the flow still posts nothing.
  const std::shared_ptr<Flow> unwanted = MakeFlow("Unwanted");
  {
    StatisticUnderTest first;
    Configure(first, Element("Chain", {TextElement("Equal", "Wanted"), Element("Last")}));
    unwanted->Add(1);
    ASSERT_TRUE(unwanted->IsResolvedForTest());
  }
  StatisticUnderTest second;
  Configure(second, Element("Last"));
  second.Start();
  for (int i = 0; i < 100; ++i) {
    unwanted->Add(1);
  }
  MakeFlow("Wanted")->Add(1);
  WaitForDumpWith("Wanted=1\n");
}

TEST_F(StatisticFlowTest, TheTreeMayRenameOnlyACopyOfTheName) {
  StatisticUnderTest statistic;
  Configure(statistic, Element("Chain", {TextElement("Equal", "Original"),
                                         TextElement("Rename", "Renamed"), Element("Last")}));
  statistic.Start();
  const std::shared_ptr<Flow> flow = MakeFlow("Original");
  EXPECT_EQ(flow->GetName(), "Original");
  flow->Add(3);
  WaitForDumpWith("Renamed=3\n");
  EXPECT_EQ(flow->GetName(), "Original");
}

// A ticket the module declines, before its start or after its stop, is deleted by the flow:
// the sanitizer's leak check at exit fails the test otherwise.
TEST_F(StatisticFlowTest, DeclinedTicketsAreDeleted) {
  StatisticUnderTest statistic;
  Configure(statistic, Element("Last"));
  const std::shared_ptr<Flow> flow = MakeFlow("Flow");
  flow->Add(100);
  EXPECT_TRUE(flow->IsResolvedForTest());
  EXPECT_EQ(statistic.QueuedForTest(), 0U);

  statistic.Start();
  flow->Add(1);
  WaitForDumpWith("Flow=1\n");
  statistic.Stop();

  // Still resolved and enabled: the flow builds tickets that nobody takes.
  flow->Set(5);
  flow->Subtract(5);
  EXPECT_EQ(statistic.QueuedForTest(), 0U);
  // Unconfigured again: a new flow stays unresolved.
  EXPECT_FALSE(MakeFlow("New")->IsResolvedForTest());
}

// Something with virtual operations and constructor arguments, like a socket.
class Widget {
 public:
  explicit Widget(int size) : size_(size) {}

  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;
  virtual ~Widget() = default;

  virtual int Size() const { return size_; }

 private:
  int size_;
};

class BigWidget : public Widget {
 public:
  using Widget::Widget;

  int Size() const override { return Widget::Size() * 10; }
};

TEST_F(StatisticFlowTest, CountedObjectsAddWhenBuiltAndSubtractWhenDestroyed) {
  StatisticUnderTest statistic;
  Configure(statistic, Element("Last"));
  statistic.Start();
  const std::shared_ptr<Flow> widgets = MakeFlow("Widgets");
  const std::shared_ptr<Flow> members = MakeFlow("Members");

  auto first = std::make_shared<CountedT<Widget>>(widgets, 1, 4);
  std::shared_ptr<Widget> second = std::make_shared<CountedT<BigWidget>>(widgets, 1, 5);
  EXPECT_EQ(first->Size(), 4);
  EXPECT_EQ(second->Size(), 50);
  auto member = std::make_unique<Counted>(members, 3);
  const Counted silent(nullptr, 1);
  WaitForDumpWith("Members=3\nWidgets=2\n");

  // Destroyed through a pointer to T: the subtraction is still posted.
  second.reset();
  member.reset();
  WaitForDumpWith("Members=0\nWidgets=1\n");
  first.reset();
  // A counter written once as 0 is forgotten.
  WaitForDumpWith("Widgets=0\n");
}

TEST_F(StatisticFlowTest, ManyThreadsPostThroughOneFlowWithoutLosingATicket) {
  // Made before the configuration: every thread races to resolve it at its first post.
  const std::shared_ptr<Flow> shared = MakeFlow("Shared");
  StatisticUnderTest statistic;
  Configure(statistic, Element("Last"));
  statistic.Start();

  constexpr int kThreads = 8;
  constexpr int kPosts = 5000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, &go] {
      while (!go.load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      const std::shared_ptr<Flow> own = MakeFlow("Live");
      for (int i = 0; i < kPosts; ++i) {
        shared->Add(1);
        const Counted live(own, 1);
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) {
    thread.join();
  }
  WaitForDumpWith("Live=0\nShared=" + std::to_string(kThreads * kPosts) + "\n");
}

// Posters that run on through Stop: a ticket pushed by a poster that passed the running test
// just before Stop may stay queued after the thread has ended. Whatever is left is deleted with
// the module (the sanitizer's leak check watches), and every post after Stop is declined.
TEST_F(StatisticFlowTest, PostsRacingStopAreCountedDeclinedOrDeletedWithTheModule) {
  auto statistic = std::make_unique<StatisticUnderTest>();
  Configure(*statistic, Element("Last"));
  statistic->Start();

  constexpr int kThreads = 4;
  std::atomic<bool> stop_posting{false};
  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stop_posting, &posted] {
      const std::shared_ptr<Flow> flow = MakeFlow("Racing");
      while (!stop_posting.load(std::memory_order_acquire)) {
        flow->Add(1);
        posted.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Every poster is well under way before the stop.
  while (posted.load(std::memory_order_relaxed) < 10000) {
    std::this_thread::yield();
  }
  statistic->Stop();
  const int posted_at_stop = posted.load(std::memory_order_relaxed);
  while (posted.load(std::memory_order_relaxed) < posted_at_stop + 10000) {
    std::this_thread::yield();
  }
  // Only the pushes that passed the running test before Stop, one per poster at most, can
  // still be queued; nothing posted since has been taken.
  EXPECT_LE(statistic->QueuedForTest(), static_cast<uint64_t>(kThreads));
  stop_posting.store(true, std::memory_order_release);
  for (std::thread& thread : threads) {
    thread.join();
  }
  // A poster held up since before the stop may push its one ticket only now.
  EXPECT_LE(statistic->QueuedForTest(), static_cast<uint64_t>(kThreads));
  statistic.reset();
}

}  // namespace
}  // namespace Kestrova::StatisticLib
