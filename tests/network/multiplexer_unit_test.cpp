#include "network/multiplexer_unit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/thread_pool_helper.h"
#include "network/multiplexer_unit_epoll.h"
#include "network/multiplexer_unit_select.h"
#include "network/operation_helper.h"

namespace Kestrova::Network {
namespace {

using Testing::CompletionLog;
using Testing::MakeFake;
using Testing::SocketPair;

struct EpollUnit {
  static std::unique_ptr<MultiplexerUnit> Create() { return MultiplexerUnitEpoll::Create(); }

  static constexpr bool kIsSelect = false;
};

struct SelectUnit {
  static std::unique_ptr<MultiplexerUnit> Create() { return MultiplexerUnitSelect::Create(); }

  static constexpr bool kIsSelect = true;
};

// Interest changes as the unit hands them to the kernel, with the thread and the pass.
class InterestSpy {
 public:
  struct Call {
    int descriptor;
    InterestChange change;
    std::thread::id thread;
    uint64_t passes;
  };

  void Attach(MultiplexerUnit& unit) {
    unit.SetInterestSpyForTest([this, &unit](int descriptor, InterestChange change) {
      const std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(
          {descriptor, change, std::this_thread::get_id(), unit.GetPassCountForTest()});
    });
  }

  std::vector<Call> Calls() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // The changes of one descriptor that ask for something.
  std::vector<unsigned> ChangesOf(int descriptor) {
    std::vector<unsigned> changes;
    for (const Call& call : Calls()) {
      if (call.descriptor == descriptor &&
          InterestBefore(call.change) != InterestAfter(call.change)) {
        changes.push_back(call.change);
      }
    }
    return changes;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// The epoll sets of the process: their descriptors.
std::vector<int> EpollSets() {
  std::vector<int> found;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string() == "anon_inode:[eventpoll]") {
      found.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return found;
}

// Fills the socket's send buffer, so that it is no longer writable.
void FillSendBuffer(int fd) {
  static const char kChunk[65536] = {};
  while (write(fd, kChunk, sizeof(kChunk)) > 0) {
  }
}

template <class Kind>
class MultiplexerUnitTest : public ::testing::Test {
 protected:
  MultiplexerUnitTest() : unit_(Kind::Create()) {
    // Short waits keep Stop fast; every test waits on events, never on this.
    SetInterruptTimeout(10'000'000);
    spy_.Attach(*unit_);
  }

  ~MultiplexerUnitTest() override {
    unit_->Stop();
    // The completions of the stop use the log: let them run while it exists.
    EXPECT_TRUE(Testing::SettlePool());
    SetInterruptTimeout(100'000'000);
  }

  static int64_t In(std::chrono::milliseconds delay) {
    return (Clock::now() + delay).time_since_epoch().count();
  }

  Testing::StartedThreadPool pool_{1};
  CompletionLog log_;
  InterestSpy spy_;
  std::unique_ptr<MultiplexerUnit> unit_;
};

using UnitKinds = ::testing::Types<EpollUnit, SelectUnit>;
TYPED_TEST_SUITE(MultiplexerUnitTest, UnitKinds);

TYPED_TEST(MultiplexerUnitTest, AttemptsTheReadBeforeTheWriteOfOneDescriptor) {
  SocketPair pair;
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  std::vector<std::string> order;  // Touched by the unit thread only, until the completions.
  auto read = MakeFake(this->log_, "read", false, WantedFlag::Read);
  read->attempt = [&order, fd = pair.Left()] {
    order.emplace_back("read");
    return Testing::ReadSome(fd);
  };
  auto write = MakeFake(this->log_, "write", true, WantedFlag::Write);
  write->attempt = [&order] {
    order.emplace_back("write");
    return true;
  };
  // The write first, so that the order of adding cannot explain the order of attempts.
  this->unit_->Add(pair.Left(), write);
  this->unit_->Add(pair.Left(), read);
  this->unit_->Start();
  ASSERT_TRUE(this->log_.WaitForCount(2));
  EXPECT_EQ(order, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(this->log_.Outcomes(),
            (std::map<std::string, std::vector<std::string>>{{"read", {"ok"}}, {"write", {"ok"}}}));
}

TYPED_TEST(MultiplexerUnitTest, PassesWithoutEventsStillEnforceDeadlines) {
  SocketPair pair;
  this->unit_->Add(pair.Left(), MakeFake(this->log_, "read", false, WantedFlag::Read,
                                         this->In(std::chrono::milliseconds(30))));
  this->unit_->Add(pair.Right(), MakeFake(this->log_, "forever", false, WantedFlag::Read));
  this->unit_->Start();
  ASSERT_TRUE(this->log_.WaitForCount(1));
  EXPECT_GE(this->unit_->GetPassCountForTest(), 1U);
  EXPECT_EQ(this->log_.Outcomes(),
            (std::map<std::string, std::vector<std::string>>{
                {"read", {"Socket " + std::to_string(pair.Left()) + " timeout."}}}));
  // The descriptor left the unit's interest with its timed-out operation.
  EXPECT_EQ(this->spy_.ChangesOf(pair.Left()), (std::vector<unsigned>{0x0100, 0x0001}));
  this->unit_->Stop();
}

TYPED_TEST(MultiplexerUnitTest, AddFromAnotherThreadDuringAnAttemptIsRegistered) {
  SocketPair pair;
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  Testing::CountDown in_attempt(1);
  Testing::CountDown added(1);
  auto read = MakeFake(this->log_, "read", false, WantedFlag::Read);
  read->attempt = [&, fd = pair.Left()] {
    in_attempt.Arrive();
    EXPECT_TRUE(added.Wait());
    return Testing::ReadSome(fd);
  };
  auto write = MakeFake(this->log_, "write", true, WantedFlag::Write);
  std::atomic<int> write_attempts{0};
  write->attempt = [&write_attempts] {
    ++write_attempts;
    return true;
  };
  this->unit_->Add(pair.Left(), read);
  this->unit_->Start();
  ASSERT_TRUE(in_attempt.Wait());
  this->unit_->Add(pair.Left(), write);
  added.Arrive();
  ASSERT_TRUE(this->log_.WaitForCount(2));
  EXPECT_EQ(write_attempts.load(), 1);
  EXPECT_EQ(this->log_.Outcomes(),
            (std::map<std::string, std::vector<std::string>>{{"read", {"ok"}}, {"write", {"ok"}}}));
  if (!TypeParam::kIsSelect) {
    // The write reaches the kernel at once; the release then hands over the change from the
    // interest picked for the read's event.
    EXPECT_EQ(this->spy_.ChangesOf(pair.Left()),
              (std::vector<unsigned>{0x0100, 0x0301, 0x0201, 0x0002}));
  }
}

// The unit thread must not preempt the worker it hands completions to (one CPU: two context
// switches per event), yet must keep a policy an operator gave the process.
TYPED_TEST(MultiplexerUnitTest, TheUnitThreadWaitsForTheRunningThreadOnlyUnderTheNormalPolicy) {
  struct Case {
    int starter_policy;
    int unit_policy;
  };

  for (const Case& test : {Case{SCHED_OTHER, SCHED_BATCH}, Case{SCHED_IDLE, SCHED_IDLE}}) {
    SCOPED_TRACE(test.starter_policy);
    std::unique_ptr<MultiplexerUnit> unit = TypeParam::Create();
    SocketPair pair;
    ASSERT_TRUE(Testing::WriteByte(pair.Right()));
    std::atomic<int> seen{-1};
    CompletionLog log;
    auto read = MakeFake(log, "read", false, WantedFlag::Read);
    read->attempt = [&seen, fd = pair.Left()] {
      seen = sched_getscheduler(0);
      return Testing::ReadSome(fd);
    };
    unit->Add(pair.Left(), read);
    // The unit thread inherits the policy of the thread that starts it; a thread of its own,
    // since an unprivileged one cannot leave the idle policy again.
    std::thread starter([&] {
      const sched_param parameters{};
      ASSERT_EQ(pthread_setschedparam(pthread_self(), test.starter_policy, &parameters), 0);
      unit->Start();
    });
    starter.join();
    ASSERT_TRUE(log.WaitForCount(1));
    EXPECT_EQ(seen.load(), test.unit_policy);
    unit->Stop();
  }
}

TYPED_TEST(MultiplexerUnitTest, AWriteBlockedOnAHalfClosedPeerIsNotWoken) {
  SocketPair pair;
  FillSendBuffer(pair.Left());
  std::atomic<int> attempts{0};
  auto write = MakeFake(this->log_, "write", true, WantedFlag::Write);
  write->attempt = [&attempts] {
    ++attempts;
    return false;
  };
  // A watch of the same descriptor on the read side sees the half-close.
  auto watch = MakeFake(this->log_, "watch", false, WantedFlag::Exception);
  this->unit_->Add(pair.Left(), write);
  ASSERT_EQ(shutdown(pair.Right(), SHUT_WR), 0);
  this->unit_->Start();
  // Without the watch, nothing would ever be picked: count passes instead of waiting.
  const uint64_t start = this->unit_->GetPassCountForTest();
  while (this->unit_->GetPassCountForTest() < start + 5) {
    std::this_thread::yield();
  }
  EXPECT_EQ(attempts.load(), 0);
  if (!TypeParam::kIsSelect) {
    this->unit_->Add(pair.Left(), watch);
    // A watch's attempt (no attempt given: "would block") follows an error event: it stays.
    const uint64_t now = this->unit_->GetPassCountForTest();
    while (this->unit_->GetPassCountForTest() < now + 3) {
      std::this_thread::yield();
    }
    EXPECT_GE(attempts.load(), 1) << "the hang-up event wakes both sides";
  }
  // The operations use the locals of this test.
  this->unit_->Stop();
}

TYPED_TEST(MultiplexerUnitTest, StopCancelsEveryOperationAndLaterAddsAtOnce) {
  SocketPair first;
  SocketPair second;
  FillSendBuffer(second.Left());
  this->unit_->Add(first.Left(), MakeFake(this->log_, "read", false, WantedFlag::Read));
  this->unit_->Add(first.Left(), MakeFake(this->log_, "watch", true, WantedFlag::Exception));
  this->unit_->Add(second.Left(), MakeFake(this->log_, "write", true, WantedFlag::Write));
  this->unit_->Start();
  this->unit_->Stop();
  this->unit_->Add(first.Right(), MakeFake(this->log_, "late", false, WantedFlag::Read));
  this->unit_->Cancel(first.Left(), KESTROVA_ERROR(0x980191, "Closed by the test."));
  ASSERT_TRUE(this->log_.WaitForCount(4));
  ASSERT_TRUE(Testing::SettlePool());
  EXPECT_EQ(this->log_.Outcomes(),
            (std::map<std::string, std::vector<std::string>>{{"read", {"Canceled."}},
                                                             {"watch", {"Canceled."}},
                                                             {"write", {"Canceled."}},
                                                             {"late", {"Canceled."}}}));
  // Every descriptor left the kernel's set.
  EXPECT_EQ(this->spy_.ChangesOf(first.Left()), (std::vector<unsigned>{0x0100, 0x0501, 0x0005}));
  EXPECT_EQ(this->spy_.ChangesOf(second.Left()), (std::vector<unsigned>{0x0200, 0x0002}));
  // A restarted unit takes operations again.
  this->unit_->Start();
  ASSERT_TRUE(Testing::WriteByte(first.Right()));
  auto read = MakeFake(this->log_, "again", false, WantedFlag::Read);
  read->attempt = [fd = first.Left()] {
    return Testing::ReadSome(fd);
  };
  this->unit_->Add(first.Left(), read);
  ASSERT_TRUE(this->log_.WaitForCount(5));
  EXPECT_EQ(this->log_.Outcomes()["again"], (std::vector<std::string>{"ok"}));
}

TYPED_TEST(MultiplexerUnitTest, AnAttemptThrowingAnotherExceptionFailsOnlyThatOperation) {
  SocketPair broken;
  SocketPair healthy;
  ASSERT_TRUE(Testing::WriteByte(broken.Right()));
  auto failing = MakeFake(this->log_, "failing", false, WantedFlag::Read);
  failing->attempt = []() -> bool {
    throw std::bad_alloc();
  };
  this->unit_->Add(broken.Left(), failing);
  this->unit_->Start();
  ASSERT_TRUE(this->log_.WaitForCount(1));
  const std::vector<std::string> outcome = this->log_.Outcomes()["failing"];
  ASSERT_EQ(outcome.size(), 1U);
  EXPECT_NE(outcome[0], "ok");
  // The unit thread lives on and serves the next operation.
  ASSERT_TRUE(Testing::WriteByte(healthy.Right()));
  auto read = MakeFake(this->log_, "read", false, WantedFlag::Read);
  read->attempt = [fd = healthy.Left()] {
    return Testing::ReadSome(fd);
  };
  this->unit_->Add(healthy.Left(), read);
  ASSERT_TRUE(this->log_.WaitForCount(2));
  EXPECT_EQ(this->log_.Outcomes()["read"], (std::vector<std::string>{"ok"}));
}

TEST(MultiplexerUnitEpollTest, AsksForAHalfCloseOnlyWhenReadingOrWatching) {
  struct Row {
    const char* name;
    uint8_t interest;
    uint32_t want;
  };

  const Row rows[] = {
      {"read", 1, EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP},
      {"write", 2, EPOLLOUT | EPOLLERR | EPOLLHUP},
      {"both", 3, EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDHUP},
      {"watch", 4, EPOLLERR | EPOLLHUP | EPOLLRDHUP},
      {"write and watch", 6, EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDHUP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MultiplexerUnitEpoll::EventsForInterest(row.interest), row.want);
  }
}

TEST(MultiplexerUnitEpollTest, WaitsWholeMillisecondsCappedAtWhatEpollHolds) {
  struct Row {
    const char* name;
    int64_t nanoseconds;
    int want;
  };

  const Row rows[] = {
      {"below a millisecond", 999'999, 0},
      {"100 ms", 100'000'000, 100},
      {"the largest int of milliseconds", int64_t{std::numeric_limits<int>::max()} * 1'000'000,
       std::numeric_limits<int>::max()},
      {"one millisecond more", (int64_t{std::numeric_limits<int>::max()} + 1) * 1'000'000,
       std::numeric_limits<int>::max()},
      {"the largest duration", std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int>::max()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MultiplexerUnitEpoll::EpollTimeout(row.nanoseconds), row.want);
  }
}

// The epoll set is not inherited by a program the process starts.
TEST(MultiplexerUnitEpollTest, TheEpollSetIsClosedOnExec) {
  const std::vector<int> before = EpollSets();
  const std::unique_ptr<MultiplexerUnit> unit = MultiplexerUnitEpoll::Create();
  int made = -1;
  for (const int descriptor : EpollSets()) {
    if (std::find(before.begin(), before.end(), descriptor) == before.end()) {
      made = descriptor;
    }
  }
  ASSERT_GE(made, 0);
  const int flags = ::fcntl(made, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
}

// The epoll unit keeps a descriptor in its set between operations. The set is read from the
// kernel (/proc/self/fdinfo of the unit's epoll descriptor), not from the unit.
class EpollRegistrationTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kRead = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
  static constexpr uint32_t kWrite = EPOLLOUT | EPOLLERR | EPOLLHUP;

  EpollRegistrationTest() {
    SetInterruptTimeout(10'000'000);
    const std::vector<int> before = EpollSets();
    unit_ = MultiplexerUnitEpoll::Create();
    for (const int descriptor : EpollSets()) {
      if (std::find(before.begin(), before.end(), descriptor) == before.end()) {
        epoll_fd_ = descriptor;
      }
    }
    unit_->Start();
  }

  ~EpollRegistrationTest() override {
    unit_->Stop();
    EXPECT_TRUE(Testing::SettlePool());
    SetInterruptTimeout(100'000'000);
  }

  // The events the unit's set has armed for `fd`, the one-shot bit left out: nothing when the
  // set does not hold it, 0 when it holds it disarmed.
  std::optional<uint32_t> Armed(int fd) const {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll_fd_));
    std::string line;
    while (std::getline(info, line)) {
      int target = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &target, &events) == 2 && target == fd) {
        return events & ~static_cast<uint32_t>(EPOLLONESHOT);
      }
    }
    return std::nullopt;
  }

  // How many registrations of the unit's set name `fd` (an old socket still held elsewhere
  // and a new one under its number are two).
  int Entries(int fd) const {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll_fd_));
    std::string line;
    int entries = 0;
    while (std::getline(info, line)) {
      int target = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &target, &events) == 2 && target == fd) {
        ++entries;
      }
    }
    return entries;
  }

  // Waits until the unit's set no longer holds `fd`; false when it still does at the bound.
  bool WaitUntilNotInSet(int fd) const {
    const Clock::time_point give_up = Clock::now() + Testing::kEventTimeout;
    while (Armed(fd).has_value() && Clock::now() < give_up) {
      std::this_thread::yield();
    }
    return !Armed(fd).has_value();
  }

  // Waits until the unit has finished `count` more passes (a pass ends at least every 10 ms).
  void WaitPasses(uint64_t count) const {
    const uint64_t until = unit_->GetPassCountForTest() + count;
    while (unit_->GetPassCountForTest() < until) {
      std::this_thread::yield();
    }
  }

  // A read of `fd` that counts its attempts: done with any byte, a failure at the end of the
  // stream or on an error, "would block" otherwise.
  std::shared_ptr<Testing::FakeOperation> CountedRead(const std::string& name, int fd,
                                                      std::atomic<int>& attempts,
                                                      int64_t deadline = Testing::kNoDeadline) {
    auto read = MakeFake(log_, name, false, WantedFlag::Read, deadline);
    read->attempt = [fd, &attempts] {
      ++attempts;
      char buffer[256];
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got > 0) {
        return true;
      }
      if (got < 0 && errno == EAGAIN) {
        return false;
      }
      if (got == 0) {
        KESTROVA_THROW(0x9801A0, "End of stream.");
      }
      KESTROVA_THROW(0x9800D8, "Receive failed: %1%.", errno);
    };
    return read;
  }

  Testing::StartedThreadPool pool_{1};
  CompletionLog log_;
  std::unique_ptr<MultiplexerUnit> unit_;
  int epoll_fd_ = -1;
};

TEST_F(EpollRegistrationTest, ADescriptorStaysRegisteredBetweenOperationsAndIsReArmed) {
  ASSERT_GE(epoll_fd_, 0);
  SocketPair pair;
  std::atomic<int> attempts{0};
  unit_->Add(pair.Left(), CountedRead("first", pair.Left(), attempts));
  EXPECT_EQ(Armed(pair.Left()), kRead);
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  ASSERT_TRUE(log_.WaitForCount(1));
  // The completion leaves after the pass's release: the descriptor is still in the set,
  // disarmed by the report, and the next read arms it again.
  EXPECT_EQ(Armed(pair.Left()), 0U);
  unit_->Add(pair.Left(), CountedRead("second", pair.Left(), attempts));
  EXPECT_EQ(Armed(pair.Left()), kRead);
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  ASSERT_TRUE(log_.WaitForCount(2));
  EXPECT_EQ(Armed(pair.Left()), 0U);

  // A read and a blocked write: the read's report disarms both, and the write, still
  // waiting, is armed again after the read's release.
  FillSendBuffer(pair.Left());
  auto write = MakeFake(log_, "write", true, WantedFlag::Write);
  std::atomic<int> write_attempts{0};
  write->attempt = [&write_attempts] {
    return ++write_attempts > 1;
  };
  unit_->Add(pair.Left(), write);
  unit_->Add(pair.Left(), CountedRead("third", pair.Left(), attempts));
  EXPECT_EQ(Armed(pair.Left()), kRead | kWrite);
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  ASSERT_TRUE(log_.WaitForCount(3));
  EXPECT_EQ(Armed(pair.Left()), kWrite);
  // Room in the buffer again: the write is woken.
  while (Testing::ReadSome(pair.Right())) {
  }
  ASSERT_TRUE(log_.WaitForCount(4));
  EXPECT_EQ(write_attempts.load(), 2);
  EXPECT_EQ(attempts.load(), 3);

  // An armed registration whose operation is cancelled leaves the set.
  unit_->Add(pair.Left(), CountedRead("cancelled", pair.Left(), attempts));
  unit_->Cancel(pair.Left(), KESTROVA_ERROR(0x980191, "Closed by the test."));
  ASSERT_TRUE(log_.WaitForCount(5));
  EXPECT_EQ(Armed(pair.Left()), std::nullopt);

  // The stop empties the set: an armed registration and a disarmed one alike.
  SocketPair other;
  unit_->Add(other.Left(), CountedRead("other", other.Left(), attempts));
  ASSERT_TRUE(Testing::WriteByte(other.Right()));
  ASSERT_TRUE(log_.WaitForCount(6));
  unit_->Add(pair.Left(), CountedRead("stopped", pair.Left(), attempts));
  ASSERT_EQ(Armed(other.Left()), 0U);
  unit_->Stop();
  EXPECT_EQ(Armed(pair.Left()), std::nullopt);
  EXPECT_EQ(Armed(other.Left()), std::nullopt);
  ASSERT_TRUE(log_.WaitForCount(7));
  EXPECT_EQ(log_.Outcomes()["cancelled"], (std::vector<std::string>{"Closed by the test."}));
  EXPECT_EQ(log_.Outcomes()["stopped"], (std::vector<std::string>{"Canceled."}));
}

// A read whose descriptor owner is known (every read of a TCP or TLS socket) leaves its
// registration armed for the next read of that owner: a request-and-answer stream then waits
// for each request without a system call to re-arm.
TEST_F(EpollRegistrationTest, AnOwnedReadStaysArmedUntilAReportWakesNothing) {
  ASSERT_GE(epoll_fd_, 0);
  SocketPair pair;
  const uint64_t owner = MakeDescriptorOwner();
  std::atomic<int> attempts{0};
  const auto owned_read = [&](const std::string& name) {
    auto read = CountedRead(name, pair.Left(), attempts);
    read->SetDescriptorOwner(owner);
    return read;
  };
  for (int round = 1; round <= 2; ++round) {
    unit_->Add(pair.Left(), owned_read("read"));
    EXPECT_EQ(Armed(pair.Left()), kRead);
    ASSERT_TRUE(Testing::WriteByte(pair.Right()));
    ASSERT_TRUE(log_.WaitForCount(static_cast<std::size_t>(round)));
    EXPECT_EQ(Armed(pair.Left()), kRead) << "round " << round;
  }

  // Bytes with no read waiting: reported once, to nothing, and the registration ends there
  // (kept, its readiness would report at every wait). The next read finds them.
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  ASSERT_TRUE(WaitUntilNotInSet(pair.Left())) << "the unit keeps waking for nothing";
  EXPECT_EQ(attempts.load(), 2);
  unit_->Add(pair.Left(), owned_read("late"));
  ASSERT_TRUE(log_.WaitForCount(3));
  EXPECT_EQ(log_.Outcomes()["late"], (std::vector<std::string>{"ok"}));

  // A write that waits is one-shot, owned or not: a writable socket would report at every
  // wait. The read kept armed before it gives way, and the next read arms again.
  unit_->Add(pair.Left(), owned_read("before the write"));
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  ASSERT_TRUE(log_.WaitForCount(4));
  ASSERT_EQ(Armed(pair.Left()), kRead);
  FillSendBuffer(pair.Left());
  auto write = MakeFake(log_, "write", true, WantedFlag::Write);
  write->SetDescriptorOwner(owner);
  write->attempt = [] {
    return true;
  };
  unit_->Add(pair.Left(), write);
  EXPECT_EQ(Armed(pair.Left()), kWrite);
  while (Testing::ReadSome(pair.Right())) {
  }
  ASSERT_TRUE(log_.WaitForCount(5));
  EXPECT_EQ(Armed(pair.Left()), 0U);

  // A cancel keeps a read armed; what arrives then ends it as above.
  unit_->Add(pair.Left(), owned_read("cancelled"));
  unit_->Cancel(pair.Left(), KESTROVA_ERROR(0x980191, "Closed by the test."));
  ASSERT_TRUE(log_.WaitForCount(6));
  EXPECT_EQ(Armed(pair.Left()), kRead);
  ASSERT_TRUE(Testing::WriteByte(pair.Right()));
  ASSERT_TRUE(WaitUntilNotInSet(pair.Left()));
  // As a socket does before it closes its descriptor.
  unit_->Forget(pair.Left());
}

// The number of a closed socket comes back for the next one. Its new owner is armed afresh,
// whether or not the old one was taken out of the set, and an old socket that another holder
// keeps open leaves the set when its owner forgets it before the close.
TEST_F(EpollRegistrationTest, AKeptRegistrationIsArmedAfreshForTheNextOwnerOfItsNumber) {
  struct Row {
    const char* name;
    bool forgotten;
    bool kept_open;
  };

  const Row rows[] = {
      {"forgotten, closed", true, false},
      {"closed without being forgotten", false, false},
      {"forgotten, kept open elsewhere", true, true},
  };
  std::size_t completions = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int old_pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, old_pair), 0);
    const int number = old_pair[0];
    std::atomic<int> old_attempts{0};
    auto old_read = CountedRead("old", number, old_attempts);
    old_read->SetDescriptorOwner(MakeDescriptorOwner());
    unit_->Add(number, old_read);
    ASSERT_TRUE(Testing::WriteByte(old_pair[1]));
    ASSERT_TRUE(log_.WaitForCount(++completions));
    ASSERT_EQ(Armed(number), kRead);
    const int holder = row.kept_open ? ::dup(number) : -1;
    if (row.forgotten) {
      unit_->Forget(number);
    }
    ::close(number);
    SocketPair fresh;
    ASSERT_EQ(fresh.Left(), number) << "the number is not reused: the row proves nothing";

    std::atomic<int> attempts{0};
    const std::string name = std::string("fresh ") + row.name;
    auto read = CountedRead(name, number, attempts);
    read->SetDescriptorOwner(MakeDescriptorOwner());
    unit_->Add(number, read);
    EXPECT_EQ(Entries(number), 1) << "the old socket is still in the set";
    EXPECT_EQ(Armed(number), kRead);
    ASSERT_TRUE(Testing::WriteByte(fresh.Right()));
    ASSERT_TRUE(log_.WaitForCount(++completions));
    EXPECT_EQ(log_.Outcomes()[name], (std::vector<std::string>{"ok"}));
    unit_->Forget(number);
    if (holder >= 0) {
      ::close(holder);
    }
    ::close(old_pair[1]);
  }
}

// Two connected loopback TCP sockets, non-blocking, closed at destruction.
struct LoopbackTcp {
  LoopbackTcp() {
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listening < 0 ||
        ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listening, 1) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listening);
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 &&
        ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      server = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    ::close(listening);
  }

  LoopbackTcp(const LoopbackTcp&) = delete;
  LoopbackTcp& operator=(const LoopbackTcp&) = delete;

  ~LoopbackTcp() {
    for (const int fd : {client, server}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  int client = -1;
  int server = -1;
};

TEST_F(EpollRegistrationTest, APeerThatClosesResetsOrHalfClosesWakesTheRegisteredReadOnce) {
  struct Row {
    const char* name;
    std::function<void(int&)> end;
    const char* outcome;
  };

  const Row rows[] = {
      {"closed", [](int& fd) { ::close(std::exchange(fd, -1)); }, "End of stream."},
      {"reset",
       [](int& fd) {
         const linger abort{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
         ::close(std::exchange(fd, -1));
       },
       "Receive failed: 104."},
      {"half-closed", [](int& fd) { ::shutdown(fd, SHUT_WR); }, "End of stream."},
  };
  std::size_t completions = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackTcp tcp;
    ASSERT_GE(tcp.server, 0);
    // One finished read first, so that the next one waits in a kept registration.
    std::atomic<int> attempts{0};
    unit_->Add(tcp.server, CountedRead("before", tcp.server, attempts));
    ASSERT_TRUE(Testing::WriteByte(tcp.client));
    ASSERT_TRUE(log_.WaitForCount(++completions));
    const std::string name = std::string("ended ") + row.name;
    unit_->Add(tcp.server, CountedRead(name, tcp.server, attempts));
    row.end(tcp.client);
    ASSERT_TRUE(log_.WaitForCount(++completions));
    EXPECT_EQ(log_.Outcomes()[name], (std::vector<std::string>{row.outcome}));
    EXPECT_EQ(attempts.load(), 2);
    // The ended connection stays quiet in the set: its lasting readiness wakes nothing until
    // an operation asks again, and then that operation at once.
    WaitPasses(3);
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_EQ(Armed(tcp.server), 0U);
    const std::string again = std::string("again ") + row.name;
    unit_->Add(tcp.server, CountedRead(again, tcp.server, attempts));
    ASSERT_TRUE(log_.WaitForCount(++completions));
    EXPECT_EQ(attempts.load(), 3);
    // A reset is reported once; the read after it sees the end of the stream.
    EXPECT_EQ(log_.Outcomes()[again].size(), 1U);
  }
}

TEST_F(EpollRegistrationTest, ACancelOrATimeOutRacingAnEventEndsTheReadOnceAndLosesNoWakeUp) {
  struct Row {
    const char* name;
    bool cancel;
    const char* failure;
  };

  SocketPair pair;
  const Row rows[] = {
      {"cancel", true, "Closed by the test."},
      {"time-out", false, nullptr},
  };
  const std::string timeout = "Socket " + std::to_string(pair.Left()) + " timeout.";
  constexpr int kRounds = 100;
  std::size_t completions = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string expected_failure = row.failure != nullptr ? row.failure : timeout;
    std::atomic<int> attempts{0};
    for (int round = 0; round < kRounds; ++round) {
      const int64_t deadline = row.cancel
                                   ? Testing::kNoDeadline
                                   : (Clock::now() + std::chrono::microseconds(200 * (round % 10)))
                                         .time_since_epoch()
                                         .count();
      unit_->Add(pair.Left(), CountedRead(row.name, pair.Left(), attempts, deadline));
      std::thread writer([&pair] { EXPECT_TRUE(Testing::WriteByte(pair.Right())); });
      if (row.cancel) {
        unit_->Cancel(pair.Left(), KESTROVA_ERROR(0x980191, "Closed by the test."));
      }
      writer.join();
      ASSERT_TRUE(log_.WaitForCount(++completions));
      // Whatever won, the byte is taken away before the next round.
      while (Testing::ReadSome(pair.Left())) {
      }
    }
    ASSERT_TRUE(Testing::SettlePool());
    EXPECT_EQ(log_.Count(), completions) << "one completion per read";
    const std::vector<std::string> outcomes = log_.Outcomes()[row.name];
    EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(kRounds));
    for (const std::string& outcome : outcomes) {
      EXPECT_TRUE(outcome == "ok" || outcome == expected_failure) << outcome;
    }
    // Whatever state the races left the registration in, the next read is woken.
    const std::string after = std::string("after ") + row.name;
    unit_->Add(pair.Left(), CountedRead(after, pair.Left(), attempts));
    ASSERT_TRUE(Testing::WriteByte(pair.Right()));
    ASSERT_TRUE(log_.WaitForCount(++completions));
    EXPECT_EQ(log_.Outcomes()[after], (std::vector<std::string>{"ok"}));
  }
}

TEST_F(EpollRegistrationTest, AnOldRegistrationNeverWakesTheSocketThatReusesItsNumber) {
  struct Row {
    const char* name;
    // Another holder keeps the old socket open after its close (a child process would).
    bool kept_open;
    // The old socket is closed while its read is still registered, and cancelled after.
    bool closed_while_armed;
  };

  const Row rows[] = {
      {"closed", false, false},
      {"closed, kept open elsewhere", true, false},
      {"closed with its registration armed, kept open elsewhere", true, true},
  };
  std::size_t completions = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int old_pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, old_pair), 0);
    const int number = old_pair[0];
    std::atomic<int> old_attempts{0};
    unit_->Add(number, CountedRead("old", number, old_attempts));
    if (!row.closed_while_armed) {
      ASSERT_TRUE(Testing::WriteByte(old_pair[1]));
      ASSERT_TRUE(log_.WaitForCount(++completions));
    }
    const int holder = row.kept_open ? ::dup(number) : -1;
    ::close(number);
    SocketPair fresh;
    ASSERT_EQ(fresh.Left(), number) << "the number is not reused: the row proves nothing";
    if (row.closed_while_armed) {
      // The cancel meets the new socket under the number; the kernel's set does not hold it.
      unit_->Cancel(number, KESTROVA_ERROR(0x980191, "Closed by the test."));
      ASSERT_TRUE(log_.WaitForCount(++completions));
    }
    std::atomic<int> attempts{0};
    const std::string name = std::string("fresh ") + row.name;
    unit_->Add(number, CountedRead(name, number, attempts));
    if (row.kept_open) {
      // The old socket becomes readable: whatever its registration reports is not the new
      // socket's.
      ASSERT_TRUE(Testing::WriteByte(old_pair[1]));
    }
    WaitPasses(3);
    EXPECT_EQ(attempts.load(), 0);
    ASSERT_TRUE(Testing::WriteByte(fresh.Right()));
    ASSERT_TRUE(log_.WaitForCount(++completions));
    EXPECT_EQ(log_.Outcomes()[name], (std::vector<std::string>{"ok"}));
    EXPECT_EQ(attempts.load(), 1);
    if (holder >= 0) {
      ::close(holder);
    }
    ::close(old_pair[1]);
  }
}

class MultiplexerUnitSelectTest : public MultiplexerUnitTest<SelectUnit> {};

TEST_F(MultiplexerUnitSelectTest, ReportsReadyDescriptorsInAscendingOrder) {
  SocketPair pairs[3];
  std::vector<int> order;  // Touched by the unit thread only, until the completions.
  // Added from the highest descriptor down, so that only the unit's ordering explains the
  // order of attempts.
  for (int i = 2; i >= 0; --i) {
    ASSERT_TRUE(Testing::WriteByte(pairs[i].Right()));
    auto read = MakeFake(log_, "read " + std::to_string(i), false, WantedFlag::Read);
    read->attempt = [&order, fd = pairs[i].Left()] {
      order.push_back(fd);
      return Testing::ReadSome(fd);
    };
    unit_->Add(pairs[i].Left(), read);
  }
  unit_->Start();
  ASSERT_TRUE(log_.WaitForCount(3));
  EXPECT_EQ(order, (std::vector<int>{pairs[0].Left(), pairs[1].Left(), pairs[2].Left()}));
}

TEST_F(MultiplexerUnitSelectTest, AnAddDuringTheWaitJoinsTheFollowingPass) {
  unit_->Start();
  const std::thread::id test_thread = std::this_thread::get_id();
  // An add lands during the wait nearly always; try until one did.
  for (int round = 0; round < 1000; ++round) {
    SocketPair pair;
    ASSERT_TRUE(Testing::WriteByte(pair.Right()));
    std::atomic<uint64_t> attempted_in{0};
    auto read = MakeFake(log_, "read", false, WantedFlag::Read);
    read->attempt = [this, &attempted_in, fd = pair.Left()] {
      attempted_in = unit_->GetPassCountForTest();
      return Testing::ReadSome(fd);
    };
    unit_->Add(pair.Left(), read);
    ASSERT_TRUE(log_.WaitForCount(static_cast<std::size_t>(round) + 1));
    for (const InterestSpy::Call& call : spy_.Calls()) {
      if (call.descriptor == pair.Left() && call.change == 0x0100 && call.thread != test_thread) {
        // Registered by the unit thread after the picking of the pass that had finished
        // `call.passes` passes before it; the read, though ready, waits for the next one.
        EXPECT_GT(attempted_in.load(), call.passes);
        return;
      }
    }
  }
  FAIL() << "no add was ever deferred";
}

}  // namespace
}  // namespace Kestrova::Network
