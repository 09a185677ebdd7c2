// A file's name at the metadata server is one-to-one with its name on disk: a lock taken on one
// file never lets a request change another whose name differs only in where a colon sits beside a
// "/". Requests from the wire against a metadata server that refuses conflicting locks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;

constexpr uint32_t kRefusedName = 0x98005C;

// Folder "x:" holding "b", and folder "x" holding ":b": two files on disk, which the metadata
// server once named alike ("owner2::x:::b"). The second is what "x/:b" and "x:::b" name; the first
// cannot be named, so no lock can reach it, and every request under a lock on the second changes
// the second alone.
TEST(MdsNamesTest, ALockOnOneFileNeverWritesAnotherOfTheSameMetadataName) {
  FileServerProcess server;
  server.UseMdsStandin("<Conflicts/>");
  ASSERT_TRUE(server.Start());
  const std::filesystem::path folder_colon = server.Root() / "owner2" / "x:" / "b";
  const std::filesystem::path colon_file = server.Root() / "owner2" / "x" / ":b";
  server.WriteFile("owner2/x:/b", "FOLDER");
  server.WriteFile("owner2/x/:b", "FILE");
  const std::unique_ptr<Client> one = server.Connect("client_owner2");
  const std::unique_ptr<Client> two = server.Connect("client_owner2");
  ASSERT_TRUE(one && two);

  const uint64_t lock = Testing::TakeLock(*one, "x/:b", 2);
  ASSERT_NE(lock, 0U);

  // Every request that names the other file is refused for its name, under the lock or without one,
  // before anything reaches the metadata server or the disk.
  const std::optional<TestClient::Answer<uint64_t>> other_lock =
      TestClient::LockFile(*two, "x:/b", "", 0, 2);
  ASSERT_TRUE(other_lock);
  EXPECT_EQ(other_lock->code, kRefusedName);
  EXPECT_EQ(TestClient::TruncateFile(*one, "x:/b", "", lock, 0), kRefusedName);
  EXPECT_EQ(TestClient::SparseFile(*one, "x:/b", "", lock, {0}), kRefusedName);
  const std::optional<TestClient::WriteFileAnswer> created =
      TestClient::CreateFile(*one, "x:/b", "", lock, "LOCKED");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->start.code, kRefusedName);
  const std::optional<TestClient::WriteFileAnswer> replaced =
      TestClient::ReplaceFile(*one, "x://b", "", lock, "LOCKED");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->start.code, kRefusedName);
  EXPECT_EQ(TestClient::DeleteFile(*two, "x:/b", "", 0), kRefusedName);
  EXPECT_EQ(TestClient::RenameFile(*one, "x/:b", "x:/c", "", "", lock), kRefusedName);
  EXPECT_EQ(TestClient::RenameFile(*two, "x:/b", "y", "", "", 0), kRefusedName);
  EXPECT_EQ(Testing::ReadDisk(folder_colon), "FOLDER");
  EXPECT_EQ(Testing::ReadDisk(colon_file), "FILE");
  EXPECT_EQ(server.MdsJournal("LockFile").size(), 1U);

  // The lock's own file, in both of its spellings, is written under the lock; the other file stays
  // as it was.
  const std::optional<TestClient::WriteFileAnswer> written =
      TestClient::ReplaceFile(*one, "x:::b", "", lock, "MINE");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->start.code, 0U);
  EXPECT_EQ(written->final_code, 0U);
  EXPECT_EQ(TestClient::TruncateFile(*one, "x/:b", "", lock, 2), 0U);
  EXPECT_EQ(Testing::ReadDisk(colon_file), "MI");
  EXPECT_EQ(Testing::ReadDisk(folder_colon), "FOLDER");

  // A second exclusive lock on the lock's file is refused as a conflict, however spelled.
  const std::optional<TestClient::Answer<uint64_t>> conflicting =
      TestClient::LockFile(*two, "x:::b", "", 0, 2);
  ASSERT_TRUE(conflicting);
  EXPECT_NE(conflicting->code, 0U);
  EXPECT_NE(conflicting->code, kRefusedName);

  EXPECT_EQ(TestClient::UnlockFile(*one, "x/:b", "", lock), 0U);
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});
}

}  // namespace
}  // namespace Kestrova
