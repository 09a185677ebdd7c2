// The extended open/create: its flag text and open mode, and the command end to end against the
// real front_end_server with the stand-in plug-in and a spawned stand-in metadata server. Every
// row checks the answer and what both stand-ins were asked, in order.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/file_server_process_helper.h"
#include "gateway/journal_slice_helper.h"
#include "gateway/lock_file.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using ::testing::ElementsAre;
using Testing::ExpectLogged;
using Testing::FileServerProcess;
using ::testing::IsEmpty;
using Testing::JournalSlice;
using Testing::LinesWith;

using Lines = std::vector<std::string>;

// The stand-in's first lock id; each grant takes the next one.
constexpr uint64_t kFirstLock = 0x1122334400000001;

std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

FileServerProcess::Options WithPlugin(const std::string& plugin_params) {
  FileServerProcess::Options options;
  options.plugin_params = plugin_params;
  return options;
}

// The rows pin down how the mode is built. Each one holds 0x100, plus 0x01 when the type is 0 or
// REPLACE_LOCKS is set and 0x82 otherwise. CREATE adds 0x10, TRUNCATE 0x20 and NEW_FILE 0x40. So
// flags 0x05 with type 2 give 0x100 + 0x82 + 0x10 + 0x40 = 0x1D2, while 0x0D with the same type
// falls back to 0x01 and gives 0x151.
TEST(ExtendedOpenFlagsTest, TheFlagTextNamesTheFourFlagsInOrderAndTheModeFollowsTheTable) {
  struct Row {
    // Flags and type are kept as unsigned, and narrowed only for the calls, because an unsigned
    // char would go into the trace message as a character instead of a number.
    unsigned flags;
    unsigned lock_type;
    const char* text;
    uint32_t mode;
  };

  const Row rows[] = {
      {0x00, 0, "no flags", 0x101},
      {0x00, 1, "no flags", 0x182},
      {0x00, 2, "no flags", 0x182},
      {0x01, 0, "CREATE", 0x111},
      {0x01, 1, "CREATE", 0x192},
      {0x05, 0, "CREATE | NEW_FILE", 0x151},
      {0x05, 2, "CREATE | NEW_FILE", 0x1D2},
      {0x02, 2, "TRUNCATE", 0x1A2},
      {0x08, 2, "REPLACE_LOCKS", 0x101},
      {0x09, 1, "CREATE | REPLACE_LOCKS", 0x111},
      {0x0D, 2, "CREATE | NEW_FILE | REPLACE_LOCKS", 0x151},
      {0x0A, 2, "TRUNCATE | REPLACE_LOCKS", 0x121},
      {0x0B, 2, "CREATE | TRUNCATE | REPLACE_LOCKS", 0x131},
      {0x0F, 2, "CREATE | TRUNCATE | NEW_FILE | REPLACE_LOCKS", 0x171},
      // Bits above 0x08 are neither named nor used.
      {0xF0, 0, "no flags", 0x101},
      {0xF1, 2, "CREATE", 0x192},
      {0x80, 1, "no flags", 0x182},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "flags 0x" << std::hex << row.flags << " type " << row.lock_type);
    EXPECT_EQ(FesRequests::MakeOpenFlagsText(static_cast<unsigned char>(row.flags)), row.text);
    EXPECT_EQ(FesRequests::MakeOpenMode(static_cast<unsigned char>(row.flags),
                                        static_cast<unsigned char>(row.lock_type)),
              row.mode);
  }
}

// Opens `path` as `request` says; the answer, or a failed expectation and nothing.
std::optional<TestClient::Answer<TestClient::ExtendedOpenAnswer>> Open(
    TestClient::Client& client, const TestClient::ExtendedOpenRequest& request) {
  auto answer = TestClient::ExtendedOpen(client, request);
  // A refusal by the server is still an answer and carries its code; only a request that got no
  // answer fails here. ASSERT_TRUE cannot be used in a function that returns a value, so callers
  // assert on the result before they read it.
  EXPECT_TRUE(answer) << client.LastError();
  return answer;
}

// One server and one client serve all the blocks below, and the expected lock ids run on from one
// block to the next. Adding, removing or moving a block that is granted a lock shifts the ids
// expected after it.
TEST(ExtendedOpenCreateTest, TheFlagsAndTheLockTypeMakeTheRequestTheOpenAndTheAnswer) {
  FileServerProcess server;
  server.UseMdsStandin("<Conflicts/>");
  ASSERT_TRUE(server.Start());
  auto client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  JournalSlice journals(server);
  // The id the next new grant must carry. It advances once for each new lock, including one that
  // is handed back straight away, and stays put when a request brings a kept lock.
  uint64_t next_lock = kFirstLock;

  struct Row {
    const char* name;
    const char* path;
    // The file's contents before, or nullptr for a missing file.
    const char* contents;
    uint8_t flags;
    uint8_t type;
    // A lock the client holds already (taken with CREATE at the same type), else a new one.
    bool kept;
    // What the metadata server is sent, which is not the client's flag byte. In these rows 0x1 is
    // set even without CREATE, REPLACE_LOCKS adds 0x8, and TRUNCATE, NEW_FILE and the high bits
    // are not passed on: 0x0B becomes 0x9 and 0xF0 becomes 0x1.
    const char* mds_flags;
    const char* open_flags;
    // The size after the open, so it is 0 wherever TRUNCATE is set, whatever the contents were.
    uint64_t size;
  };

  const Row rows[] = {
      {"no flags, shared", "e1", "12345", 0x00, 0, false, "0x1", "0x101", 5},
      {"no flags, normal", "e2", "12345", 0x00, 1, false, "0x1", "0x182", 5},
      {"no flags, exclusive, kept", "e3", "12345", 0x00, 2, true, "0x1", "0x182", 5},
      {"REPLACE_LOCKS, exclusive", "e4", "12345", 0x08, 2, false, "0x9", "0x101", 5},
      {"CREATE, normal, a new file", "e5", nullptr, 0x01, 1, false, "0x1", "0x192", 0},
      {"CREATE | NEW_FILE, shared, a new file", "e6", nullptr, 0x05, 0, false, "0x1", "0x151", 0},
      {"TRUNCATE, exclusive", "e7", "12345", 0x02, 2, false, "0x1", "0x1a2", 0},
      {"TRUNCATE, exclusive, kept", "e8", "12345", 0x02, 2, true, "0x1", "0x1a2", 0},
      {"CREATE | TRUNCATE | REPLACE_LOCKS", "e9", "12", 0x0B, 2, false, "0x9", "0x131", 0},
      {"bits above 0x08 change nothing", "e10", "123", 0xF0, 0, false, "0x1", "0x101", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = std::string("owner2/") + row.path;
    const std::string mds_name = std::string("owner2::") + row.path;
    if (row.contents != nullptr) {
      server.WriteFile(file, row.contents);
      server.SetModificationTime(file, 1'700'000'000);
    }
    // Zero in the request asks for a new lock; any other value names the lock the client already
    // holds.
    uint64_t lock = 0;
    if (row.kept) {
      // CREATE without NEW_FILE or TRUNCATE opens the existing file and leaves its contents alone,
      // so the row's own request still starts from the bytes written above.
      const auto taken = Open(*client, {row.path, "", 0x01, 0, row.type});
      ASSERT_TRUE(taken && taken->code == 0);
      lock = taken->value->lock;
      EXPECT_EQ(lock, next_lock++);
    }
    // Marking after the preparing open keeps that open out of the slices, so the lists below hold
    // just the row's request and the GetFileInfo that follows it.
    journals.Mark();
    // A kept lock comes back under its own id, and the counter moves only on the other branch.
    const uint64_t expected_lock = row.kept ? lock : next_lock++;
    const auto answer = Open(*client, {row.path, "", row.flags, lock, row.type});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->code, 0U);
    EXPECT_EQ(answer->value->lock, expected_lock);
    EXPECT_EQ(answer->value->size, row.size);
    // An independent reading of the same file to compare the answer with. It also accounts for the
    // "stat" line that ends the plug-in list below; the open itself takes its numbers from "fstat"
    // on the new handle.
    const auto info = TestClient::GetFileInfo(*client, row.path, "");
    ASSERT_TRUE(info && info->code == 0);
    EXPECT_EQ(answer->value->time_ms, info->value->time_ms);
    EXPECT_EQ(answer->value->size, info->value->size);
    EXPECT_EQ(answer->value->second_size, info->value->second_size);
    EXPECT_THAT(journals.Mds(),
                ElementsAre("ExtendedOpenCreate name='" + mds_name + "' flags=" + row.mds_flags +
                            " type=" + std::to_string(row.type) + " lock=" + Hex(lock) +
                            " -> 0x0 lock=" + Hex(expected_lock)));
    // The open shows up for kept rows too: holding a lock does not spare the request a fresh open
    // with its own mode.
    EXPECT_THAT(journals.Fesfs(),
                ElementsAre("open /" + file + " flags=" + row.open_flags + " 0x00000000",
                            "fstat 0x00000000", "stat /" + file + " 0x00000000"));
  }
  // The log shows the whole flag byte in upper-case hex next to the names, so 0xF0 is printed in
  // full although none of its bits has a name.
  ExpectLogged(server, "Flags: 0x0 (no flags). Lock type: 0x0.", 1);
  ExpectLogged(server, "Flags: 0xB (CREATE | TRUNCATE | REPLACE_LOCKS). Lock type: 0x2.", 1);
  ExpectLogged(server, "Flags: 0xF0 (no flags). Lock type: 0x0.", 1);
  ExpectLogged(server, "Open file '/owner2/e3' with lock 0x", 3);

  {
    SCOPED_TRACE("refused before anything is sent or opened");
    // The six requests below are refused before any grant, so next_lock must not move here.
    journals.Mark();

    struct Refusal {
      uint8_t flags;
      uint8_t type;
      uint32_t code;
    };

    // The first three rows ask for TRUNCATE with a type other than 2; the last three give a type
    // above 2. Several of them also carry CREATE, which is why the file's absence is checked at
    // the end.
    for (const Refusal& refusal :
         {Refusal{0x02, 0, 0x98005C}, Refusal{0x02, 1, 0x98005C}, Refusal{0x03, 1, 0x98005C},
          Refusal{0x00, 3, 0x980000}, Refusal{0x01, 3, 0x980000}, Refusal{0x05, 0xFF, 0x980000}}) {
      // The braces turn each uint8_t into an int, which streams as a number and not as a
      // character.
      SCOPED_TRACE(testing::Message()
                   << "flags " << int{refusal.flags} << " type " << int{refusal.type});
      const auto answer = Open(*client, {"r1", "", refusal.flags, 0, refusal.type});
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->code, refusal.code);
    }
    EXPECT_THAT(journals.Mds(), IsEmpty());
    EXPECT_THAT(journals.Fesfs(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/r1"));
    ExpectLogged(server, "Truncation requires exclusive lock.", 3);
    ExpectLogged(server, "Error while locking file:", 3);
  }
  {
    // The directories are made on demand, and the retry runs under the lock already granted: the
    // metadata server sees a single request although the plug-in sees two opens.
    SCOPED_TRACE("CREATE into missing directories");
    journals.Mark();
    const uint64_t lock = next_lock++;
    const auto answer = Open(*client, {"x1/x2/f", "", 0x01, 0, 1});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 0U);
    EXPECT_THAT(journals.Mds(),
                ElementsAre("ExtendedOpenCreate name='owner2::x1::x2::f' flags=0x1 type=1 "
                            "lock=0x0 -> 0x0 lock=" +
                            Hex(lock)));
    // The first open fails, then mkdir is tried on the deepest directory, climbs to the parent
    // when that fails too, and comes back down. The second open repeats the same mode, 0x192.
    EXPECT_THAT(
        journals.Fesfs(),
        ElementsAre("open /owner2/x1/x2/f flags=0x192 0x02850002", "mkdir /owner2/x1/x2 0x02850002",
                    "mkdir /owner2/x1 0x00000000", "mkdir /owner2/x1/x2 0x00000000",
                    "open /owner2/x1/x2/f flags=0x192 0x00000000", "fstat 0x00000000"));
    EXPECT_TRUE(std::filesystem::is_regular_file(server.Root() / "owner2/x1/x2/f"));
  }
  {
    // The new lock goes back and leaves no entry: a request under it asks the metadata server,
    // which no longer knows it.
    SCOPED_TRACE("CREATE | NEW_FILE on an existing file with a new lock");
    server.WriteFile("owner2/n1", "n");
    journals.Mark();
    // The id is used up although the lock is handed back, so the counter still advances.
    const uint64_t lock = next_lock++;
    // The metadata server is asked first and gets flags=0x1, without NEW_FILE, so it grants the
    // lock. The existing file is noticed only by the plug-in's open, and by then there is a lock
    // to return.
    const auto answer = Open(*client, {"n1", "", 0x05, 0, 2});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 0x98041AU);
    EXPECT_EQ(TestClient::DeleteFile(*client, "n1", "", lock), 0x9800A1U);
    EXPECT_THAT(journals.Mds(),
                ElementsAre("ExtendedOpenCreate name='owner2::n1' flags=0x1 type=2 lock=0x0 -> "
                            "0x0 lock=" +
                                Hex(lock),
                            "UnlockFile name='owner2::n1' lock=" + Hex(lock) + " -> 0x0",
                            "GetLockInfo name='owner2::n1' lock=" + Hex(lock) + " -> 0x9800a1"));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("open /owner2/n1 flags=0x1d2 0x02850011"));
    EXPECT_TRUE(std::filesystem::exists(server.Root() / "owner2/n1"));
  }
  {
    // A kept lock is the client's: no unlock, and its entry and handle stay, so a request under
    // it runs on that handle without asking the metadata server.
    SCOPED_TRACE("CREATE | NEW_FILE on an existing file with a kept lock");
    const auto taken = Open(*client, {"n2", "", 0x01, 0, 2});
    ASSERT_TRUE(taken && taken->code == 0);
    const uint64_t lock = taken->value->lock;
    EXPECT_EQ(lock, next_lock++);
    journals.Mark();
    const auto answer = Open(*client, {"n2", "", 0x05, lock, 2});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 0x98041AU);
    // Deleting under the lock is the probe: it succeeds without a GetLockInfo in the journal,
    // whereas the same probe in the block above is refused.
    EXPECT_EQ(TestClient::DeleteFile(*client, "n2", "", lock), 0U);
    EXPECT_THAT(journals.Mds(),
                ElementsAre("ExtendedOpenCreate name='owner2::n2' flags=0x1 type=2 lock=" +
                            Hex(lock) + " -> 0x0 lock=" + Hex(lock)));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("open /owner2/n2 flags=0x1d2 0x02850011",
                                              "unlink /owner2/n2 0x00000000"));
  }
  {
    SCOPED_TRACE("a read-only certificate may create and truncate");
    auto reader = server.Connect("client_reader");
    ASSERT_TRUE(reader);
    const auto answer = Open(*reader, {"ro", "", 0x03, 0, 2});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 0U);
    // This grant is not compared with an id, but it uses one up, so the count stays right for a
    // block added after it.
    ++next_lock;
  }
  EXPECT_EQ(server.Stop(), 0);
}

// The plug-in fails the first fstat.
TEST(ExtendedOpenCreateTest, AFailureAfterTheGrantGivesANewLockBackAndLeavesNoHandle) {
  // The status given here comes back in the plug-in journal in lower case, as "fstat 0x0286000d".
  FileServerProcess server(WithPlugin("fail=fstat:0x0286000D:1"));
  server.UseMdsStandin("");
  ASSERT_TRUE(server.Start());
  auto client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  JournalSlice journals(server);
  server.WriteFile("owner2/s1", "s");

  // The grant and the open both succeed and only the fstat on the new handle fails, so the lock
  // and the handle both have to be undone before the test ends.
  const auto answer = Open(*client, {"s1", "", 0x00, 0, 1});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, 0x980071U);
  // The handle is closed by the removal of the lock's entry.
  const std::filesystem::path journal = server.Root().parent_path() / "journal.log";
  // Waits for the close line to reach the journal, since the answer alone does not show that the
  // handle is closed. The exact list below would fail if it were read too early.
  EXPECT_NE(Testing::WaitForFileLine(journal.string(), "op=close"), "");
  EXPECT_THAT(journals.Fesfs(true), ElementsAre("open /owner2/s1 flags=0x182 0x00000000",
                                                "fstat 0x0286000d", "close 0x00000000"));
  // Not known any more: the metadata server is asked, and it refuses.
  EXPECT_EQ(TestClient::DeleteFile(*client, "s1", "", kFirstLock), 0x9800A1U);
  // The last line comes from the DeleteFile above, not from the failed open.
  EXPECT_THAT(
      journals.Mds(),
      ElementsAre("ExtendedOpenCreate name='owner2::s1' flags=0x1 type=1 lock=0x0 -> 0x0 "
                  "lock=" +
                      Hex(kFirstLock),
                  "UnlockFile name='owner2::s1' lock=" + Hex(kFirstLock) + " -> 0x0",
                  "GetLockInfo name='owner2::s1' lock=" + Hex(kFirstLock) + " -> 0x9800a1"));
  ExpectLogged(server, "fstat error:", 1);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace Kestrova
