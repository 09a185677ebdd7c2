#include "common/wake_word.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"

namespace Kestrova {
namespace {

using Testing::CountDown;

// Sleepers that each take a ticket, signal that they hold it, then wait on it. A sleeper that
// never returns shows a lost wake-up: the test then wakes everybody, so that it can still join.
class Sleepers {
 public:
  Sleepers(WakeWord& word, std::size_t count) : word_(word), holding_(count), woken_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        const uint32_t ticket = word_.Ticket();
        holding_.Arrive();
        word_.Wait(ticket);
        woken_.Arrive();
      });
    }
  }

  ~Sleepers() {
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }

  bool AllHoldTickets() { return holding_.Wait(); }

  bool AllWoken() {
    if (woken_.Wait()) {
      return true;
    }
    word_.Wake(WakeWord::kEveryone);
    return false;
  }

 private:
  WakeWord& word_;
  CountDown holding_;
  CountDown woken_;
  std::vector<std::thread> threads_;
};

// A wake that comes after the ticket, whether the sleeper is already in the kernel or still on
// its way there, ends its wait; one wake per sleeper ends them all, as does one for everyone.
TEST(WakeWordTest, AWakeAfterTheTicketIsNeverLost) {
  struct Case {
    const char* name;
    std::size_t sleepers;
    bool one_by_one;
  };

  const Case cases[] = {
      {"one sleeper, one wake", 1, true},
      {"four sleepers, a wake each", 4, true},
      {"four sleepers, one wake for everyone", 4, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    for (int round = 0; round < 50; ++round) {
      WakeWord word;
      Sleepers sleepers(word, row.sleepers);
      ASSERT_TRUE(sleepers.AllHoldTickets());
      if (row.one_by_one) {
        for (std::size_t i = 0; i < row.sleepers; ++i) {
          word.Wake(1);
        }
      } else {
        word.Wake(WakeWord::kEveryone);
      }
      if (!sleepers.AllWoken()) {
        ADD_FAILURE() << "round " << round << ": a sleeper missed its wake-up";
        break;
      }
    }
  }
}

// A ticket taken before a wake is stale: waiting on it returns at once, on the same thread.
TEST(WakeWordTest, WaitingOnAStaleTicketReturnsAtOnce) {
  WakeWord word;
  const uint32_t ticket = word.Ticket();
  word.Wake(1);
  EXPECT_NE(word.Ticket(), ticket);
  word.Wait(ticket);
}

}  // namespace
}  // namespace Kestrova
