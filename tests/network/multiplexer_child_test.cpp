// Behaviour that changes process-wide state (signal masks, pending signals, the open-files
// limit) runs in a forked child. The parent starts no thread in these tests: a child forked
// from a threaded parent cannot start threads of its own under ThreadSanitizer.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/child_process_helper.h"
#include "common/thread_pool_helper.h"
#include "network/multiplexer.h"
#include "network/operation_helper.h"

namespace Kestrova::Network {
namespace {

std::shared_ptr<Xml::Section> SelectOptions() {
  auto section = std::make_shared<Xml::Section>("FrontEndServer", nullptr);
  auto options = std::make_shared<Xml::Section>("NetworkOptions", section);
  section->AddChild(options);
  auto count = std::make_shared<Xml::Section>("ThreadCount", options);
  count->AppendText("1");
  options->AddChild(count);
  auto timeout = std::make_shared<Xml::Section>("InterruptTimeout", options);
  options->AddChild(timeout);
  auto milliseconds = std::make_shared<Xml::Section>("Milliseconds", timeout);
  milliseconds->AppendText("10");
  timeout->AddChild(milliseconds);
  options->AddChild(std::make_shared<Xml::Section>("UseSelect", options));
  return section;
}

TEST(MultiplexerChildTest, SelectRefusesADescriptorBeyondItsSets) {
  rlimit allowed{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &allowed), 0);
  if (allowed.rlim_max < 1600) {
    GTEST_SKIP() << "the descriptor limit (hard " << allowed.rlim_max
                 << ") does not reach descriptor 1500, beyond select()'s sets";
  }
  const std::string failure = Testing::RunInChild([]() -> std::string {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return "getrlimit failed";
    }
    limit.rlim_cur = 1600;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return "setrlimit failed";
    }
    Testing::SocketPair pair;
    constexpr int kHigh = 1500;
    if (dup2(pair.Left(), kHigh) != kHigh) {
      return "dup2 failed";
    }
    Testing::StartedThreadPool pool(1);
    Testing::CompletionLog log;
    Multiplexer multiplexer;
    multiplexer.LoadConfiguration(*SelectOptions());
    multiplexer.Start();
    multiplexer.Add(kHigh, Testing::MakeFake(log, "read", false, WantedFlag::Read));
    const bool arrived = log.WaitForCount(1);
    multiplexer.Stop();
    Testing::SettlePool();
    close(kHigh);
    if (!arrived) {
      return "no completion";
    }
    const auto outcomes = log.Outcomes();
    const std::string got = outcomes.contains("read") ? outcomes.at("read").at(0) : "";
    return got == "Descriptor 1500 is out of range of select()." ? "" : "completed with: " + got;
  });
  EXPECT_EQ(failure, "");
}

TEST(MultiplexerChildTest, ASelectUnitLeavesReloadSignalsToTheMainThread) {
  const std::string failure = Testing::RunInChild([]() -> std::string {
    // As the server does before it makes any thread.
    sigset_t all;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, nullptr) != 0) {
      return "pthread_sigmask failed";
    }
    Testing::StartedThreadPool pool(1);
    Multiplexer multiplexer;
    multiplexer.LoadConfiguration(*SelectOptions());
    multiplexer.Start();
    // A registered operation keeps the unit waiting in pselect.
    Testing::SocketPair pair;
    Testing::CompletionLog log;
    multiplexer.Add(pair.Left(), Testing::MakeFake(log, "read", false, WantedFlag::Read));
    // Once the unit has looped, it spends nearly all its time in pselect.
    MultiplexerUnit& unit = multiplexer.GetUnitForTest(0);
    while (unit.GetPassCountForTest() < 2) {
      std::this_thread::yield();
    }
    kill(getpid(), SIGHUP);
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    const timespec limit{std::chrono::seconds(Testing::kEventTimeout).count(), 0};
    const int received = sigtimedwait(&hangup, nullptr, &limit);
    multiplexer.Stop();
    Testing::SettlePool();
    return received == SIGHUP ? "" : "SIGHUP did not reach the main thread";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace Kestrova::Network
