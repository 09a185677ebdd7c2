#include "gateway/clone_file.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
using CloneFileTest = Testing::CommandFixture;

TEST_F(CloneFileTest, WithoutALockTheCloneRunsAtOnceAndMakesMissingDirectories) {
  FakeFesfs::Reply missing;
  missing.status = FESFS_STATUS_NO_ENTRY;
  FakeFesfs::Reply exists;
  exists.status = FESFS_STATUS_EXISTS;

  struct Row {
    const char* name;
    std::vector<FakeFesfs::Reply> clones;
    uint32_t code;
    // The slots called, in order.
    std::vector<FakeFesfs::Slot> calls;
    const char* line;
    uint8_t severity;
  };

  const Row rows[] = {
      {"cloned",
       {FakeFesfs::Reply{}},
       0,
       {FakeFesfs::Slot::Clone},
       "Command succeeded.",
       LoggingLib::kEvent},
      {"the destination's folder made first",
       {missing, FakeFesfs::Reply{}},
       0,
       {FakeFesfs::Slot::Clone, FakeFesfs::Slot::Mkdir, FakeFesfs::Slot::Clone},
       "Command succeeded.",
       LoggingLib::kEvent},
      {"an existing destination is not retried",
       {exists},
       0x98041A,
       {FakeFesfs::Slot::Clone},
       "clone error: {E:98041A:",
       LoggingLib::kMajor},
      {"still missing after the folder was made",
       {missing, missing},
       0x980028,
       {FakeFesfs::Slot::Clone, FakeFesfs::Slot::Mkdir, FakeFesfs::Slot::Clone},
       "clone error: {E:980028:",
       LoggingLib::kMajor},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = fake_.Calls().size();
    for (const FakeFesfs::Reply& reply : row.clones) {
      fake_.Script(FakeFesfs::Slot::Clone, reply);
    }
    auto command = std::make_shared<FesRequests::CloneFileCommand>(OwnerUserData());
    command->source_path = "src";
    command->source_sub = "s";
    command->destination_path = "d/dst";
    EXPECT_EQ(Run(*command), row.code);
    EXPECT_TRUE(LoggedWith(row.line, row.severity));
    command.reset();
    Drain();
    const std::vector<FakeFesfs::Call> calls = fake_.Calls();
    std::vector<FakeFesfs::Slot> slots;
    for (std::size_t i = before; i < calls.size(); ++i) {
      slots.push_back(calls[i].slot);
      if (calls[i].slot == FakeFesfs::Slot::Clone) {
        EXPECT_EQ(calls[i].path, OwnerPath("src", "s"));
        EXPECT_EQ(calls[i].path2, OwnerPath("d/dst"));
      }
    }
    EXPECT_EQ(slots, row.calls);
  }
  EXPECT_TRUE(LoggedWith("Lock: 0x0.", LoggingLib::kEvent));
  // No admission was taken for either name.
  EXPECT_EQ(server_->GetFileCountForTest(), 0U);
  EXPECT_EQ(FesRequests::GetCommandGate().GetCallsInPlugin(), 0U);
}

TEST_F(CloneFileTest, AParentComponentInEitherNameCallsNothing) {
  struct Row {
    const char* source;
    const char* source_sub;
    const char* destination;
    const char* destination_sub;
  };

  const Row rows[] = {
      {"../a", "", "b", ""},
      {"a", "..", "b", ""},
      {"a", "", "x/../b", ""},
      {"a", "", "b", ".."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.source) + " " + row.source_sub + " " + row.destination + " " +
                 row.destination_sub);
    auto command = std::make_shared<FesRequests::CloneFileCommand>(OwnerUserData());
    command->source_path = row.source;
    command->source_sub = row.source_sub;
    command->destination_path = row.destination;
    command->destination_sub = row.destination_sub;
    command->lock = 5;
    EXPECT_EQ(Run(*command), 0x98005CU);
  }
  Drain();
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(CloneFileTest, UnderALockTheSourceIsAdmittedSharedUntilTheAnswer) {
  const std::string source = OwnerPath("src");
  const std::string destination = OwnerPath("dst");
  // The lock already holds a handle for the source: no metadata server is asked. It does not
  // expire during the test, so that any close would be the command's.
  SetLocksTimeout(std::chrono::minutes(10));
  Testing::Answers added;
  server_->AddFile(FileName(source), 0x77, LOCK_SHARED, 0x500, added.Make("add"));
  ASSERT_TRUE(added.WaitForTotal(1));
  ASSERT_EQ(added.Text("add"), "");
  FakeFesfs::Reply held;
  held.mode = FakeFesfs::Mode::Held;
  fake_.Script(FakeFesfs::Slot::Clone, held);

  auto command = std::make_shared<FesRequests::CloneFileCommand>(OwnerUserData());
  command->source_path = "src";
  command->destination_path = "dst";
  command->lock = 0x77;
  Testing::CountDown answered(1);
  uint32_t code = 0xFFFFFFFF;
  command->TakeHandler()([&](const Error& error) {
    code = error.GetCode();
    answered.Arrive();
  });
  ASSERT_TRUE(fake_.WaitForCalls(1));
  ASSERT_EQ(fake_.HeldCount(), 1U);

  // While the clone runs the source is shared: an exclusive operation conflicts with it, the
  // destination is not admitted at all.
  EXPECT_EQ(Running(source), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(Running(destination), std::vector<int>{});
  std::shared_ptr<void> token;
  EXPECT_EQ(Admit(source, LOCK_EXCLUSIVE, token),
            "Failed to start LOCK_EXCLUSIVE op. Conflicting ops are not yet completed.");
  EXPECT_EQ(Admit(destination, LOCK_EXCLUSIVE, token), "");
  token.reset();

  // Answered, the admission is given back although the command still exists: a client's next
  // request on the source, sent as soon as it reads the answer, must not meet it.
  EXPECT_EQ(fake_.ReleaseHeld(), 1U);
  ASSERT_TRUE(answered.Wait());
  EXPECT_EQ(code, 0U);
  Drain();
  EXPECT_EQ(Running(source), std::vector<int>{});
  EXPECT_EQ(Admit(source, LOCK_EXCLUSIVE, token), "");
  token.reset();
  command.reset();
  Drain();
  EXPECT_EQ(Running(source), std::vector<int>{});
  EXPECT_TRUE(LoggedWith("Lock: 0x77.", LoggingLib::kEvent));
  // The clone worked by name; the lock's handle stays the lock table's.
  EXPECT_TRUE(Closed().empty());
}

// ----- End to end: the real server over the stand-in plug-in ------------------------------------

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CloneFileRequestTest, WithoutALockClonesIntoNewFoldersAndRefusesWhatItMust) {
  Testing::FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/src", "source bytes");
  server.WriteFile("owner2/taken", "keep me");
  std::unique_ptr<TestClient::Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  struct Row {
    const char* name;
    TestClient::LockedName source;
    std::string destination;
    std::string destination_sub;
    uint32_t code;
  };

  const Row rows[] = {
      {"into folders that do not exist yet", {"src", "", 0}, "new/deeper/copy", "", 0},
      {"a missing source", {"nothing", "", 0}, "made/for/nothing", "", 0x980028},
      {"an existing destination", {"src", "", 0}, "taken", "", 0x98041A},
      {"'..' in the source", {"../src", "", 0}, "x1", "", 0x98005C},
      {"'..' in the source sub", {"src", "..", 0}, "x2", "", 0x98005C},
      {"'..' in the destination", {"src", "", 0}, "a/../x3", "", 0x98005C},
      {"'..' in the destination sub", {"src", "", 0}, "x4", "..", 0x98005C},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<uint32_t> code =
        TestClient::CloneFile(*client, row.source, row.destination, row.destination_sub);
    ASSERT_TRUE(code) << client->LastError();
    EXPECT_EQ(*code, row.code);
  }
  EXPECT_EQ(ReadFile(server.Root() / "owner2/new/deeper/copy"), "source bytes");
  EXPECT_EQ(ReadFile(server.Root() / "owner2/src"), "source bytes");
  // The retry cannot tell a missing source from a missing folder: the folders are made.
  EXPECT_TRUE(std::filesystem::is_directory(server.Root() / "owner2/made/for"));
  EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/made/for/nothing"));
  EXPECT_EQ(ReadFile(server.Root() / "owner2/taken"), "keep me");
  EXPECT_TRUE(server.WaitForText("Clone file '/owner2/src' to '/owner2/new/deeper/copy'#"));
  EXPECT_TRUE(server.WaitForText("Lock: 0x0."));
  EXPECT_TRUE(server.WaitForText("clone error: {E:98041A:"));
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  // Refused names never reach the plug-in; the missing source was tried twice, as was the
  // first clone.
  const std::vector<std::string> clones = server.JournalLines("clone");
  EXPECT_EQ(clones.size(), 5U);
  for (const std::string& line : clones) {
    EXPECT_EQ(line.find("x1"), std::string::npos);
    EXPECT_EQ(line.find(".."), std::string::npos);
  }
  EXPECT_TRUE(server.JournalLines("open").empty());
}

TEST(CloneFileRequestTest, UnderALockTheMetadataServerIsAskedAndWithoutOneNever) {
  Testing::FileServerProcess server;
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/src", "locked source");
  const uint64_t lock = Testing::TakeMdsLock(server, "owner2::src", 0);
  ASSERT_NE(lock, 0U);
  std::unique_ptr<TestClient::Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  std::optional<uint32_t> code = TestClient::CloneFile(*client, {"src", "", 0}, "plain", "");
  ASSERT_TRUE(code) << client->LastError();
  EXPECT_EQ(*code, 0U);
  EXPECT_TRUE(server.MdsJournal("GetLockInfo").empty()) << "lock 0 asks nobody";

  code = TestClient::CloneFile(*client, {"src", "", lock}, "locked/copy", "");
  ASSERT_TRUE(code) << client->LastError();
  EXPECT_EQ(*code, 0U);
  EXPECT_EQ(ReadFile(server.Root() / "owner2/locked/copy"), "locked source");
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), 1U);

  // A lock the metadata server does not hold on the source.
  code = TestClient::CloneFile(*client, {"src", "", lock + 1}, "never", "");
  ASSERT_TRUE(code) << client->LastError();
  EXPECT_EQ(*code, 0x9800A1U);
  EXPECT_TRUE(server.WaitForText("Error while starting i/o: {E:9800A1:"));
  EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/never"));
  EXPECT_EQ(ReadFile(server.Root() / "owner2/plain"), "locked source");
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  // The source was opened once, for the lock (read: the lock is shared), and never by name for
  // the clones.
  const std::vector<std::string> opens = server.JournalLines("open");
  ASSERT_EQ(opens.size(), 1U);
  EXPECT_NE(opens.front().find(" flags=0x101 "), std::string::npos) << opens.front();
}

}  // namespace
}  // namespace Kestrova
