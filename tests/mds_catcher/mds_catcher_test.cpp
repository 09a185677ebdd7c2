// The catcher in this process: its configuration, the codes it counts as answers, and
// requests while no target is known.
#include "mds_catcher/mds_catcher.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"
#include "mds_catcher/mds_requests.h"
#include "ssl/certificates_manager_helper.h"

namespace Kestrova {
namespace {

using Testing::ProgramSection;

// Takes complete Item elements. An empty string still yields a list element with nothing in it,
// which is a different input from leaving the list out; the rows below use both.
std::string Servers(const std::string& items) {
  return "<MetadataServers>" + items + "</MetadataServers>";
}

TEST(MdsCatcherConfigurationTest, ReadsTheServersInOrderAndRequiresThePeriodOnlyWithThem) {
  struct Row {
    const char* name;
    int allow_empty;
    std::string inner;
    uint32_t code;  // 0: read
    // Looked for as a substring of the error text, and only in rows whose code is not 0.
    std::string named;
    std::vector<std::string> servers;
    // In nanoseconds: 1 s and 20 ms add up to 1'000'000'000 + 20'000'000 = 1'020'000'000.
    int64_t period;
  };

  const std::string one = Servers("<Item>127.0.0.1:4000</Item>");
  // A failed load is checked for what it leaves behind too. When the period is missing, the one
  // server is still expected in the list; when the list is empty, the period stays 0 although 1 s
  // stands beside it.
  const Row rows[] = {
      {"items in order, other children skipped, the period summed",
       0,
       Servers("<Item>127.0.0.1:4000</Item><Other>x</Other><Item>127.0.0.2:4001</Item>") +
           "<MdsCatchingPeriod><Seconds>1</Seconds><Milliseconds>20</Milliseconds>"
           "</MdsCatchingPeriod>",
       0,
       "",
       {"127.0.0.1:4000", "127.0.0.2:4001"},
       1'020'000'000},
      {"a period of 0",
       0,
       one + "<MdsCatchingPeriod><Seconds>0</Seconds></MdsCatchingPeriod>",
       0,
       "",
       {"127.0.0.1:4000"},
       0},
      {"servers without the period", 0, one, 0x98001B, "MdsCatchingPeriod", {"127.0.0.1:4000"}, 0},
      {"no list", 0, "", 0x98001E, "No one Metadata server loaded from Configuration.", {}, 0},
      {"an empty list, a period beside it",
       0,
       Servers("") + "<MdsCatchingPeriod><Seconds>1</Seconds></MdsCatchingPeriod>",
       0x98001E,
       "No one Metadata server",
       {},
       0},
      {"no list where an empty one is allowed", 1, "", 0, "", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new catcher for each row, so no servers or period carry over from the row before.
    MdsCatcher catcher(row.allow_empty);
    const Error error =
        InvokeCatchingError([&] { catcher.LoadConfiguration(*ProgramSection(row.inner)); });
    EXPECT_EQ(error.GetCode(), row.code) << error.ToString();
    if (row.code != 0) {
      EXPECT_NE(error.ToString().find(row.named), std::string::npos) << error.ToString();
    }
    // begin() and end() come from two separate calls, so the getter has to return a reference to
    // one container; two temporary copies would give iterators that do not belong together.
    EXPECT_EQ(std::vector<std::string>(catcher.GetServersForTest().begin(),
                                       catcher.GetServersForTest().end()),
              row.servers);
    EXPECT_EQ(catcher.GetCatchingPeriodForTest(), row.period);
  }
}

TEST(MdsCatcherTest, TellsFileOperationErrorsFromOtherFailures) {
  const uint32_t answers[] = {0x980028, 0x980029, 0x98002C, 0x98002F, 0x980030, 0x9800A0,
                              0x9800A3, 0x9800A5, 0x980410, 0x980411, 0x98041A};
  // Mostly the direct neighbours of the accepted codes, so a range one too wide fails: 0x98040F
  // and 0x980412 enclose 0x980410 and 0x980411, and 0x9800A4 sits between two accepted codes. Code
  // 0 is no failure, and 0x980034 is the catcher's own result when it has no target.
  const uint32_t others[] = {0,        0x980027, 0x98002D, 0x98002E, 0x980031, 0x98009F,
                             0x9800A4, 0x9800A6, 0x98040F, 0x980412, 0x980419, 0x98041B,
                             0x980097, 0x9800DE, 0x9800E0, 0x9800E1, 0x980034};
  for (const uint32_t code : answers) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(IsFileOperationError(KESTROVA_ERROR(code, "x")));
  }
  for (const uint32_t code : others) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(IsFileOperationError(KESTROVA_ERROR(code, "x")));
  }
}

// Requests while no target is known end with 0x980034 on the pool, and send nothing.
TEST(MdsCatcherTest, WithoutATargetRequestsFailAtOnceAndStartNoSearchBeforeTheFirstMain) {
  // With two pool threads the two completions may run at the same time, hence the mutex around the
  // codes. The pool is declared before the catcher and so is destroyed after it.
  Testing::StartedThreadPool pool(2);

  struct Row {
    const char* name;
    int allow_empty;
    std::string inner;
  };

  const Row rows[] = {
      {"an allowed empty list", 1, ""},
      {"a list, never started", 0,
       Servers("<Item>127.0.0.1:4000</Item>") +
           "<MdsCatchingPeriod><Seconds>1</Seconds></MdsCatchingPeriod>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MdsCatcher catcher(row.allow_empty);
    catcher.LoadConfiguration(*ProgramSection(row.inner));
    // The flag also decides whether the catcher is started: the row with a server leaves it
    // unstarted, so its requests meet a catcher that has not begun to look for a main server.
    if (row.allow_empty != 0) {
      catcher.Start();
    }
    // The count has to equal the number of requests below. The completions hold references to the
    // locals of this loop, so the test waits for both of them before going on.
    Testing::CountDown done(2);
    std::vector<uint32_t> codes;
    std::mutex mutex;
    for (int i = 0; i < 2; ++i) {
      catcher.ExecuteRequest(
          std::make_shared<MdsRequests::GetLockInfo>("a::b", 1, [](unsigned char) {}),
          [&](const Error& error) {
            {
              // The code is stored before Arrive is called, so once Wait has returned both codes
              // are in the vector and it is read without the mutex.
              const std::lock_guard<std::mutex> lock(mutex);
              codes.push_back(error.GetCode());
            }
            done.Arrive();
          });
    }
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x980034, 0x980034}));
    // The budget is 0 until a main server has been found: no search was started.
    EXPECT_EQ(catcher.GetSearchBudgetForTest(), 0);
    catcher.Stop();
  }
}

}  // namespace
}  // namespace Kestrova
