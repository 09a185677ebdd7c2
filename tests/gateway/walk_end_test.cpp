// How the directory walks (the listing and the quota) end before their last entry: when their
// connection is gone, when the plug-in's gate refuses their next call, and, for the listing,
// when the connection's byte budget refuses its answer. None answers a success made of the
// entries it could not read.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dirent_batch_helper.h"
#include "gateway/file_info_list.h"
#include "gateway/quota.h"

namespace Kestrova {
namespace {

using Testing::Batch;
using Testing::EndMarker;
using Testing::FakeFesfs;
using Testing::OpenedAs;
using Testing::Record;
using Testing::Statted;
using Testing::UserNamed;

class WalkEndTest : public Testing::CommandFixture {
 protected:
  std::size_t StatCount() {
    std::size_t count = 0;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      count += call.slot == FakeFesfs::Slot::Stat ? 1 : 0;
    }
    return count;
  }
};

// A listing or a quota of the folder "p", as a request.
std::shared_ptr<BasicRequest> MakeWalk(bool quota) {
  if (quota) {
    auto command = std::make_shared<FesRequests::GetQuotaCommand>(UserNamed("owner", "@100"));
    command->prefix = "p";
    return command;
  }
  auto command = std::make_shared<FesRequests::GetFileInfoListCommand>(UserNamed("owner"));
  command->prefix = "p";
  return command;
}

TEST_F(WalkEndTest, AWalkCutShortAnswersItsCauseNotAPartialSuccess) {
  enum class Cut : uint8_t {
    kConnectionClosed,
    kGateClosedMidWalk,
    kBudgetRefused
  };

  struct Row {
    const char* name;
    bool quota;
    Cut cut;
    uint32_t code;
    // The stats the walk may make before it ends.
    std::size_t stats;
  };

  const Row rows[] = {
      {"a listing whose connection is gone", false, Cut::kConnectionClosed, 0x980009, 0},
      {"a quota whose connection is gone", true, Cut::kConnectionClosed, 0x980009, 0},
      {"a listing whose next stat the gate refuses", false, Cut::kGateClosedMidWalk, 0x980009, 1},
      {"a quota whose next stat the gate refuses", true, Cut::kGateClosedMidWalk, 0x980009, 1},
      {"a listing whose answer the budget refuses", false, Cut::kBudgetRefused, 0x98003F, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::SyslogCapture::Get().Reset();
    GetFesfsCallGate().Open();
    const std::size_t calls_before = fake_.Calls().size();
    const std::size_t stats_before = StatCount();
    fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(1));
    fake_.Script(FakeFesfs::Slot::Readdir,
                 Batch(Record("f1", 1) + Record("f2", 1) + Record("f3", 1) + EndMarker()));
    if (row.cut == Cut::kGateClosedMidWalk) {
      FakeFesfs::Reply held = Statted(1, 1, 10);
      held.mode = FakeFesfs::Mode::Held;
      fake_.Script(FakeFesfs::Slot::Stat, held);
    }
    const std::shared_ptr<BasicRequest> walk = MakeWalk(row.quota);
    if (row.cut == Cut::kConnectionClosed) {
      walk->AttachCancelFlag(std::make_shared<const std::atomic<bool>>(true));
    }
    if (row.cut == Cut::kBudgetRefused) {
      walk->AttachBudget([](const BasicRequest*, uint64_t, uint64_t, BasicRequest::RoomResume&&) {
        return BasicRequest::AnswerRoom::kRefused;
      });
    }

    Testing::CountDown finished(1);
    uint32_t code = 0xFFFFFFFF;
    walk->TakeHandler()([&](const Error& error) {
      code = error.GetCode();
      finished.Arrive();
    });
    if (row.cut == Cut::kGateClosedMidWalk) {
      // The first stat is in the plug-in when the gate closes: the next one is refused.
      // opendir, readdir, the held stat.
      ASSERT_TRUE(fake_.WaitForCalls(calls_before + 3));
      ASSERT_EQ(fake_.HeldCount(), 1U);
      GetFesfsCallGate().Close();
      EXPECT_EQ(fake_.ReleaseHeld(), 1U);
    }
    ASSERT_TRUE(finished.Wait());
    EXPECT_EQ(code, row.code);
    const std::size_t stats = StatCount() - stats_before;
    EXPECT_EQ(stats, row.stats);
    EXPECT_EQ(Testing::CountLinesWith("stat error: "), 0U);
  }
}

}  // namespace
}  // namespace Kestrova
