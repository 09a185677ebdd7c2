// Client locks and truncate end to end: the real front_end_server over the stand-in plug-in
// and a stand-in metadata server process, driven over TLS by the independent test client,
// checked by the answers, both journals, the files and the server's log lines.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/spawned_program.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;
using Testing::LinesWith;

constexpr uint64_t kFirstLock = 0x1122334400000001;
constexpr uint32_t kUnknownLock = 0x9800A1;

// The lock id LockFile answers, or 0 with a test failure.
uint64_t TakeLock(Client& client, const std::string& path, uint64_t lock, uint8_t type) {
  const auto answer = TestClient::LockFile(client, path, "", lock, type);
  if (!answer || answer->code != 0) {
    ADD_FAILURE() << "LockFile " << path << ": "
                  << (answer ? std::to_string(answer->code) : client.LastError());
    return 0;
  }
  return *answer->value;
}

// The code of a request answered on `client`, or a failure.
uint32_t CodeOf(Client& client, const std::optional<uint32_t>& code) {
  EXPECT_TRUE(code.has_value()) << client.LastError();
  return code.value_or(0xFFFFFFFF);
}

std::string HexId(uint64_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(id));
  return text;
}

class LockFileTest : public ::testing::Test {
 protected:
  // Starts the server with the stand-in metadata server; false (and a failure) when it does
  // not start.
  bool Start(const std::string& plugin_params = "", const std::string& mds_keys = "") {
    // The folder of a test is named after it: the previous server goes first.
    client_.reset();
    server_.reset();
    server_ = std::make_unique<FileServerProcess>(FileServerProcess::Options{plugin_params, ""});
    server_->UseMdsStandin(mds_keys);
    if (!server_->Start()) {
      return false;
    }
    client_ = server_->Connect("client_owner2");
    return client_ != nullptr;
  }

  std::uintmax_t SizeOf(const std::string& path) const {
    return std::filesystem::file_size(server_->Root() / path);
  }

  std::unique_ptr<FileServerProcess> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(LockFileTest, NewLocksAreGrantedRegisteredAndMakeTheirFile) {
  ASSERT_TRUE(Start());
  FileServerProcess& server = *server_;
  server.WriteFile("owner2/existing", "keep me");

  // Shared: nothing created, no plug-in call.
  const uint64_t shared = TakeLock(*client_, "s", 0, 0);
  EXPECT_EQ(shared, kFirstLock);
  EXPECT_TRUE(server.WaitForText("Acquired lock " + HexId(shared) + ".")) << server.Output();
  EXPECT_TRUE(server.WaitForText("Lock file '/owner2/s'"));
  EXPECT_TRUE(server.WaitForText("Email: 'owner2@example.test'. Lock type: 0x0."));
  EXPECT_TRUE(server.JournalLines("open").empty());
  EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/s"));

  // Exclusive on a path whose folders are missing: folders and an empty file made.
  const uint64_t exclusive = TakeLock(*client_, "d1/d2/f", 0, 2);
  EXPECT_EQ(exclusive, kFirstLock + 1);
  EXPECT_EQ(SizeOf("owner2/d1/d2/f"), 0U);
  EXPECT_EQ(server.JournalLines("mkdir").size(), 3U);
  EXPECT_EQ(server.JournalLines("open", "/owner2/d1/d2/f").size(), 2U);
  EXPECT_EQ(server.JournalLines("close").size(), 1U);

  // Normal on an existing file: the refused new-file open is only logged.
  const uint64_t normal = TakeLock(*client_, "existing", 0, 1);
  EXPECT_EQ(normal, kFirstLock + 2);
  EXPECT_TRUE(server.WaitForText("Error while opening file: {E:98041A")) << server.Output();
  EXPECT_EQ(SizeOf("owner2/existing"), 7U);

  // A renewal: sent to the metadata server again, no "Acquired" line, no create step.
  const std::size_t opens = server.JournalLines("open").size();
  EXPECT_EQ(TakeLock(*client_, "d1/d2/f", exclusive, 2), exclusive);
  EXPECT_TRUE(server.WaitForText("Keep lock " + HexId(exclusive) + " of file '/owner2/d1/d2/f'"));
  EXPECT_EQ(server.MdsJournal("LockFile").size(), 4U);
  EXPECT_EQ(LinesWith(server.Output(), "Acquired lock").size(), 3U);
  EXPECT_EQ(server.JournalLines("open").size(), opens);

  // A type the server cannot hold: refused before the metadata server hears of it.
  const auto refused = TestClient::LockFile(*client_, "t", "", 0, 7);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, 0x980000U);
  EXPECT_TRUE(server.WaitForText("Error while adding lock: {E:980000")) << server.Output();
  EXPECT_EQ(server.MdsJournal("LockFile").size(), 4U);

  // The metadata server refuses: its error, nothing registered.
  ASSERT_TRUE(server.Mds().Reload("<Fail>LockFile:0x9800A0:1</Fail>"));
  const auto conflict = TestClient::LockFile(*client_, "u", "", 0, 2);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->code, 0x9800A0U);
  EXPECT_TRUE(server.WaitForText("MDS LockFile request error: {E:9800A0")) << server.Output();
  EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/u"));

  // A read-only certificate may lock, and its new exclusive lock creates the file.
  std::unique_ptr<Client> reader = server.Connect("client_reader");
  ASSERT_NE(reader, nullptr);
  EXPECT_NE(TakeLock(*reader, "r", 0, 2), 0U);
  EXPECT_EQ(SizeOf("reader/r"), 0U);

  EXPECT_TRUE(server.WaitForText("Command succeeded.", 5));
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(LockFileTest, ANewLockWhoseRegistrationIsDisplacedIsGivenBack) {
  // The truncate under the exclusive lock holds the file for two seconds.
  ASSERT_TRUE(Start("delay=ftruncate:2000"));
  FileServerProcess& server = *server_;
  const uint64_t exclusive = TakeLock(*client_, "f", 0, 2);
  ASSERT_NE(exclusive, 0U);

  std::unique_ptr<Client> truncating = server.Connect("client_owner2");
  std::unique_ptr<Client> waiting = server.Connect("client_owner2");
  std::unique_ptr<Client> newer = server.Connect("client_owner2");
  ASSERT_TRUE(truncating && waiting && newer);
  ASSERT_TRUE(truncating->Send(TestClient::kTruncateFileRequestId,
                               TestClient::TruncateFileBody("f", "", exclusive, 5), {}));
  ASSERT_TRUE(server.WaitForText("File handle: 0x")) << server.Output();
  // A shared lock waits behind the running truncate; a newer exclusive one displaces it.
  ASSERT_TRUE(waiting->Send(TestClient::kLockFileRequestId, TestClient::LockFileBody("f", "", 0, 0),
                            {TestClient::Field::U64}));
  ASSERT_TRUE(server.WaitForText("Acquired lock " + HexId(exclusive + 1) + "."));
  ASSERT_TRUE(newer->Send(TestClient::kLockFileRequestId, TestClient::LockFileBody("f", "", 0, 2),
                          {TestClient::Field::U64}));

  const auto displaced = waiting->Receive();
  ASSERT_TRUE(displaced.has_value()) << waiting->LastError();
  EXPECT_EQ(displaced->code, 0x980410U);
  EXPECT_TRUE(server.WaitForText("Error while adding lock: {E:980410")) << server.Output();
  const std::vector<std::string> unlocks = server.MdsJournal("UnlockFile");
  ASSERT_EQ(unlocks.size(), 1U);
  EXPECT_NE(unlocks[0].find("lock=" + HexId(exclusive + 1)), std::string::npos) << unlocks[0];

  const auto truncated = truncating->Receive();
  ASSERT_TRUE(truncated.has_value());
  EXPECT_EQ(truncated->code, 0U);
  const auto granted = newer->Receive();
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->code, 0U);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(LockFileTest, UnlockReleasesAtTheMetadataServerAndDropsTheEntry) {
  ASSERT_TRUE(Start());
  FileServerProcess& server = *server_;
  server.WriteFile("owner2/f", "0123456789");

  // An id the table lacks, which the metadata server does not know either: success.
  EXPECT_EQ(CodeOf(*client_, TestClient::UnlockFile(*client_, "f", "", 0x77)), 0U);
  EXPECT_TRUE(server.WaitForText("Release lock 0x77 of file '/owner2/f'")) << server.Output();
  EXPECT_TRUE(server.WaitForText("Success."));

  // Refused: the entry stays, and the next truncate still runs on its handle unasked.
  const uint64_t lock = TakeLock(*client_, "f", 0, 2);
  EXPECT_EQ(CodeOf(*client_, TestClient::TruncateFile(*client_, "f", "", lock, 8)), 0U);
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), 1U);
  ASSERT_TRUE(server.Mds().Reload("<Fail>UnlockFile:0x9800A2:1</Fail>"));
  EXPECT_EQ(CodeOf(*client_, TestClient::UnlockFile(*client_, "f", "", lock)), 0x9800A2U);
  EXPECT_TRUE(server.WaitForText("MDS UnlockFile request error: {E:9800A2")) << server.Output();
  EXPECT_EQ(CodeOf(*client_, TestClient::TruncateFile(*client_, "f", "", lock, 6)), 0U);
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), 1U);

  // Released: the next truncate under the lock asks again, and the lock is gone there.
  EXPECT_EQ(CodeOf(*client_, TestClient::UnlockFile(*client_, "f", "", lock)), 0U);
  EXPECT_EQ(CodeOf(*client_, TestClient::TruncateFile(*client_, "f", "", lock, 2)), kUnknownLock);
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), 2U);
  EXPECT_EQ(SizeOf("owner2/f"), 6U);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(LockFileTest, TruncateWithoutALockOpensSyncsAndClosesItsOwnHandle) {
  struct Row {
    const char* name;
    std::string plugin_params;
    std::string path;
    uint32_t code;
    std::uintmax_t size;
    std::vector<std::string> ops;  // the plug-in calls on the file's handle, in order
    std::string logged;
  };

  const Row rows[] = {
      {"success", "", "f", 0, 4, {"open", "ftruncate", "fsync", "close"}, "Command succeeded."},
      {"a missing file",
       "",
       "missing",
       0x980028,
       10,
       {"open"},
       "Error while opening file: {E:980028"},
      {"a failing ftruncate skips the fsync",
       "fail=ftruncate:0x02860005",
       "f",
       0x980071,
       10,
       {"open", "ftruncate", "close"},
       "ftruncate error: {E:980071"},
      {"a failing fsync is the result",
       "fail=fsync:0x02860005",
       "f",
       0x980071,
       4,
       {"open", "ftruncate", "fsync", "close"},
       "fsync error: {E:980071"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Start(row.plugin_params));
    FileServerProcess& server = *server_;
    server.WriteFile("owner2/f", "0123456789");
    EXPECT_EQ(CodeOf(*client_, TestClient::TruncateFile(*client_, row.path, "", 0, 4)), row.code);
    EXPECT_TRUE(server.WaitForText(row.logged)) << server.Output();
    EXPECT_TRUE(server.WaitForText("Destroying."));
    EXPECT_EQ(server.Stop(), 0);
    std::vector<std::string> ops;
    for (const std::string& line : server.JournalLines()) {
      const std::string op = line.substr(3, line.find(' ') - 3);
      if (op != "mount" && op != "umount") {
        ops.push_back(op);
      }
    }
    EXPECT_EQ(ops, row.ops);
    const std::vector<std::string> opens = server.JournalLines("open");
    ASSERT_EQ(opens.size(), 1U);
    EXPECT_NE(opens[0].find("flags=0x103 "), std::string::npos) << opens[0];
    EXPECT_TRUE(server.MdsJournal("GetLockInfo").empty());
    EXPECT_EQ(SizeOf("owner2/f"), row.size);
  }
}

TEST_F(LockFileTest, TruncateUnderALockRunsOnTheLocksHandle) {
  ASSERT_TRUE(Start());
  FileServerProcess& server = *server_;
  server.WriteFile("owner2/a", "0123456789");
  server.WriteFile("owner2/b", "0123456789");
  server.WriteFile("owner1/a", "0123456789");

  // Exclusive, twice: asked once, then the cached handle; the command never closes it.
  const uint64_t lock = TakeLock(*client_, "a", 0, 2);
  EXPECT_EQ(CodeOf(*client_, TestClient::TruncateFile(*client_, "a", "", lock, 12345)), 0U);
  EXPECT_EQ(CodeOf(*client_, TestClient::TruncateFile(*client_, "a", "", lock, 3)), 0U);
  EXPECT_EQ(SizeOf("owner2/a"), 3U);
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), 1U);
  const std::vector<std::string> opens = server.JournalLines("open", "/owner2/a");
  ASSERT_EQ(opens.size(), 2U);  // the lock's create step (the file exists), the locked open
  EXPECT_NE(opens[1].find("flags=0x182 "), std::string::npos) << opens[1];
  EXPECT_TRUE(server.JournalLines("close").empty());
  EXPECT_TRUE(server.WaitForText("Lock: " + HexId(lock) + ". Offset: 12345.")) << server.Output();

  // The lock named with another file, by its owner and by another certificate: the metadata
  // server refuses, and the locked file is untouched.
  EXPECT_EQ(CodeOf(*client_, TestClient::TruncateFile(*client_, "b", "", lock, 0)), kUnknownLock);
  std::unique_ptr<Client> other = server.Connect("client_owner1");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(CodeOf(*other, TestClient::TruncateFile(*other, "a", "", lock, 0)), kUnknownLock);
  EXPECT_EQ(SizeOf("owner2/a"), 3U);
  EXPECT_EQ(SizeOf("owner2/b"), 10U);
  EXPECT_EQ(SizeOf("owner1/a"), 10U);
  EXPECT_EQ(server.JournalLines("ftruncate").size(), 2U);

  // Shared: opened read-only, the ftruncate fails, no fsync.
  const uint64_t shared = TakeLock(*client_, "b", 0, 0);
  const uint32_t code = CodeOf(*client_, TestClient::TruncateFile(*client_, "b", "", shared, 1));
  EXPECT_NE(code, 0U);
  EXPECT_TRUE(server.WaitForText("ftruncate error: {")) << server.Output();
  const std::vector<std::string> shared_opens = server.JournalLines("open", "/owner2/b");
  ASSERT_EQ(shared_opens.size(), 1U);
  EXPECT_NE(shared_opens[0].find("flags=0x101 "), std::string::npos) << shared_opens[0];
  EXPECT_EQ(server.JournalLines("fsync").size(), 2U);
  EXPECT_EQ(SizeOf("owner2/b"), 10U);
  EXPECT_EQ(server.Stop(), 0);
}

// The command line: lock, truncate under the lock, unlock; a refusal exits 3 with its code.
TEST_F(LockFileTest, TheCommandLineLocksTruncatesAndUnlocks) {
  ASSERT_TRUE(Start());
  server_->WriteFile("owner2/f", "0123456789");
  const auto run = [this](std::vector<std::string> words) {
    std::vector<std::string> arguments = {
        "--tls",         "1.3",
        "--certificate", FileServerProcess::PkiPath("client_owner2.crt"),
        "--key",         FileServerProcess::PkiPath("client_owner2.key"),
        words[0],        "127.0.0.1:" + std::to_string(server_->Port())};
    arguments.insert(arguments.end(), words.begin() + 1, words.end());
    Testing::SpawnedProgram cli(Testing::BinaryDirectory() + "/test_client_cli", arguments);
    const int status = cli.Wait();
    return std::to_string(status) + " " + cli.Output();
  };
  EXPECT_EQ(run({"lock", "f", "0", "2"}), "0 lock=" + HexId(kFirstLock) + "\n");
  EXPECT_EQ(run({"truncate", "f", HexId(kFirstLock), "4"}), "0 done\n");
  EXPECT_EQ(SizeOf("owner2/f"), 4U);
  EXPECT_EQ(run({"unlock", "f", HexId(kFirstLock)}), "0 done\n");
  EXPECT_EQ(run({"truncate", "f", HexId(kFirstLock), "1"}), "3 code=0x9800A1\n");
  EXPECT_EQ(server_->Stop(), 0);
}

}  // namespace
}  // namespace Kestrova
