/*
 * Checks the exchange of two files' contents, first on a swap command run in-process against a
 * fake plug-in, then through a real server process driven by a client. Names that denote one file
 * are refused at the start; otherwise each side gets a handle, its own or its lock's, and the
 * plug-in swaps the two. The answer can leave before every open or lock admission has ended, and
 * what the command holds is given back only when it is destroyed. So the tests drop the command,
 * wait for "Destroying." or stop the server before they count closes.
 */
#include "gateway/swap.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/command_fixture_helper.h"
#include "gateway/file_server_process_helper.h"
#include "gateway/mds_lock_helper.h"
#include "test_client/file_server_requests.h"

namespace Kestrova {
namespace {

using Testing::FakeFesfs;
using Testing::OwnerUserData;
using SwapFilesTest = Testing::CommandFixture;

// The locks are not set here, and the tests see them logged as 0x0, so each command made this way
// opens both files itself. The caller's pointer helps to keep the command alive: handles are
// closed only once it is reset and no call is pending.
std::shared_ptr<FesRequests::SwapFilesCommand> MakeSwap(const std::string& path1,
                                                        const std::string& sub1,
                                                        const std::string& path2,
                                                        const std::string& sub2) {
  auto command = std::make_shared<FesRequests::SwapFilesCommand>(OwnerUserData());
  command->path1 = path1;
  command->sub1 = sub1;
  command->path2 = path2;
  command->sub2 = sub2;
  return command;
}

FakeFesfs::Reply Opened(uint64_t handle, int32_t status = 0,
                        FakeFesfs::Mode mode = FakeFesfs::Mode::Inline) {
  FakeFesfs::Reply reply;
  reply.handle = handle;
  reply.status = status;
  reply.mode = mode;
  return reply;
}

TEST_F(SwapFilesTest, OneFileUnderTwoNamesIsRefusedBeforeAnythingIsOpened) {
  struct Row {
    const char* name;
    const char* path1;
    const char* sub1;
    const char* path2;
    const char* sub2;
  };

  // A path and its sub name are joined before they are compared, so x with y equals x/y with an
  // empty sub name, although neither field matches by itself.
  const Row rows[] = {
      {"the same name twice", "a", "", "a", ""},
      {"(x, y) and (x/y, '') name one file", "x", "y", "x/y", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto command = MakeSwap(row.path1, row.sub1, row.path2, row.sub2);
    EXPECT_EQ(Run(*command), 0x98005CU);
  }
  EXPECT_TRUE(LoggedWith("File names must differ.", LoggingLib::kMinor));
  EXPECT_TRUE(LoggedWith("Lock1: 0x0. Lock2: 0x0.", LoggingLib::kEvent));
  Drain();
  // Drain comes first so that a call still on its way would show up here; the refusal must cost no
  // plug-in call at all.
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(SwapFilesTest, WithoutLocksBothFilesAreOpenedSwappedAndClosedAfterTheAnswer) {
  struct Row {
    const char* name;
    int32_t open1;
    int32_t open2;
    int32_t swap;
    uint32_t code;
    const char* major;
  };

  // The rows that fail an open never reach the swap and leave their scripted swap reply unused.
  // They stand last, so no later row that does swap can meet such a leftover.
  const Row rows[] = {
      {"both open, swapped", 0, 0, 0, 0, ""},
      {"the swap refused", 0, 0, 0x02860005, 0x980071, "swap error: {E:980071:"},
      {"the first open fails", FESFS_STATUS_NO_ENTRY, 0, 0, 0x980028,
       "Error while opening files: {E:980028:"},
      {"the second open fails", 0, FESFS_STATUS_NO_ENTRY, 0, 0x980028,
       "Error while opening files: {E:980028:"},
  };
  uint64_t next = 0x100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = fake_.Calls().size();
    // Every open gets a new handle, 0x101 and 0x102 in the first row, 0x103 and 0x104 in the
    // second, so a close can be traced to its row and its file.
    const uint64_t h1 = ++next;
    const uint64_t h2 = ++next;
    fake_.Script(FakeFesfs::Slot::Open, Opened(h1, row.open1));
    fake_.Script(FakeFesfs::Slot::Open, Opened(h2, row.open2));
    FakeFesfs::Reply swap;
    swap.status = row.swap;
    fake_.Script(FakeFesfs::Slot::Swap, swap);

    auto command = MakeSwap("one", "", "two", "");
    EXPECT_EQ(Run(*command), row.code);
    if (*row.major != '\0') {
      EXPECT_TRUE(LoggedWith(row.major, LoggingLib::kMajor));
    }
    Drain();
    std::vector<FakeFesfs::Call> calls = fake_.Calls();
    const bool both = row.open1 == 0 && row.open2 == 0;
    // Both opens are made even when the first one fails, so a failed row still has two calls, and
    // a row that swaps has three. The exact count also proves that no close has happened yet.
    ASSERT_EQ(calls.size(), before + (both ? 3 : 2));
    // Nothing closed while the command lives.
    EXPECT_EQ(calls[before].slot, FakeFesfs::Slot::Open);
    EXPECT_EQ(calls[before].path, OwnerPath("one"));
    EXPECT_EQ(calls[before].flags, 0x103U);
    EXPECT_EQ(calls[before + 1].path, OwnerPath("two"));
    EXPECT_EQ(calls[before + 1].flags, 0x103U);
    if (both) {
      EXPECT_EQ(calls[before + 2].slot, FakeFesfs::Slot::Swap);
      EXPECT_EQ(calls[before + 2].handle, h1);
      EXPECT_EQ(calls[before + 2].handle2, h2);
    }

    // This drops the test's reference, and the closes follow from the command's end. Up to here it
    // was alive although its answer was already given.
    command.reset();
    std::vector<uint64_t> want_closed;
    // The fake's reply carries a handle even when its status is a failure. Such a handle must not
    // be closed, so what is expected follows from the status, not from the handle.
    if (row.open1 == 0) {
      want_closed.push_back(h1);
    }
    if (row.open2 == 0) {
      want_closed.push_back(h2);
    }
    ASSERT_TRUE(fake_.WaitForCalls(calls.size() + want_closed.size()));
    Drain();
    calls = fake_.Calls();
    std::vector<uint64_t> closed;
    for (std::size_t i = before; i < calls.size(); ++i) {
      if (calls[i].slot == FakeFesfs::Slot::Close) {
        closed.push_back(calls[i].handle);
      }
    }
    // The order counts too: the first file's handle is closed before the second's.
    EXPECT_EQ(closed, want_closed);
  }
  // A swap with lock 0 leaves no entry behind.
  EXPECT_EQ(server_->GetLockCountForTest(), 0U);
  EXPECT_EQ(FesRequests::GetCommandGate().GetCallsInPlugin(), 0U);
}

TEST_F(SwapFilesTest, AnOpenThatEndsAfterTheAnswerStillFindsTheCommandAndItsHandleIsClosed) {
  // The first open fails at once; the second is still in the plug-in when the answer goes.
  fake_.Script(FakeFesfs::Slot::Open, Opened(0x51, FESFS_STATUS_NO_ENTRY));
  fake_.Script(FakeFesfs::Slot::Open, Opened(0x52, 0, FakeFesfs::Mode::Held));
  auto command = MakeSwap("one", "", "two", "");
  EXPECT_EQ(Run(*command), 0x980028U);
  command.reset();
  Drain();
  // Drain cannot finish a held call, so the second open is still pending after the test has let go
  // of the command.
  ASSERT_EQ(fake_.HeldCount(), 1U);
  // The late open holds the command: it has not gone yet.
  EXPECT_EQ(FesRequests::GetCommandGate().GetCallsInPlugin(), 1U);
  EXPECT_EQ(fake_.ReleaseHeld(), 1U);
  // The three calls are the two opens and one close. The close can come only after the release,
  // because the handle 0x52 is not known to the command before that.
  ASSERT_TRUE(fake_.WaitForCalls(3));
  Drain();
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x52});
  EXPECT_TRUE(LoggedWith("Destroying.", LoggingLib::kDebug));
  EXPECT_EQ(FesRequests::GetCommandGate().GetCallsInPlugin(), 0U);
}

// ----- End to end: the real server over the stand-in plug-in ------------------------------------

std::string ReadFile(const std::filesystem::path& path) {
  // A file that can't be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SwapFilesRequestTest, WithoutLocksTheContentsAreExchangedAndOneFileUnderTwoNamesRefused) {
  // The last number is how many swaps pass before the refusal: with 1, the "swapped" row succeeds
  // and the next swap is refused.
  Testing::FileServerProcess server({"fail=swap:0x02860005:1:1", ""});
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/one", "first");
  server.WriteFile("owner2/two", "second file");
  server.WriteFile("owner2/x/y", "nested");
  std::unique_ptr<TestClient::Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  struct Row {
    const char* name;
    TestClient::LockedName first;
    TestClient::LockedName second;
    uint32_t code;
    const char* one;
    const char* two;
  };

  // The rows share the files, so each starts from what the one before left. After "swapped" the
  // contents stay exchanged, because neither the refused swap nor the missing file may change
  // them.
  const Row rows[] = {
      {"the same name twice", {"one", "", 0}, {"one", "", 0}, 0x98005C, "first", "second file"},
      {"two pairs that name one file",
       {"x", "y", 0},
       {"x/y", "", 0},
       0x98005C,
       "first",
       "second file"},
      {"swapped", {"one", "", 0}, {"two", "", 0}, 0, "second file", "first"},
      {"the plug-in refuses the second swap",
       {"one", "", 0},
       {"two", "", 0},
       0x980071,
       "second file",
       "first"},
      {"a missing second file", {"one", "", 0}, {"none", "", 0}, 0x980028, "second file", "first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<uint32_t> code = TestClient::SwapFiles(*client, row.first, row.second);
    ASSERT_TRUE(code) << client->LastError();
    EXPECT_EQ(*code, row.code);
    EXPECT_EQ(ReadFile(server.Root() / "owner2/one"), row.one);
    EXPECT_EQ(ReadFile(server.Root() / "owner2/two"), row.two);
  }
  EXPECT_TRUE(server.WaitForText("File names must differ.", 2));
  EXPECT_TRUE(server.WaitForText("Lock1: 0x0. Lock2: 0x0.", 5));
  EXPECT_TRUE(server.WaitForText("swap error: {E:980071:"));
  // The server is stopped before the journal is read, so that the closes made after the last
  // answer are in it.
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();

  // Nothing opened for the refused names; every handle opened was closed.
  std::vector<std::string> opened;
  for (const std::string& line : server.JournalLines("open")) {
    EXPECT_NE(line.find(" flags=0x103 "), std::string::npos) << line;
    EXPECT_EQ(line.find("/owner2/x"), std::string::npos) << line;
    if (line.find(" status=0x00000000") != std::string::npos) {
      // The value lies between " handle=", which is 8 characters long, and " handle2=", the field
      // behind it.
      opened.push_back(line.substr(line.find(" handle=") + 8,
                                   line.find(" handle2=") - line.find(" handle=") - 8));
    }
  }
  // Two opens for the swap that worked, two for the one refused and one for "one" in the last row
  // make five; the open of "none" failed and has no handle to close.
  EXPECT_EQ(opened.size(), 5U);
  std::vector<std::string> closed;
  for (const std::string& line : server.JournalLines("close")) {
    closed.push_back(
        line.substr(line.find(" handle=") + 8, line.find(" handle2=") - line.find(" handle=") - 8));
  }
  // Closes need not come in the order of the opens, so both lists are sorted and then compared as
  // a whole, which finds a missing close as well as a doubled one.
  std::sort(opened.begin(), opened.end());
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, opened);
  EXPECT_EQ(server.JournalLines("swap").size(), 2U);
}

// The value of `key` in a journal line of the stand-in plug-in.
std::string JournalField(const std::string& line, const std::string& key) {
  // The space before the key and the equals sign behind it keep "handle" from matching "handle2".
  // Those two characters are also the 2 added to the key's length to reach the value.
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Sends a request once the commands before have gone. A command's exclusive admissions end
// when it is freed, which may come just after the client read its answer; so the request waits
// for their "Destroying." lines and is asked again while it meets what is left of them
// (0x9801F7).
uint32_t AfterThePrevious(Testing::FileServerProcess& server, TestClient::Client& client,
                          std::size_t& commands,
                          const std::function<std::optional<uint32_t>()>& request) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    EXPECT_TRUE(server.WaitForText("Destroying.", commands));
    const std::optional<uint32_t> code = request();
    // A refused attempt is a command too and logs its own "Destroying.", so it is counted before
    // the code is looked at. The next wait then covers it, and a caller can tell from the counter
    // whether there were retries.
    ++commands;
    if (!code) {
      ADD_FAILURE() << client.LastError();
      return 0xFFFFFFFF;
    }
    if (*code != 0x9801F7) {
      return *code;
    }
  }
  return 0x9801F7;
}

uint32_t SwapAfterThePrevious(Testing::FileServerProcess& server, TestClient::Client& client,
                              std::size_t& commands, const TestClient::LockedName& first,
                              const TestClient::LockedName& second) {
  return AfterThePrevious(server, client, commands,
                          [&] { return TestClient::SwapFiles(client, first, second); });
}

TEST(SwapFilesRequestTest, UnderLocksEachLockGoesOnWithTheFileNowAtItsName) {
  // The sixth swap that reaches the plug-in is refused.
  Testing::FileServerProcess server({"fail=swap:0x02860005:1:5", ""});
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/one", "Aa");
  server.WriteFile("owner2/two", "Bb");
  server.WriteFile("owner2/three", "Cc");
  const uint64_t lock1 = Testing::TakeMdsLock(server, "owner2::one", 2);
  const uint64_t lock2 = Testing::TakeMdsLock(server, "owner2::two", 2);
  // A lock of 0 means no lock, and with it the steps below would run on handles of their own and
  // test something else.
  ASSERT_NE(lock1, 0U);
  ASSERT_NE(lock2, 0U);
  std::unique_ptr<TestClient::Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  struct Step {
    const char* name;
    TestClient::LockedName first;
    TestClient::LockedName second;
    // A truncate of the first name under its lock to this size instead of a swap.
    std::optional<uint64_t> truncate;
    uint32_t code;
    // The contents at the three names afterwards.
    const char* one;
    const char* two;
    const char* three;
  };

  // A swap exchanges what stands at the two names; a lock then acts on what is at its name.
  const TestClient::LockedName none{"three", "", 0};
  // The steps build on each other. From Aa, Bb, Cc the first swap gives Bb, Aa, Cc; the truncate
  // to 1 cuts "one" to B; the swap with "three" gives Cc, Aa, B. The short B then marks where that
  // file goes. The refused step is the sixth swap, as truncates don't count.
  const Step steps[] = {
      {"lock1 set, lock2 0", {"one", "", lock1}, {"two", "", 0}, {}, 0, "Bb", "Aa", "Cc"},
      {"a truncate under lock1", {"one", "", lock1}, {}, 1, 0, "B", "Aa", "Cc"},
      {"lock1 again", {"one", "", lock1}, none, {}, 0, "Cc", "Aa", "B"},
      {"both locks set", {"one", "", lock1}, {"two", "", lock2}, {}, 0, "Aa", "Cc", "B"},
      {"lock1 after both", {"one", "", lock1}, none, {}, 0, "B", "Cc", "Aa"},
      {"lock2 after both", {"two", "", lock2}, none, {}, 0, "B", "Aa", "Cc"},
      {"the plug-in refuses: nothing exchanged",
       {"one", "", lock1},
       {"two", "", lock2},
       {},
       0x980071,
       "B",
       "Aa",
       "Cc"},
      {"lock1 after the refusal", {"one", "", lock1}, none, {}, 0, "Cc", "Aa", "B"},
      {"lock2 after the refusal", {"two", "", lock2}, none, {}, 0, "Cc", "B", "Aa"},
      {"a truncate under lock1 at the end", {"one", "", lock1}, {}, 1, 0, "C", "B", "Aa"},
      {"a truncate under lock2 at the end", {"two", "", lock2}, {}, 0, 0, "C", "", "Aa"},
  };
  std::size_t commands = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint32_t code = AfterThePrevious(server, *client, commands, [&] {
      // The test is whether a size is present, not whether it is nonzero, so the last step with
      // size 0 is still a truncate and empties "two".
      return step.truncate ? TestClient::TruncateFile(*client, step.first.path, step.first.sub,
                                                      step.first.lock, *step.truncate)
                           : TestClient::SwapFiles(*client, step.first, step.second);
    });
    EXPECT_EQ(code, step.code);
    EXPECT_EQ(ReadFile(server.Root() / "owner2/one"), step.one);
    EXPECT_EQ(ReadFile(server.Root() / "owner2/two"), step.two);
    EXPECT_EQ(ReadFile(server.Root() / "owner2/three"), step.three);
  }
  EXPECT_TRUE(server.WaitForText("swap error: {E:980071:"));
  EXPECT_TRUE(server.WaitForText("Destroying.", commands));
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();

  // The first swap ran on the lock's handle (opened for the exclusive lock) and a handle of its
  // own for the second file.
  const std::vector<std::string> swaps = server.JournalLines("swap");
  ASSERT_FALSE(swaps.empty());
  const std::vector<std::string> locked = server.JournalLines("open", "/owner2/one");
  ASSERT_FALSE(locked.empty());
  EXPECT_EQ(JournalField(locked.front(), "flags"), "0x182");
  EXPECT_EQ(JournalField(swaps.front(), "handle"), JournalField(locked.front(), "handle"));
  // Every handle the commands opened themselves was closed.
  std::vector<std::string> own;
  for (const std::string& line : server.JournalLines("open")) {
    if (JournalField(line, "flags") == "0x103" && JournalField(line, "status") == "0x00000000") {
      own.push_back(JournalField(line, "handle"));
    }
  }
  // Only the unlocked side of a swap opens a handle with these flags: "two" in the first step and
  // "three" in five later ones. The steps with both locks and the truncates add none.
  EXPECT_EQ(own.size(), 6U);
  std::vector<std::string> closed;
  for (const std::string& line : server.JournalLines("close")) {
    closed.push_back(JournalField(line, "handle"));
  }
  for (const std::string& handle : own) {
    // Exactly one close for each handle rules out a leak as well as a second close. Closes of
    // other handles, such as those of the locks, may be in the list and are not looked at.
    EXPECT_EQ(std::count(closed.begin(), closed.end(), handle), 1) << handle;
  }
}

TEST(SwapFilesRequestTest, AnOpenThatEndsAfterTheAnswerIsClosedWhenTheCommandGoes) {
  // The first file's lock is unknown to the metadata server (refused at once); the second
  // file's open takes two seconds.
  Testing::FileServerProcess server({"delay=open:2000", ""});
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/one", "A");
  server.WriteFile("owner2/two", "B");
  std::unique_ptr<TestClient::Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const std::optional<uint32_t> code =
      TestClient::SwapFiles(*client, {"one", "", 0x1234}, {"two", "", 0});
  ASSERT_TRUE(code) << client->LastError();
  EXPECT_EQ(*code, 0x9800A1U);
  // The answer came while the open was still in the plug-in.
  EXPECT_TRUE(server.JournalLines("open").empty());
  EXPECT_TRUE(server.WaitForText("Destroying."));
  EXPECT_EQ(server.CommandsStillLive({"SwapFilesCommand"}), "");
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  const std::vector<std::string> opens = server.JournalLines("open", "/owner2/two");
  ASSERT_EQ(opens.size(), 1U);
  EXPECT_EQ(JournalField(opens.front(), "status"), "0x00000000");
  const std::vector<std::string> closes = server.JournalLines("close");
  // The single close belongs to "two", whose open succeeded after the client had already been told
  // of the failure.
  ASSERT_EQ(closes.size(), 1U);
  EXPECT_EQ(JournalField(closes.front(), "handle"), JournalField(opens.front(), "handle"));
  EXPECT_EQ(ReadFile(server.Root() / "owner2/one"), "A");
}

TEST(SwapFilesRequestTest, AnAdmissionThatEndsAfterTheAnswerIsGivenBackWhenTheCommandGoes) {
  // The second file's lock waits on a GetLockInfo that the metadata server answers late.
  Testing::FileServerProcess server;
  server.UseMdsStandin("<Delay>GetLockInfo:2000</Delay>");
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/two", "B");
  server.WriteFile("owner2/three", "C");
  const uint64_t lock2 = Testing::TakeMdsLock(server, "owner2::two", 2);
  ASSERT_NE(lock2, 0U);
  std::unique_ptr<TestClient::Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  std::size_t commands = 0;
  // The missing file fails at once and decides the answer, while the lock of "two" is still
  // waiting for the delayed GetLockInfo.
  EXPECT_EQ(SwapAfterThePrevious(server, *client, commands, {"missing", "", 0}, {"two", "", lock2}),
            0x980028U);
  // The lock's admission arrived after the answer; once the command has gone it is free again,
  // and an exclusive admission on the same file under the same lock passes.
  EXPECT_TRUE(server.WaitForText("Destroying."));
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), 1U);
  EXPECT_EQ(SwapAfterThePrevious(server, *client, commands, {"two", "", lock2}, {"three", "", 0}),
            0U);
  // A retry after 0x9801F7 would have raised the counter, so 2 means that each swap was sent just
  // once.
  EXPECT_EQ(commands, 2U) << "the second swap met no admission left behind";
  EXPECT_EQ(ReadFile(server.Root() / "owner2/two"), "C");
  EXPECT_EQ(ReadFile(server.Root() / "owner2/three"), "B");
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

}  // namespace
}  // namespace Kestrova
