#include "gateway/clone_file.h"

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

}  // namespace
}  // namespace Kestrova
