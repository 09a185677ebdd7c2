// The listing root of a prefix, and the listing command over the fake plug-in's scripted batches.
#include "gateway/file_info_list.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dirent_batch_helper.h"

namespace Kestrova {
namespace {

using FesRequests::GetFileInfoList;
using FesRequests::GetFileInfoListCommand;
using Testing::Batch;
using Testing::EndMarker;
using Testing::Failure;
using Testing::FakeFesfs;
using Testing::OpenedAs;
using Testing::Record;
using Testing::Statted;
using Testing::UserNamed;

// Each row runs the prefix through MakeListingRoot alone, with no plug-in involved. The rows fix
// two things at once: the name produced for an accepted prefix, and the error code for a refused
// one.
TEST(ListingRootTest, PlacesThePrefixUnderTheHeadAndDropsOneFinalSlash) {
  struct Row {
    const char* name;
    const char* user;
    // A std::string rather than a C string, so that a row can carry a NUL: std::string("..\0", 3)
    // keeps three bytes, while a const char* would end after two and repeat the plain '..' row.
    std::string prefix;
    // Matters only for an empty prefix under a head without '#': "owner" then gives "/owner/data"
    // instead of "/owner". The rows with "x", with "team#1" and with no head at all pass true and
    // get no "data" added.
    bool data_default;
    std::string want;
    // The code of the Error thrown, or 0 when MakeListingRoot returns.
    uint32_t code;
  };

  const Row rows[] = {
      {"an empty prefix under a plain head lists data", "owner", "", true, "/owner/data", 0},
      {"without the default the head itself", "owner", "", false, "/owner", 0},
      {"a prefix", "owner", "x", true, "/owner/x", 0},
      {"a prefix ending in '::' equals the one without", "owner", "x::", true, "/owner/x", 0},
      {"a deeper prefix", "owner", "x::y", true, "/owner/x/y", 0},
      {"a '#' head gets no default", "team#1", "", true, "/team#1", 0},
      {"no prefixes: the namespace root is the empty name", "Front End Server", "", true, "", 0},
      {"no prefixes, a prefix", "Front End Server", "q", true, "/q", 0},
      {"'..' is refused", "owner", "..", true, "", 0x98005C},
      {"'..' inside is refused", "owner", "a::..::b", true, "", 0x98005C},
      {"a NUL is refused", "owner", std::string("..\0", 3), true, "", 0x98005C},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto user = UserNamed(row.user);
    // Both start at the values a row expects when nothing is assigned: a return leaves code at 0,
    // and a throw leaves root empty, which is why the refused rows want "".
    uint32_t code = 0;
    std::string root;
    try {
      root = FesRequests::MakeListingRoot(*user, row.prefix, row.data_default);
    } catch (const Error& error) {
      code = error.GetCode();
    }
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(root, row.want);
  }
}

// The rows of one test share fake_, so its call record and any unused replies carry over from row
// to row. Checks inside a loop therefore compare with counts taken at the start of the row.
class FileInfoListCommandTest : public Testing::CommandFixture {
 protected:
  // Adds one element per recorded call of the slot, in call order, even if the call's path is
  // empty. The size of the result thus also counts calls of slots where only the number matters,
  // such as Closedir.
  std::vector<std::string> PathsOf(FakeFesfs::Slot slot) {
    std::vector<std::string> paths;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      if (call.slot == slot) {
        paths.push_back(call.path);
      }
    }
    return paths;
  }
};

TEST_F(FileInfoListCommandTest, StatsFilesRecordsDirectoriesAndLeavesOutTheRest) {
  fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(2));
  fake_.Script(FakeFesfs::Slot::Readdir,
               Batch(Record("b", 1) + Record("a", 1) + Record("c", 2) + Record("pipe", 3) +
                     Record("gone", 1) + Record("..", 2) + EndMarker()));
  // Stat replies are handed out in call order, which follows the batch and not the sorted result:
  // "b" gets 20, "a" gets 10, and "gone" gets the missing entry. "c", "pipe" and ".." cause no
  // stat, so no reply may be queued for them.
  fake_.Script(FakeFesfs::Slot::Stat, Statted(20, 2, 4096));
  fake_.Script(FakeFesfs::Slot::Stat, Statted(10, 1, 512));
  fake_.Script(FakeFesfs::Slot::Stat, Failure(FESFS_STATUS_NO_ENTRY));
  // A '#' head: an empty prefix lists the head's own directory.
  auto command = std::make_shared<GetFileInfoListCommand>(UserNamed("team#1"));
  EXPECT_EQ(Run(*command), 0U);
  // The command was given no prefix; running it replaces the field with the listing root.
  EXPECT_EQ(command->prefix, "/team#1");
  // The first number of Statted comes back times 1000, so 20 becomes 20000. The directory "c" is
  // kept with zeros, as it is never statted.
  const std::map<std::string, GetFileInfoList::Info> want = {
      {"a", {10000, 1, 512}}, {"b", {20000, 2, 4096}}, {"c", {0, 0, 0}}};
  EXPECT_EQ(command->files, want);
  EXPECT_EQ(PathsOf(FakeFesfs::Slot::Opendir), std::vector<std::string>{"/team#1"});
  EXPECT_EQ(PathsOf(FakeFesfs::Slot::Stat),
            (std::vector<std::string>{"/team#1/b", "/team#1/a", "/team#1/gone"}));
  EXPECT_TRUE(LoggedStarting("Peer: 127.0.0.1. Certificate: 0x", LoggingLib::kEvent));
  // The directory counts as well: a, b and c make three.
  EXPECT_TRUE(Logged("Found 3 files.", LoggingLib::kEvent));
  // A file that vanished between the readdir and its stat is dropped silently, without failing the
  // listing or logging.
  EXPECT_EQ(Testing::CountLinesWith("stat error: "), 0U);
  command.reset();
  Drain();
  // The reader let go: its directory is closed.
  EXPECT_EQ(PathsOf(FakeFesfs::Slot::Closedir).size(), 1U);
}

TEST_F(FileInfoListCommandTest, AMissingRootIsEmptyAndOtherFailuresAreTheAnswer) {
  struct Row {
    const char* name;
    std::string prefix;
    // The replies for the three slots, queued in the order the command will ask for them.
    std::vector<FakeFesfs::Reply> opendirs;
    std::vector<FakeFesfs::Reply> readdirs;
    std::vector<FakeFesfs::Reply> stats;
    uint32_t code;
    // The command's own last line, and its severity.
    const char* logged;
    // Not looked at when logged is null.
    uint8_t severity;
  };

  const Row rows[] = {
      {"a missing root",
       "missing",
       {Failure(FESFS_STATUS_NO_ENTRY)},
       {},
       {},
       0,
       "Found 0 files.",
       LoggingLib::kEvent},
      {"an unreadable root",
       "locked",
       {Failure(0x33)},
       {},
       {},
       0x980071,
       "Can't read dir: {E:980071: ",
       LoggingLib::kMajor},
      {"a hostile record",
       "hostile",
       {OpenedAs(1)},
       {Batch(Record("../x", 1) + EndMarker())},
       {},
       0x980071,
       "Can't read dir: {E:980071: ",
       LoggingLib::kMajor},
      {"'..' never reaches the plug-in", "..", {}, {}, {}, 0x98005C, nullptr, 0},
      // A plug-in out of descriptors: EMFILE, the whole listing fails rather than show the
      // file as empty.
      {"a file's stat fails: its code, no entry made up for it",
       "emfile",
       {OpenedAs(1)},
       {Batch(Record("d", 2) + Record("f", 1) + Record("g", 1) + EndMarker())},
       {Statted(1, 1, 1), Failure(EMFILE)},
       0x980071,
       "Can't read dir: {E:980071: ",
       LoggingLib::kMajor},
      {"a file's stat is not supported: its code",
       "unsupported",
       {OpenedAs(1)},
       {Batch(Record("f", 1) + EndMarker())},
       {Failure(FESFS_STATUS_NOT_SUPPORTED)},
       0x988072,
       "Can't read dir: {E:988072: ",
       LoggingLib::kMajor},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A reply left unused would answer the next row's call, so a row may script only what its
    // listing consumes. In the "emfile" row "d" takes no stat, "f" takes the success and "g" the
    // failure.
    for (const FakeFesfs::Reply& reply : row.opendirs) {
      fake_.Script(FakeFesfs::Slot::Opendir, reply);
    }
    for (const FakeFesfs::Reply& reply : row.readdirs) {
      fake_.Script(FakeFesfs::Slot::Readdir, reply);
    }
    for (const FakeFesfs::Reply& reply : row.stats) {
      fake_.Script(FakeFesfs::Slot::Stat, reply);
    }
    // Taken before the run, so that the refused prefix can be shown to have made no plug-in call
    // at all.
    const std::size_t calls = fake_.Calls().size();
    auto command = std::make_shared<GetFileInfoListCommand>(UserNamed("owner"));
    command->prefix = row.prefix;
    EXPECT_EQ(Run(*command), row.code);
    // The failing file is not recorded as (0, 0, 0); what was kept before is never sent, as
    // only a success carries a body.
    EXPECT_FALSE(command->files.contains("g"));
    // Rows with scripted stats are left out here, because files read before the failing one, such
    // as "f" before "g", may still be in the map.
    if (row.stats.empty()) {
      EXPECT_TRUE(command->files.empty());
    }
    // The field is rewritten to the full root once the prefix is accepted, even if the listing
    // then fails: "locked" becomes "/owner/locked". A refused prefix stays as it was given.
    EXPECT_EQ(command->prefix, row.code == 0x98005C ? ".." : "/owner/" + row.prefix);
    if (row.logged != nullptr) {
      EXPECT_TRUE(LoggedStarting(row.logged, row.severity));
      if (!row.stats.empty()) {
        // EMFILE is 24 on Linux, hence 0x18 in the logged text. At least one line is asked for,
        // not exactly one, since lines of earlier rows may count too.
        EXPECT_GE(Testing::CountLinesWith(row.code == 0x980071 ? "fesfs error: 0x18"
                                                               : "Operation not supported"),
                  1U);
      }
    } else {
      EXPECT_EQ(fake_.Calls().size(), calls);
    }
  }
}

// The first reading stops at "d" with only "a" statted. The test then resumes the listing by hand,
// once with room and once without, and checks what is read again.
TEST_F(FileInfoListCommandTest, AWaitForRoomClosesTheDirectoryAndTheListingResumesAfterItsNames) {
  struct Row {
    const char* name;
    // The value handed to the resume callback; false makes the command finish with 0x980009.
    bool counted;
    uint32_t code;
  };

  const Row rows[] = {
      {"room given", true, 0},
      {"the connection ended during the wait", false, 0x980009},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t opened_before = PathsOf(FakeFesfs::Slot::Opendir).size();
    const std::size_t closed_before = PathsOf(FakeFesfs::Slot::Closedir).size();
    const std::size_t stats_before = PathsOf(FakeFesfs::Slot::Stat).size();
    fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(2));
    fake_.Script(FakeFesfs::Slot::Readdir, Batch(Record("a", 1) + Record("d", 2) + Record("b", 1) +
                                                 Record("c", 2) + EndMarker()));
    fake_.Script(FakeFesfs::Slot::Stat, Statted(1, 1, 10));
    // Without room the directory is not reopened, so replies queued for a second reading would be
    // left over.
    if (row.counted) {
      // The second reading lists in another order, as a plug-in may, and finds a new file.
      fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(3));
      fake_.Script(FakeFesfs::Slot::Readdir,
                   Batch(Record("c", 2) + Record("b", 1) + Record("d", 2) + Record("a", 1) +
                         Record("e", 1) + EndMarker()));
      // These go to "b" and then "e", the order of the second batch: "c" and "d" are directories
      // and "a" is already kept.
      fake_.Script(FakeFesfs::Slot::Stat, Statted(2, 1, 20));
      fake_.Script(FakeFesfs::Slot::Stat, Statted(3, 1, 30));
    }
    auto command = std::make_shared<GetFileInfoListCommand>(UserNamed("owner"));
    command->prefix = "p";
    // The budget makes the second entry (d) wait.
    std::mutex mutex;
    std::vector<uint64_t> asks;
    BasicRequest::RoomResume resume;
    // The callback captures this iteration's locals by reference, so the command must have
    // finished before they go out of scope. The ask is recorded first, so a size of 2 means the
    // current ask is the second: "a" is granted, "d" waits, and later asks are granted.
    command->AttachBudget([&](const BasicRequest* /*request*/, uint64_t bytes, uint64_t /*held*/,
                              BasicRequest::RoomResume&& wait) {
      const std::lock_guard<std::mutex> lock(mutex);
      asks.push_back(bytes);
      if (asks.size() == 2) {
        resume = std::move(wait);
        return BasicRequest::AnswerRoom::kWait;
      }
      return BasicRequest::AnswerRoom::kHeld;
    });
    Testing::CountDown finished(1);
    // A value no row expects, so a completion that never stored its code cannot pass for success.
    uint32_t code = 0xFFFFFFFF;
    command->TakeHandler()([&](const Error& error) {
      code = error.GetCode();
      finished.Arrive();
    });

    // While it waits, the listing holds no directory open.
    for (int round = 0; round < 100; ++round) {
      // Counted before the look, so that a closedir coming between the two is not waited for.
      const std::size_t seen = fake_.Calls().size();
      if (PathsOf(FakeFesfs::Slot::Closedir).size() > closed_before) {
        break;
      }
      // The result is ignored because a timeout only leads to another look; if no closedir ever
      // comes, the check after the loop reports it.
      fake_.WaitForCalls(seen + 1);
    }
    EXPECT_EQ(PathsOf(FakeFesfs::Slot::Closedir).size(), closed_before + 1);
    // Only "a" was statted, although the batch already held "b" after the waiting "d".
    EXPECT_EQ(PathsOf(FakeFesfs::Slot::Stat).size(), stats_before + 1);
    BasicRequest::RoomResume given;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ASSERT_TRUE(resume);
      // Moved out under the mutex the callback stored it with. That mutex must be free again
      // before the listing resumes, as its next ask locks it.
      given = std::move(resume);
    }
    GetExecutionPool()->Post([given = std::move(given), counted = row.counted] { given(counted); });
    ASSERT_TRUE(finished.Wait());
    EXPECT_EQ(code, row.code);
    Drain();

    const std::vector<std::string> opened = PathsOf(FakeFesfs::Slot::Opendir);
    std::vector<std::string> stats = PathsOf(FakeFesfs::Slot::Stat);
    // Drops the stats of earlier rows, leaving those of this listing.
    stats.erase(stats.begin(), stats.begin() + static_cast<std::ptrdiff_t>(stats_before));
    if (row.counted) {
      // Every name once: those kept before the wait are passed over, the others read.
      const std::map<std::string, GetFileInfoList::Info> want = {{"a", {1000, 1, 10}},
                                                                 {"b", {2000, 1, 20}},
                                                                 {"c", {0, 0, 0}},
                                                                 {"d", {0, 0, 0}},
                                                                 {"e", {3000, 1, 30}}};
      EXPECT_EQ(command->files, want);
      // "a" comes from the first reading and is not statted again in the second.
      EXPECT_EQ(stats, (std::vector<std::string>{"/owner/p/a", "/owner/p/b", "/owner/p/e"}));
      EXPECT_EQ(opened.size(), opened_before + 2);
      // Once reopened, the listing asks for a stretch of entries: c, b and e took one ask.
      const std::lock_guard<std::mutex> lock(mutex);
      // The first two asks were for "a" and "d".
      EXPECT_EQ(asks.size(), 3U);
    } else {
      EXPECT_EQ(stats, std::vector<std::string>{"/owner/p/a"});
      EXPECT_EQ(opened.size(), opened_before + 1);
    }
    command.reset();
    Drain();
    // Compared over all rows so far, as every opendir in this test succeeds and needs its own
    // closedir: two of each after the first row, three after the second.
    EXPECT_EQ(PathsOf(FakeFesfs::Slot::Closedir).size(), PathsOf(FakeFesfs::Slot::Opendir).size());
  }
}

}  // namespace
}  // namespace Kestrova
