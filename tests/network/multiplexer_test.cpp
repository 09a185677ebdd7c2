/*
 * Runs a multiplexer against fake operations on socket pairs and checks how each one ends.
 * Sections built in memory configure it, Add and Cancel feed it, and a log fed by the completions
 * collects the outcomes by operation name, which the tests wait for and compare as text. The
 * interrupt timeout is process-wide, so the base fixture restores it after every test. Completions
 * may run late, on a pool thread, so the fixture stops the multiplexer and settles the pool before
 * the log goes away.
 */
#include "network/multiplexer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/thread_pool_helper.h"
#include "common/xmlloader.h"
#include "network/multiplexer_unit_epoll.h"
#include "network/multiplexer_unit_select.h"
#include "network/operation_helper.h"

namespace Kestrova::Network {
namespace {

using Testing::CompletionLog;
using Testing::MakeFake;
using Testing::SocketPair;
using Outcomes = std::map<std::string, std::vector<std::string>>;

// Links both ways: the child is built with its parent, and the parent is given the child.
// Returning the child lets calls nest, as MakeOptions does to put Microseconds inside
// InterruptTimeout.
std::shared_ptr<Xml::Section> AddChild(const std::shared_ptr<Xml::Section>& parent,
                                       const std::string& name, const std::string& text = "") {
  auto child = std::make_shared<Xml::Section>(name, parent);
  child->AppendText(text);
  parent->AddChild(child);
  return child;
}

// The program's section with "NetworkOptions": a thread count and an interrupt timeout in
// microseconds, each left out when empty.
std::shared_ptr<Xml::Section> MakeOptions(const std::string& thread_count,
                                          const std::string& microseconds,
                                          bool use_select = false) {
  auto section = std::make_shared<Xml::Section>("FrontEndServer", nullptr);
  auto options = AddChild(section, "NetworkOptions");
  if (!thread_count.empty()) {
    AddChild(options, "ThreadCount", thread_count);
  }
  if (!microseconds.empty()) {
    AddChild(AddChild(options, "InterruptTimeout"), "Microseconds", microseconds);
  }
  if (use_select) {
    AddChild(options, "UseSelect");
  }
  return section;
}

// Turns the result into text, so that a table row can expect "ok" or an exact message. An
// exception of another type than Error passes through and fails the test.
std::string Configure(Multiplexer& multiplexer, const Xml::Section& section) {
  try {
    multiplexer.LoadConfiguration(section);
  } catch (const Error& error) {
    return Testing::Outcome(error);
  }
  return "ok";
}

// Puts the process-wide interrupt timeout back for the next test.
class MultiplexerTestBase : public ::testing::Test {
 protected:
  // A base destructor runs after the members of the derived fixture are gone, so the value, 100 ms
  // in nanoseconds, goes back once the fixture's multiplexer no longer exists.
  ~MultiplexerTestBase() override { SetInterruptTimeout(100'000'000); }
};

class MultiplexerConfigurationTest : public MultiplexerTestBase {};

TEST_F(MultiplexerConfigurationTest, ReadsNetworkOptions) {
  struct Row {
    const char* name;
    std::shared_ptr<Xml::Section> section;
    std::string want;
    std::size_t units;
    int64_t timeout;
    bool select;
  };

  // A refused section must leave no units and the timeout as it was. Accepted microseconds come
  // back as nanoseconds: "10" gives 10'000 and "2000" gives 2'000'000. The values 9 and 10 sit on
  // either side of the lowest timeout accepted.
  const Row rows[] = {
      {"no element: one epoll unit at 100 ms",
       std::make_shared<Xml::Section>("FrontEndServer", nullptr), "ok", 1, 100'000'000, false},
      {"a thread count without a timeout", MakeOptions("4", ""),
       "No such tag name: InterruptTimeout.", 0, 100'000'000, false},
      {"no thread count", MakeOptions("", "100"), "No such tag name: ThreadCount.", 0, 100'000'000,
       false},
      {"no units", MakeOptions("0", "100"), "The check parameter ThreadCount ended with error.", 0,
       100'000'000, false},
      {"the thread count is checked before the timeout", MakeOptions("0", ""),
       "The check parameter ThreadCount ended with error.", 0, 100'000'000, false},
      {"more units than the bound", MakeOptions("4097", "100"),
       "The check parameter ThreadCount ended with error.", 0, 100'000'000, false},
      {"9 microseconds", MakeOptions("1", "9"),
       "The check parameter InterruptTimeout ended with error.", 0, 100'000'000, false},
      {"10 microseconds", MakeOptions("2", "10"), "ok", 2, 10'000, false},
      {"select units", MakeOptions("3", "2000", true), "ok", 3, 2'000'000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Keeps the rows independent of their order: a timeout set by an accepted row would otherwise
    // still be there when a refused row expects 100 ms.
    SetInterruptTimeout(100'000'000);
    Multiplexer multiplexer;
    EXPECT_EQ(Configure(multiplexer, *row.section), row.want);
    // Fatal, because the loop below indexes units up to the expected count.
    ASSERT_EQ(multiplexer.GetUnitCount(), row.units);
    EXPECT_EQ(GetInterruptTimeout(), row.timeout);
    for (std::size_t i = 0; i < row.units; ++i) {
      MultiplexerUnit& unit = multiplexer.GetUnitForTest(i);
      // Both casts are checked, so a unit of neither type fails as well as one of the wrong type.
      EXPECT_EQ(dynamic_cast<MultiplexerUnitSelect*>(&unit) != nullptr, row.select);
      EXPECT_EQ(dynamic_cast<MultiplexerUnitEpoll*>(&unit) != nullptr, !row.select);
    }
  }
}

// With four units, 5 and 9 both leave remainder 1 and share a unit, while 8 leaves 0 and 3 leaves
// 3. The numbers are only computed with, so no such descriptor has to be open.
TEST_F(MultiplexerConfigurationTest, ADescriptorBelongsToItsUnitModuloTheCount) {
  Multiplexer multiplexer;
  ASSERT_EQ(Configure(multiplexer, *MakeOptions("4", "10000")), "ok");
  EXPECT_EQ(multiplexer.GetUnitIndex(5), 1U);
  EXPECT_EQ(multiplexer.GetUnitIndex(9), 1U);
  EXPECT_EQ(multiplexer.GetUnitIndex(8), 0U);
  EXPECT_EQ(multiplexer.GetUnitIndex(3), 3U);
}

// A started pool and a configured one-unit multiplexer waiting 10 ms at a time.
class MultiplexerTest : public MultiplexerTestBase {
 protected:
  // Stop runs here even after a test has called it, after a failed start, and in tests that use a
  // multiplexer of their own and never configure this one. It has to bear all of these.
  ~MultiplexerTest() override {
    multiplexer_.Stop();
    // The completions of the stop use the log: let them run while it exists.
    EXPECT_TRUE(Testing::SettlePool());
  }

  // The member hides the free function of the same name, hence the qualified call. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void Configure(const char* units = "1", bool use_select = false) {
    ASSERT_EQ(Network::Configure(multiplexer_, *MakeOptions(units, "10000", use_select)), "ok");
  }

  // The order matters: members are destroyed in reverse, so the multiplexer goes first, then the
  // log its completions write to, and the pool last.
  Testing::StartedThreadPool pool_{1};
  CompletionLog log_;
  Multiplexer multiplexer_;
};

TEST_F(MultiplexerTest, AReadyReadCompletesInTheCallerWithoutAUnit) {
  Configure();
  // The vector has no lock. The spy is therefore installed before the start, and the vector is
  // read only after the stop.
  std::vector<unsigned> changes;
  multiplexer_.GetUnitForTest(0).SetInterestSpyForTest(
      [&changes](int, InterestChange change) { changes.push_back(change); });
  multiplexer_.Start();
  SocketPair pair;
  // A byte sent from the right end is waiting at the left one before the read is added, so the
  // very first attempt can succeed.
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  auto read = MakeFake(log_, "read", false, WantedFlag::Read);
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id attempted_on;
  read->attempt = [&attempted_on, fd = pair.Left()] {
    attempted_on = std::this_thread::get_id();
    return Testing::ReadSome(fd);
  };
  multiplexer_.Add(pair.Left(), read);
  ASSERT_TRUE(log_.WaitForCount(1));
  EXPECT_EQ(attempted_on, caller);
  EXPECT_EQ(read->attempts, 1);
  EXPECT_EQ(log_.Outcomes(), (Outcomes{{"read", {"ok"}}}));
  multiplexer_.Stop();
  EXPECT_TRUE(changes.empty()) << "the unit never heard of the read";
}

TEST_F(MultiplexerTest, AFailedFirstAttemptCompletesWithItsError) {
  Configure();
  multiplexer_.Start();
  SocketPair pair;
  auto write = MakeFake(log_, "write", true, WantedFlag::Write);
  write->attempt = []() -> bool {
    KESTROVA_THROW(0x9800D8, "Broken pipe by the test.");
  };
  // The attempt throws during this call, yet nothing may escape from Add: the error has to arrive
  // through the completion instead.
  multiplexer_.Add(pair.Left(), write);
  ASSERT_TRUE(log_.WaitForCount(1));
  EXPECT_EQ(log_.Outcomes(), (Outcomes{{"write", {"Broken pipe by the test."}}}));
  multiplexer_.Stop();
}

TEST_F(MultiplexerTest, AFirstAttemptThrowingAnotherExceptionStillCompletes) {
  Configure();
  multiplexer_.Start();
  SocketPair pair;
  auto write = MakeFake(log_, "write", true, WantedFlag::Write);
  write->attempt = []() -> bool {
    throw std::bad_alloc();
  };
  EXPECT_NO_THROW(multiplexer_.Add(pair.Left(), write));
  ASSERT_TRUE(log_.WaitForCount(1));
  // The text for a foreign exception is left open, so it need only differ from "ok". Indexing a
  // name that is not in the map yields an empty list, which the size check catches before the
  // first element is read.
  const std::vector<std::string> outcome = log_.Outcomes()["write"];
  ASSERT_EQ(outcome.size(), 1U);
  EXPECT_NE(outcome[0], "ok");
  multiplexer_.Stop();
}

TEST_F(MultiplexerTest, AWatchIsNeverAttemptedInlineAndEndsOnAHangUp) {
  for (const bool use_select : {false, true}) {
    SCOPED_TRACE(use_select ? "select" : "epoll");
    Multiplexer multiplexer;
    ASSERT_EQ(Network::Configure(multiplexer, *MakeOptions("1", "10000", use_select)), "ok");
    CompletionLog log;
    multiplexer.Start();
    SocketPair pair;
    auto watch = MakeFake(log, "watch", false, WantedFlag::Exception);
    const std::thread::id caller = std::this_thread::get_id();
    // Atomic because the attempt is expected on the unit's thread while this thread reads the
    // flag.
    std::atomic<bool> inline_attempt{false};
    watch->attempt = [&inline_attempt, caller]() -> bool {
      inline_attempt = std::this_thread::get_id() == caller;
      KESTROVA_THROW(0x9800D9, "Peer went away.");
    };
    multiplexer.Add(pair.Left(), watch);
    // The select unit shows a hang-up as readability, which a watch does not wait for; it ends
    // there by a cancel, as a stream closing it would.
    pair.CloseRight();
    if (use_select) {
      multiplexer.Cancel(pair.Left(), KESTROVA_ERROR(0x980191, "Closed by the test."));
    }
    ASSERT_TRUE(log.WaitForCount(1));
    EXPECT_FALSE(inline_attempt.load());
    EXPECT_EQ(log.Outcomes(),
              (Outcomes{{"watch", {use_select ? "Closed by the test." : "Peer went away."}}}));
    multiplexer.Stop();
  }
}

TEST_F(MultiplexerTest, AddsBeforeConfigurationAndAfterStopAreCanceledUnattempted) {
  SocketPair pair;
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  auto early = MakeFake(log_, "early", false, WantedFlag::Read);
  early->attempt = [] {
    return true;
  };
  // No unit exists before the configuration, so this cancel has nothing to end and must simply
  // return. The operation added next still has to complete rather than be kept or lost.
  multiplexer_.Cancel(pair.Left(), KESTROVA_ERROR(0x980191, "Closed by the test."));
  multiplexer_.Add(pair.Left(), early);

  Configure("2");
  multiplexer_.Start();
  // Nothing is sent to the right end, so this read is still waiting when the stop comes. The other
  // two would report "ok" if they were attempted, since their attempts return true.
  auto pending = MakeFake(log_, "pending", false, WantedFlag::Read);
  multiplexer_.Add(pair.Right(), pending);
  multiplexer_.Stop();
  auto late = MakeFake(log_, "late", false, WantedFlag::Read);
  late->attempt = [] {
    return true;
  };
  multiplexer_.Add(pair.Left(), late);
  ASSERT_TRUE(log_.WaitForCount(3));
  ASSERT_TRUE(Testing::SettlePool());
  EXPECT_EQ(
      log_.Outcomes(),
      (Outcomes{{"early", {"Canceled."}}, {"pending", {"Canceled."}}, {"late", {"Canceled."}}}));
  EXPECT_EQ(early->attempts, 0);
  EXPECT_EQ(late->attempts, 0);
}

// Every unit is told to stop before any is joined: the stop waits about one interrupt
// timeout in all, not one per unit (4,096 units at 100 ms would take minutes).
TEST_F(MultiplexerTest, StopWaitsAboutOneInterruptTimeoutWhateverTheUnitCount) {
  constexpr int kUnits = 16;
  constexpr auto kTimeout = std::chrono::milliseconds(250);
  // Loads directly because the fixture's Configure fixes the timeout at 10 ms. Here 250 ms becomes
  // the text "250000".
  multiplexer_.LoadConfiguration(*MakeOptions(
      std::to_string(kUnits),
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count())));
  multiplexer_.Start();
  const auto started = std::chrono::steady_clock::now();
  multiplexer_.Stop();
  const auto took = std::chrono::steady_clock::now() - started;
  // One after another they would take kUnits timeouts (4 s); half of that leaves room for a
  // loaded machine.
  EXPECT_LT(took, kUnits / 2 * kTimeout)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(MultiplexerTest, AFailedStartStopsTheUnitsAlreadyStarted) {
  Configure("3");
  // The units start in order, so a failure at the last of three comes when units 0 and 1 already
  // run. The exception is the kind std::thread throws when the system cannot give it a thread.
  multiplexer_.GetUnitForTest(2).SetThreadFactoryForTest(
      [](std::function<void()>&&) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category());
      });
  SocketPair pair;
  // Goes straight to unit 0. Through the multiplexer, the descriptor's number would choose the
  // unit.
  multiplexer_.GetUnitForTest(0).Add(pair.Left(),
                                     MakeFake(log_, "pending", false, WantedFlag::Read));
  std::string failure;
  try {
    multiplexer_.Start();
  } catch (const Error& error) {
    failure = Testing::Outcome(error);
  }
  // Searching backwards from position 0 tests for a prefix, as the rest of the message depends on
  // the system. If Start did not throw, the text is empty and this fails too.
  EXPECT_EQ(failure.rfind("System call failed with error: ", 0), 0U) << failure;
  // Unit 0 had started: it was stopped again, so its operation is not left waiting (and the
  // destruction of a unit with a running thread would end the process).
  ASSERT_TRUE(log_.WaitForCount(1));
  auto late = MakeFake(log_, "late", false, WantedFlag::Read);
  multiplexer_.Add(pair.Left(), late);
  ASSERT_TRUE(log_.WaitForCount(2));
  EXPECT_EQ(log_.Outcomes(), (Outcomes{{"pending", {"Canceled."}}, {"late", {"Canceled."}}}));
  EXPECT_EQ(late->attempts, 0);
}

TEST_F(MultiplexerTest, AFailedStartCancelsWhatWaitsOnTheUnitsThatDidNotStart) {
  Configure("3");
  // Failing at the middle unit gives all three cases at once: unit 0 has started, unit 1 fails and
  // unit 2 is never reached.
  multiplexer_.GetUnitForTest(1).SetThreadFactoryForTest(
      [](std::function<void()>&&) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category());
      });
  SocketPair pair;
  // Registered before the start on the unit that fails and on the one after it: nothing
  // stops this module later when its start failed, so nothing else would ever end them.
  multiplexer_.GetUnitForTest(1).Add(pair.Left(),
                                     MakeFake(log_, "failing unit", false, WantedFlag::Read));
  multiplexer_.GetUnitForTest(2).Add(pair.Right(),
                                     MakeFake(log_, "later unit", false, WantedFlag::Read));
  EXPECT_THROW(multiplexer_.Start(), Error);
  ASSERT_TRUE(log_.WaitForCount(2));
  EXPECT_EQ(log_.Outcomes(),
            (Outcomes{{"failing unit", {"Canceled."}}, {"later unit", {"Canceled."}}}));
}

// Threads add reads and writes, cancel, and make the sockets ready, all at random; every
// operation must complete exactly once, through whichever of its ends comes first.
TEST_F(MultiplexerTest, EveryCompletionRunsExactlyOnceUnderRacingAddsAndCancels) {
  for (const bool use_select : {false, true}) {
    SCOPED_TRACE(use_select ? "select" : "epoll");
    Multiplexer multiplexer;
    ASSERT_EQ(Network::Configure(multiplexer, *MakeOptions("2", "1000", use_select)), "ok");
    multiplexer.Start();
    constexpr int kThreads = 4;
    constexpr int kRounds = 1500;
    // Few pairs for many rounds, so that the threads often meet on the same descriptor.
    SocketPair pairs[6];
    // One counter for each round of each thread, 6,000 in all. Thread 2 in round 10 uses 2 * 1500
    // + 10 = 3010, so no two operations share one.
    std::vector<std::atomic<int>> completions(static_cast<std::size_t>(kThreads) * kRounds);
    std::atomic<std::size_t> total{0};
    std::atomic<std::size_t> made{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Fixed seeds repeat each thread's choices from run to run, though not how the threads
        // interleave.
        std::mt19937 random(static_cast<unsigned>(t) * 7919U + (use_select ? 1U : 0U));
        for (int round = 0; round < kRounds; ++round) {
          const SocketPair& pair = pairs[random() % std::size(pairs)];
          const std::size_t id = static_cast<std::size_t>(t) * kRounds + round;
          // About a quarter of the operations get a deadline 0 to 4 ms ahead, so timeouts join the
          // race against readiness, cancels and the stop.
          const int64_t deadline = random() % 4 == 0
                                       ? (Clock::now() + std::chrono::milliseconds(random() % 5))
                                             .time_since_epoch()
                                             .count()
                                       : Testing::kNoDeadline;
          // The id is copied because the completion can run after the round has ended. The
          // counters are taken by reference and outlive the pool's last completion, which is
          // settled below.
          auto callback = [&, id](const Error&) {
            ++completions[id];
            ++total;
          };
          switch (random() % 5) {
            case 0:
            case 1: {
              const bool write = random() % 2 == 0;
              auto operation = std::make_shared<Testing::FakeOperation>(
                  write, write ? WantedFlag::Write : WantedFlag::Read, deadline, callback);
              operation->attempt = [fd = pair.Left(), write] {
                return write ? Testing::WriteByte(fd) : Testing::ReadSome(fd);
              };
              // Counted before Add, since the completion may run before Add returns.
              ++made;
              multiplexer.Add(pair.Left(), operation);
              break;
            }
            case 2:
              multiplexer.Cancel(pair.Left(), KESTROVA_ERROR(0x980191, "Closed by the test."));
              break;
            case 3:
              Testing::WriteByte(pair.Right());
              break;
            default:
              Testing::ReadSome(pair.Right());
              break;
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    // What is still waiting ends with the stop.
    multiplexer.Stop();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Bounded, so that a lost completion shows as unequal totals below instead of hanging the
    // test.
    while (total.load() < made.load() && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Lets a surplus completion still queued in the pool run before the counts are read.
    ASSERT_TRUE(Testing::SettlePool());
    EXPECT_EQ(total.load(), made.load());
    int wrong = 0;
    // Needed besides the totals: one operation completing twice and another not at all would leave
    // those equal. With no counter above 1, equal totals mean that every operation completed
    // exactly once.
    for (const std::atomic<int>& count : completions) {
      wrong += count.load() > 1 ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace Kestrova::Network
