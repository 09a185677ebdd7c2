// The half quota, and the quota command's walk over the fake plug-in's scripted batches.
#include "gateway/quota.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connection_manager/walk_slots.h"
#include "dirent_batch_helper.h"
#include "gateway/file_info_list.h"

namespace Kestrova {
namespace {

using FesRequests::GetQuotaCommand;
using Testing::Batch;
using Testing::EndMarker;
using Testing::Failure;
using Testing::FakeFesfs;
using Testing::OpenedAs;
using Testing::Record;
using Testing::Statted;
using Testing::UserNamed;

TEST(HalfQuotaTest, HalvesTheUnsignedPatternThroughADouble) {
  struct Row {
    const char* name;
    int64_t quota;
    uint64_t want;
  };

  const Row rows[] = {
      {"unlimited", -1, 0x8000000000000000ULL},
      {"read-only", 0, 0},
      {"100 MiB", 104857600, 52428800},
      {"3 bytes", 3, 1},
      {"1 byte", 1, 0},
      {"the largest", std::numeric_limits<int64_t>::max(), 0x4000000000000000ULL},
      // Beyond 2^53 the double rounds: 2^53 + 1 halves as 2^52.
      {"2^53 + 1", (int64_t{1} << 53) + 1, uint64_t{1} << 52},
      // -2^62 reads as 3 * 2^62: its half, 1.5 * 2^62, lies at 2^63 and above.
      {"a negative pattern above 2^63", -(int64_t{1} << 62), 0x6000000000000000ULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FesRequests::HalfQuota(row.quota), row.want);
  }
}

using QuotaCommandTest = Testing::CommandFixture;

TEST_F(QuotaCommandTest, CountsEveryEntryAndSumsTheSecondSizesOfTheFiles) {
  struct Row {
    const char* name;
    std::vector<FakeFesfs::Reply> opendirs;
    std::vector<FakeFesfs::Reply> readdirs;
    std::vector<FakeFesfs::Reply> stats;
    uint32_t code;
    uint64_t used;
    uint64_t count;
  };

  const Row rows[] = {
      // f1 counted and summed; gone neither; d and its f2; link; the root.
      {"a tree",
       {OpenedAs(1), OpenedAs(2)},
       {Batch(Record("f1", 1) + Record("gone", 1) + Record("d", 2) + Record("link", 3) +
              EndMarker()),
        Batch(Record("f2", 1) + EndMarker())},
       {Statted(1, 1, 100), Failure(FESFS_STATUS_NO_ENTRY), Statted(1, 1, 7)},
       0,
       107,
       5},
      {"an empty directory", {OpenedAs(1)}, {Batch(EndMarker())}, {}, 0, 0, 1},
      {"a missing root", {Failure(FESFS_STATUS_NO_ENTRY)}, {}, {}, 0, 0, 0},
      {"a subdirectory removed meanwhile is left out",
       {OpenedAs(1), Failure(FESFS_STATUS_NO_ENTRY)},
       {Batch(Record("d", 2) + Record("f1", 1) + EndMarker())},
       {Statted(1, 1, 5)},
       0,
       5,
       3},
      // Each of these leaves part of the tree unread or a size unknown: no sum is answered.
      {"a file's stat fails: its code",
       {OpenedAs(1)},
       {Batch(Record("f1", 1) + Record("bad", 1) + EndMarker())},
       {Statted(1, 1, 100), Failure(FESFS_STATUS_NOT_SUPPORTED)},
       0x988072,
       100,
       1},
      {"a subdirectory cannot be opened: its code",
       {OpenedAs(1), Failure(0x44)},
       {Batch(Record("d", 2) + EndMarker())},
       {},
       0x980071,
       0,
       1},
      {"the root's readdir fails after some entries: its code",
       {OpenedAs(1)},
       {Batch(Record("f1", 1) + Record("f3", 1)), Failure(0x44)},
       {Statted(1, 1, 300), Statted(1, 1, 1)},
       0x980071,
       301,
       2},
      {"the root fails at once: its code", {Failure(0x44)}, {}, {}, 0x980071, 0, 0},
      {"a hostile record of the root at once",
       {OpenedAs(1)},
       {Batch(Record("../other", 2) + EndMarker())},
       {},
       0x980071,
       0,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const FakeFesfs::Reply& reply : row.opendirs) {
      fake_.Script(FakeFesfs::Slot::Opendir, reply);
    }
    for (const FakeFesfs::Reply& reply : row.readdirs) {
      fake_.Script(FakeFesfs::Slot::Readdir, reply);
    }
    for (const FakeFesfs::Reply& reply : row.stats) {
      fake_.Script(FakeFesfs::Slot::Stat, reply);
    }
    auto command = std::make_shared<GetQuotaCommand>(UserNamed("owner", "@100"));
    command->prefix = "p";
    EXPECT_EQ(Run(*command), row.code);
    EXPECT_EQ(command->prefix, "/owner/p");
    EXPECT_EQ(command->quota, 104857600U);
    EXPECT_EQ(command->half_quota, 52428800U);
    EXPECT_EQ(command->used, row.used);
    EXPECT_EQ(command->count, row.count);
    EXPECT_EQ(command->reserved1, 0xFFFFFFFFFFFFFFFEU);
    EXPECT_EQ(command->reserved2, 0xFFFFFFFFFFFFFFFEU);
    Drain();
  }
  std::vector<std::string> stats;
  for (const FakeFesfs::Call& call : fake_.Calls()) {
    if (call.slot == FakeFesfs::Slot::Stat) {
      stats.push_back(call.path);
    }
  }
  EXPECT_EQ(stats, (std::vector<std::string>{"/owner/p/f1", "/owner/p/gone", "/owner/p/d/f2",
                                             "/owner/p/f1", "/owner/p/f1", "/owner/p/bad",
                                             "/owner/p/f1", "/owner/p/f3"}));
  EXPECT_EQ(Testing::CountLinesWith("Command failed: {E:980071: "), 4U);
  EXPECT_EQ(Testing::CountLinesWith("Command failed: {E:988072: "), 1U);
  EXPECT_EQ(Testing::CountLinesWith("Can't recursively read dir: {E:980071: "), 4U);
  EXPECT_EQ(Testing::CountLinesWith("Command succeeded."), 4U);
  EXPECT_EQ(Testing::CountLinesWith("stat error: {E:988072: "), 1U);
}

// Past the connection's walk slots a walk waits holding no reader: it calls the plug-in only
// once the walk before it has let its reader go, and one still waiting when the connection ends
// ends as canceled without a call. The listing and the quota share the connection's slots.
TEST_F(QuotaCommandTest, AWalkPastTheSlotsWaitsWithoutAReaderAndEndsUnreadWithTheConnection) {
  const auto slots = std::make_shared<WalkSlots>(1);

  struct WalkStarted {
    Testing::CountDown finished{1};
    uint32_t code = 0xFFFFFFFF;
  };

  const auto start = [&slots](BasicRequest& request, WalkStarted& started) {
    request.AttachWalkSlots([slots](WalkSlots::Walk&& walk) { slots->Take(std::move(walk)); });
    request.TakeHandler()([&started](const Error& error) {
      started.code = error.GetCode();
      started.finished.Arrive();
    });
  };
  const auto calls_under = [this](const std::string& root) {
    std::size_t calls = 0;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      calls += call.path.starts_with(root) ? 1 : 0;
    }
    return calls;
  };
  // Both opendirs stay open until the test lets them finish.
  for (uint64_t handle : {1, 2}) {
    FakeFesfs::Reply opened = OpenedAs(handle);
    opened.mode = FakeFesfs::Mode::Held;
    fake_.Script(FakeFesfs::Slot::Opendir, opened);
    fake_.Script(FakeFesfs::Slot::Readdir, Batch(EndMarker()));
  }

  auto listing = std::make_shared<FesRequests::GetFileInfoListCommand>(UserNamed("owner"));
  listing->prefix = "l";
  WalkStarted listed;
  start(*listing, listed);
  ASSERT_TRUE(fake_.WaitForCalls(1));
  auto quota = std::make_shared<GetQuotaCommand>(UserNamed("owner", "@100"));
  quota->prefix = "q";
  WalkStarted counted;
  start(*quota, counted);
  auto last = std::make_shared<GetQuotaCommand>(UserNamed("owner", "@100"));
  last->prefix = "r";
  WalkStarted canceled;
  start(*last, canceled);
  Drain();
  EXPECT_EQ(slots->Waiting(), 2U);
  EXPECT_EQ(fake_.Calls().size(), 1U) << "a walk without a slot called the plug-in";

  // The listing ends and its reader goes: the quota takes the slot and opens its root.
  EXPECT_EQ(fake_.ReleaseHeld(), 1U);
  ASSERT_TRUE(listed.finished.Wait());
  EXPECT_EQ(listed.code, 0U);
  for (std::size_t seen = fake_.Calls().size(); calls_under("/owner/q") == 0; ++seen) {
    ASSERT_TRUE(fake_.WaitForCalls(seen + 1));
  }
  EXPECT_EQ(slots->Waiting(), 1U);

  // The connection ends while the last quota waits: it ends unread.
  slots->Close();
  ASSERT_TRUE(canceled.finished.Wait());
  EXPECT_EQ(canceled.code, 0x980009U);
  EXPECT_EQ(fake_.ReleaseHeld(), 1U);
  ASSERT_TRUE(counted.finished.Wait());
  EXPECT_EQ(counted.code, 0U);
  EXPECT_EQ(quota->count, 1U);
  Drain();
  EXPECT_EQ(calls_under("/owner/r"), 0U);
  EXPECT_EQ(slots->Held(), 0U);
}

}  // namespace
}  // namespace Kestrova
