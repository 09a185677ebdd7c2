// Delete and rename end to end: the real front_end_server over the stand-in plug-in and a
// spawned stand-in metadata server, driven over TLS by the independent test client. Every row
// checks the answer and what both stand-ins were asked, in order.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/file_server_process_helper.h"
#include "gateway/journal_slice_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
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

std::string Contents(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

FileServerProcess::Options WithPlugin(const std::string& plugin_params) {
  FileServerProcess::Options options;
  options.plugin_params = plugin_params;
  return options;
}

// A new lock on `path` with a handle in the server's lock table: an extended open at `type`
// that creates the file.
uint64_t TakeLock(TestClient::Client& client, const std::string& path, uint8_t type) {
  const auto answer = TestClient::ExtendedOpen(client, {path, "", 0x01, 0, type});
  EXPECT_TRUE(answer && answer->code == 0 && answer->value);
  return answer && answer->value ? answer->value->lock : 0;
}

TEST(DeleteFileTest, AnOwnLockIsTakenAndGivenBackAroundTheUnlinkAndAClientLockIsUsedAsItIs) {
  FileServerProcess server;
  server.UseMdsStandin("<Conflicts/>");
  ASSERT_TRUE(server.Start());
  auto client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  JournalSlice journals(server);
  uint64_t next_lock = kFirstLock;

  {
    SCOPED_TRACE("lock 0 on an existing file");
    server.WriteFile("owner2/d1", "abc");
    journals.Mark();
    const uint64_t own = next_lock++;
    EXPECT_EQ(TestClient::DeleteFile(*client, "d1", "", 0), 0U);
    EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/d1"));
    EXPECT_THAT(journals.Mds(),
                ElementsAre("LockFile name='owner2::d1' lock=0x0 level=2 -> 0x0 lock=" + Hex(own),
                            "UnlockFile name='owner2::d1' lock=" + Hex(own) + " -> 0x0"));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("unlink /owner2/d1 0x00000000"));
  }
  {
    SCOPED_TRACE("lock 0 on a missing file: deleted all the same, the own lock given back");
    journals.Mark();
    const uint64_t own = next_lock++;
    EXPECT_EQ(TestClient::DeleteFile(*client, "nothing", "s", 0), 0U);
    EXPECT_THAT(
        journals.Mds(),
        ElementsAre("LockFile name='owner2::nothing::s' lock=0x0 level=2 -> 0x0 lock=" + Hex(own),
                    "UnlockFile name='owner2::nothing::s' lock=" + Hex(own) + " -> 0x0"));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("unlink /owner2/nothing/s 0x02850002"));
  }
  {
    SCOPED_TRACE("a parent-directory component: nothing is asked");
    journals.Mark();
    EXPECT_EQ(TestClient::DeleteFile(*client, "../x", "", 0), 0x98005CU);
    EXPECT_EQ(TestClient::DeleteFile(*client, "x", "..", 0), 0x98005CU);
    EXPECT_THAT(journals.Mds(), IsEmpty());
    EXPECT_THAT(journals.Fesfs(), IsEmpty());
  }

  // A client lock with a handle in the lock table: no lock of the command's own, no open.
  const uint64_t client_lock = TakeLock(*client, "d3", 2);
  EXPECT_EQ(client_lock, next_lock++);
  {
    SCOPED_TRACE("a client lock");
    journals.Mark();
    EXPECT_EQ(TestClient::DeleteFile(*client, "d3", "", client_lock), 0U);
    EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/d3"));
    EXPECT_THAT(journals.Mds(), IsEmpty());
    EXPECT_THAT(journals.Fesfs(), ElementsAre("unlink /owner2/d3 0x00000000"));
  }
  {
    SCOPED_TRACE("the client's lock is still held: the metadata server refuses an own lock");
    journals.Mark();
    EXPECT_EQ(TestClient::DeleteFile(*client, "d3", "", 0), 0x9800A0U);
    EXPECT_THAT(journals.Mds(),
                ElementsAre("LockFile name='owner2::d3' lock=0x0 level=2 -> 0x9800a0"));
    EXPECT_THAT(journals.Fesfs(), IsEmpty());
  }
  {
    // The deletion dropped the lock's handle of the unlinked file: the next request under the
    // lock asks the metadata server for its level and opens the file at that name, without
    // making one: none is there, and the admission's answer is the answer.
    SCOPED_TRACE("under the same lock again");
    journals.Mark();
    EXPECT_EQ(TestClient::DeleteFile(*client, "d3", "", client_lock), 0x980028U);
    EXPECT_THAT(
        journals.Mds(),
        ElementsAre("GetLockInfo name='owner2::d3' lock=" + Hex(client_lock) + " -> 0x0 level=2"));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("open /owner2/d3 flags=0x182 0x02850002"));
    EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/d3"));
  }
  ASSERT_TRUE(server.WaitForText("Delete file '/owner2/d1'#", 2));
  EXPECT_THAT(
      LinesWith(server.Output(), "Delete file '/owner2/d1'#"),
      ElementsAre(::testing::HasSubstr("Lock: 0x0."), ::testing::HasSubstr("Command succeeded.")));
  EXPECT_EQ(server.Stop(), 0);
}

// Failures around the deletion: the first UnlockFile fails at the metadata server, the plug-in
// fails the second unlink, and every unlink takes a while so that another request can meet it.
TEST(DeleteFileTest, EveryOwnLockGoesBackWhateverFailsAndAFailedUnlockChangesNothing) {
  FileServerProcess server(WithPlugin("fail=unlink:0x0286000D:1:1;delay=unlink:1000"));
  server.UseMdsStandin("<Fail>UnlockFile:0x9800A1:1</Fail>");
  ASSERT_TRUE(server.Start());
  auto client = server.Connect("client_owner2");
  auto other = server.Connect("client_owner2");
  ASSERT_TRUE(client && other);
  JournalSlice journals(server);
  uint64_t next_lock = kFirstLock;

  {
    SCOPED_TRACE("the own lock cannot be given back: still deleted, 0");
    server.WriteFile("owner2/f1", "1");
    journals.Mark();
    const uint64_t own = next_lock++;
    EXPECT_EQ(TestClient::DeleteFile(*client, "f1", "", 0), 0U);
    EXPECT_THAT(journals.Mds(),
                ElementsAre("LockFile name='owner2::f1' lock=0x0 level=2 -> 0x0 lock=" + Hex(own),
                            "UnlockFile name='owner2::f1' lock=" + Hex(own) + " -> 0x9800a1"));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("unlink /owner2/f1 0x00000000"));
    ExpectLogged(server, "MDS UnlockFile request error:", 1);
  }
  {
    SCOPED_TRACE("the plug-in's unlink fails: its code, after the own lock went back");
    server.WriteFile("owner2/f2", "2");
    journals.Mark();
    const uint64_t own = next_lock++;
    EXPECT_EQ(TestClient::DeleteFile(*client, "f2", "", 0), 0x980071U);
    EXPECT_TRUE(std::filesystem::exists(server.Root() / "owner2/f2"));
    EXPECT_THAT(journals.Mds(),
                ElementsAre("LockFile name='owner2::f2' lock=0x0 level=2 -> 0x0 lock=" + Hex(own),
                            "UnlockFile name='owner2::f2' lock=" + Hex(own) + " -> 0x0"));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("unlink /owner2/f2 0x0286000d"));
    ExpectLogged(server, "unlink error:", 1);
  }
  {
    SCOPED_TRACE("another operation holds the file: the own lock goes back, then 0x9801F7");
    const uint64_t client_lock = TakeLock(*client, "f3", 2);
    EXPECT_EQ(client_lock, next_lock++);
    journals.Mark();
    // The deletion under the client lock is admitted at once and then waits in the unlink.
    ASSERT_TRUE(TestClient::SendDeleteFile(*client, "f3", "", client_lock));
    ASSERT_TRUE(server.WaitForText("Delete file '/owner2/f3'#"));
    const uint64_t own = next_lock++;
    EXPECT_EQ(TestClient::DeleteFile(*other, "f3", "", 0), 0x9801F7U);
    const auto first = client->Receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, 0U);
    EXPECT_THAT(journals.Mds(),
                ElementsAre("LockFile name='owner2::f3' lock=0x0 level=2 -> 0x0 lock=" + Hex(own),
                            "UnlockFile name='owner2::f3' lock=" + Hex(own) + " -> 0x0"));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("unlink /owner2/f3 0x00000000"));
    ExpectLogged(server, "Error while starting i/o:", 1);
  }
  // Answered, every command has gone too, whatever failed on its way.
  EXPECT_EQ(server.CommandsStillLive({"DeleteFileCommand"}), "");
  EXPECT_EQ(server.Stop(), 0);
}

// A deletion and the write stream on the same file: a running CreateFile holds the file, so a
// lock-0 deletion gives its own lock back and is refused; a CreateFile under a client lock after
// the deletion under that lock writes a new file at the name, not into the unlinked one.
TEST(DeleteFileTest, MeetsARunningCreateFileAndACreateAfterItWritesANewFile) {
  FileServerProcess server;
  // No Conflicts: the metadata server grants the deletion's own lock beside the client's, so
  // the server's own admission is what refuses.
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  auto writer = server.Connect("client_owner2");
  auto other = server.Connect("client_owner2");
  ASSERT_TRUE(writer && other);
  JournalSlice journals(server);
  uint64_t next_lock = kFirstLock;

  {
    SCOPED_TRACE("a CreateFile running on the file");
    server.WriteFile("owner2/c1", "old ");
    const uint64_t lock = TakeLock(*writer, "c1", 2);
    EXPECT_EQ(lock, next_lock++);
    ASSERT_TRUE(TestClient::StartLongRequest(*writer, TestClient::kCreateFileRequestId,
                                             TestClient::FileLockParameters("c1", "", lock)));
    const std::optional<TestClient::WriteFileStart> running =
        TestClient::ReceiveWriteFileStart(*writer, false);
    ASSERT_TRUE(running);
    ASSERT_EQ(running->code, 0U);
    EXPECT_EQ(running->start_offset, 4U);
    ASSERT_TRUE(writer->SendRaw(TestClient::SampleFrame("new ")));

    journals.Mark();
    const uint64_t own = next_lock++;
    EXPECT_EQ(TestClient::DeleteFile(*other, "c1", "", 0), 0x9801F7U);
    EXPECT_THAT(journals.Mds(),
                ElementsAre("LockFile name='owner2::c1' lock=0x0 level=2 -> 0x0 lock=" + Hex(own),
                            "UnlockFile name='owner2::c1' lock=" + Hex(own) + " -> 0x0"));
    for (const std::string& line : journals.Fesfs()) {
      EXPECT_NE(line.rfind("unlink ", 0), 0U) << line;
    }
    ExpectLogged(server, "Error while starting i/o:", 1);

    // The write goes on to its end untouched.
    ASSERT_TRUE(writer->SendRaw(TestClient::SampleFrame("data", true)));
    EXPECT_EQ(writer->ReadU32(), std::optional<uint32_t>(0));
    EXPECT_EQ(Contents(server.Root() / "owner2/c1"), "old new data");
  }
  {
    SCOPED_TRACE("a delete under a client lock, then a CreateFile under it");
    server.WriteFile("owner2/c2", "stale bytes");
    const uint64_t lock = TakeLock(*writer, "c2", 2);
    EXPECT_EQ(lock, next_lock++);
    EXPECT_EQ(TestClient::DeleteFile(*writer, "c2", "", lock), 0U);
    EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/c2"));

    journals.Mark();
    const std::optional<TestClient::WriteFileAnswer> written =
        TestClient::CreateFile(*writer, "c2", "", lock, "fresh");
    ASSERT_TRUE(written) << writer->LastError();
    EXPECT_EQ(written->start.code, 0U);
    EXPECT_EQ(written->start.start_offset, 0U);
    EXPECT_EQ(written->final_code, std::optional<uint32_t>(0));
    EXPECT_EQ(Contents(server.Root() / "owner2/c2"), "fresh");
    // The deletion dropped the lock's handle: the write asks for the lock's level and opens a
    // new file at the name.
    EXPECT_THAT(journals.Mds(),
                ElementsAre("GetLockInfo name='owner2::c2' lock=" + Hex(lock) + " -> 0x0 level=2"));
    const Lines calls = journals.Fesfs();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("open /owner2/c2 ", 0), 0U) << calls.front();
  }
  // Answered, every command has gone too.
  EXPECT_EQ(server.CommandsStillLive({"DeleteFileCommand", "CreateFileCommand"}), "");
  EXPECT_EQ(server.Stop(), 0);
}

// Without a metadata server nothing is deleted, renamed or opened.
TEST(NameChangeTest, WithoutAMetadataServerNothingIsTouched) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  auto client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  server.WriteFile("owner2/a", "a");
  const std::size_t calls = server.JournalLines().size();
  EXPECT_EQ(TestClient::DeleteFile(*client, "a", "", 0), 0x980034U);
  EXPECT_EQ(TestClient::RenameFile(*client, "a", "b", "", "", 0), 0x980034U);
  const auto opened = TestClient::ExtendedOpen(*client, {"a", "", 0x01, 0, 1});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->code, 0x980034U);
  EXPECT_EQ(server.JournalLines().size(), calls);
  EXPECT_EQ(Contents(server.Root() / "owner2/a"), "a");
  ExpectLogged(server, "MDS LockFile request error:", 3);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(RenameFileTest, TheMetadataServerRenamesFirstAndTheOwnLockGoesBackUnderTheNewName) {
  FileServerProcess server;
  server.UseMdsStandin("<Conflicts/>");
  ASSERT_TRUE(server.Start());
  auto client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  JournalSlice journals(server);
  uint64_t next_lock = kFirstLock;

  struct Row {
    const char* name;
    const char* source;
    const char* destination;
    uint32_t code;
    // The plug-in's calls after the LockFile and the RenameFileOverwrite.
    Lines fesfs;
  };

  server.WriteFile("owner2/r1", "one");
  const Row rows[] = {
      {"lock 0", "r1", "r2", 0, {"rename_safe /owner2/r1 /owner2/r2 0x00000000"}},
      {"a destination in new directories",
       "r2",
       "n1/n2/r3",
       0,
       {"rename_safe /owner2/r2 /owner2/n1/n2/r3 0x02850002", "mkdir /owner2/n1/n2 0x02850002",
        "mkdir /owner2/n1 0x00000000", "mkdir /owner2/n1/n2 0x00000000",
        "rename_safe /owner2/r2 /owner2/n1/n2/r3 0x00000000"}},
      {"onto its own name",
       "n1/n2/r3",
       "n1/n2/r3",
       0,
       {"rename_safe /owner2/n1/n2/r3 /owner2/n1/n2/r3 0x00000000"}},
      {"a missing source: the destination's directories are made, then 0x980028",
       "gone",
       "m1/m2/x",
       0x980028,
       {"rename_safe /owner2/gone /owner2/m1/m2/x 0x02850002", "mkdir /owner2/m1/m2 0x02850002",
        "mkdir /owner2/m1 0x00000000", "mkdir /owner2/m1/m2 0x00000000",
        "rename_safe /owner2/gone /owner2/m1/m2/x 0x02850002"}},
  };
  // Each row is sent as soon as the one before is answered, although most rename the file the
  // row before renamed: a command gives its admission back before it answers, and a rename's
  // admission goes with the file to its new name.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    journals.Mark();
    const uint64_t own = next_lock++;
    const std::string source = std::string("owner2::") + row.source;
    const std::string destination = std::string("owner2::") + row.destination;
    std::string mds_source = source;
    std::string mds_destination = destination;
    for (std::string* name : {&mds_source, &mds_destination}) {
      for (std::size_t slash = name->find('/'); slash != std::string::npos;
           slash = name->find('/')) {
        name->replace(slash, 1, "::");
      }
    }
    EXPECT_EQ(TestClient::RenameFile(*client, row.source, row.destination, "", "", 0), row.code);
    EXPECT_THAT(
        journals.Mds(),
        ElementsAre("LockFile name='" + mds_source + "' lock=0x0 level=2 -> 0x0 lock=" + Hex(own),
                    "RenameFileOverwrite source='" + mds_source + "' destination='" +
                        mds_destination + "' lock=" + Hex(own) + " -> 0x0",
                    "UnlockFile name='" + mds_destination + "' lock=" + Hex(own) + " -> 0x0"));
    EXPECT_THAT(journals.Fesfs(), ElementsAreArray(row.fesfs));
  }
  EXPECT_EQ(Contents(server.Root() / "owner2/n1/n2/r3"), "one");
  EXPECT_TRUE(std::filesystem::is_directory(server.Root() / "owner2/m1/m2"));
  ExpectLogged(server, "Rename file '/owner2/r1' to '/owner2/r2'#", 2);

  {
    SCOPED_TRACE("a parent-directory component in either path or sub: nothing is asked");
    journals.Mark();
    EXPECT_EQ(TestClient::RenameFile(*client, "../a", "b", "", "", 0), 0x98005CU);
    EXPECT_EQ(TestClient::RenameFile(*client, "a", "x/../b", "", "", 0), 0x98005CU);
    EXPECT_EQ(TestClient::RenameFile(*client, "a", "b", "..", "", 0), 0x98005CU);
    EXPECT_EQ(TestClient::RenameFile(*client, "a", "b", "", "..", 0), 0x98005CU);
    EXPECT_THAT(journals.Mds(), IsEmpty());
    EXPECT_THAT(journals.Fesfs(), IsEmpty());
  }
  {
    // The lock follows the file to its new name, its handle does not: a request under the
    // lock on the new name asks the metadata server and opens the file there anew.
    SCOPED_TRACE("a client lock, then a request under it on the new name");
    const uint64_t client_lock = TakeLock(*client, "c1", 2);
    EXPECT_EQ(client_lock, next_lock++);
    journals.Mark();
    EXPECT_EQ(TestClient::RenameFile(*client, "c1", "c2", "", "", client_lock), 0U);
    EXPECT_EQ(TestClient::DeleteFile(*client, "c2", "", client_lock), 0U);
    EXPECT_THAT(
        journals.Mds(),
        ElementsAre("RenameFileOverwrite source='owner2::c1' destination='owner2::c2' "
                    "lock=" +
                        Hex(client_lock) + " -> 0x0",
                    "GetLockInfo name='owner2::c2' lock=" + Hex(client_lock) + " -> 0x0 level=2"));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("rename_safe /owner2/c1 /owner2/c2 0x00000000",
                                              "open /owner2/c2 flags=0x182 0x00000000",
                                              "unlink /owner2/c2 0x00000000"));
  }
  // Answered, every command has gone too.
  EXPECT_EQ(server.CommandsStillLive({"RenameFileCommand", "DeleteFileCommand"}), "");
  EXPECT_EQ(server.Stop(), 0);
}

// The metadata server refuses the first rename; the plug-in fails the first rename_safe.
TEST(RenameFileTest, AFailedRenameGivesTheOwnLockBackUnderTheNameTheMetadataServerKnows) {
  FileServerProcess server(WithPlugin("fail=rename_safe:0x0286000D:1"));
  server.UseMdsStandin("<Fail>RenameFileOverwrite:0x9800A1:1</Fail>");
  ASSERT_TRUE(server.Start());
  auto client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  JournalSlice journals(server);
  server.WriteFile("owner2/f1", "f");
  {
    SCOPED_TRACE("the metadata server refuses: back under the source, no plug-in call");
    journals.Mark();
    EXPECT_EQ(TestClient::RenameFile(*client, "f1", "f2", "", "", 0), 0x9800A1U);
    EXPECT_THAT(
        journals.Mds(),
        ElementsAre("LockFile name='owner2::f1' lock=0x0 level=2 -> 0x0 lock=" + Hex(kFirstLock),
                    "RenameFileOverwrite source='owner2::f1' destination='owner2::f2' lock=" +
                        Hex(kFirstLock) + " -> 0x9800a1",
                    "UnlockFile name='owner2::f1' lock=" + Hex(kFirstLock) + " -> 0x0"));
    EXPECT_THAT(journals.Fesfs(), IsEmpty());
    ExpectLogged(server, "MDS RenameFile request error:", 1);
  }
  {
    // The stand-in refuses an unlock under a name its lock is not on: the success shows that
    // the metadata server kept the new name.
    SCOPED_TRACE("rename_safe fails: its error, the own lock back under the destination");
    journals.Mark();
    const uint64_t own = kFirstLock + 1;
    EXPECT_EQ(TestClient::RenameFile(*client, "f1", "f2", "", "", 0), 0x980071U);
    EXPECT_THAT(
        journals.Mds(),
        ElementsAre("LockFile name='owner2::f1' lock=0x0 level=2 -> 0x0 lock=" + Hex(own),
                    "RenameFileOverwrite source='owner2::f1' destination='owner2::f2' lock=" +
                        Hex(own) + " -> 0x0",
                    "UnlockFile name='owner2::f2' lock=" + Hex(own) + " -> 0x0"));
    EXPECT_THAT(journals.Fesfs(), ElementsAre("rename_safe /owner2/f1 /owner2/f2 0x0286000d"));
    EXPECT_EQ(Contents(server.Root() / "owner2/f1"), "f");
    ExpectLogged(server, "rename_safe error:", 1);
  }
  // Answered, every command has gone too, whatever failed on its way.
  EXPECT_EQ(server.CommandsStillLive({"RenameFileCommand"}), "");
  EXPECT_EQ(server.Stop(), 0);
}

// A rename under a client lock whose source went away after its admission: the plug-in's
// rename finds no file, once the metadata server has moved the lock to the destination. The
// source here is removed behind the server's back while the lock's handle is cached, so the
// admission succeeds on that handle; a delete through another front end, or a rename of a
// folder above the source, meets the rename in the same place. The lock's name is given back
// (destination to source) unless the metadata server refuses it, and every handle cached for
// the source is forgotten: the next request under the lock asks the metadata server where the
// lock is.
TEST(RenameFileTest, ALockedRenameWhoseSourceWentAwayGivesTheLocksNameBack) {
  FileServerProcess server;
  server.UseMdsStandin("<Conflicts/>");
  ASSERT_TRUE(server.Start());
  auto one = server.Connect("client_owner2");
  auto two = server.Connect("client_owner2");
  ASSERT_TRUE(one && two);
  JournalSlice journals(server);

  struct Row {
    const char* name;
    const char* source;
    const char* destination;
    uint8_t type;
    // Another client holds a shared lock on the source: the metadata server refuses to rename
    // the lock back over it, and the lock stays on the destination there.
    bool source_held;
  };

  const Row rows[] = {
      {"an exclusive lock", "g1", "g2", 2, false},
      {"a normal lock, to a file in a folder", "h1", "hd/h2", 1, false},
      {"a shared lock beside another client's: not given back", "k1", "k2", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string source = row.source;
    const std::string destination = row.destination;
    const std::filesystem::path on_disk = server.Root() / "owner2";
    server.WriteFile("owner2/" + source, "SRC");
    const uint64_t lock = TakeLock(*one, source, row.type);
    const uint64_t other = row.source_held ? TakeLock(*two, source, 0) : 0;
    server.WriteFile("owner2/" + destination, "KEEP");
    ASSERT_TRUE(std::filesystem::remove(on_disk / source));

    journals.Mark();
    EXPECT_EQ(TestClient::RenameFile(*one, source, destination, "", "", lock), 0x980028U);
    std::string mds_destination = "owner2::" + destination;
    if (const std::size_t slash = mds_destination.find('/'); slash != std::string::npos) {
      mds_destination.replace(slash, 1, "::");
    }
    const std::string mds_source = "owner2::" + source;
    EXPECT_THAT(journals.Mds(),
                ElementsAre("RenameFileOverwrite source='" + mds_source + "' destination='" +
                                mds_destination + "' lock=" + Hex(lock) + " -> 0x0",
                            "RenameFileOverwrite source='" + mds_destination + "' destination='" +
                                mds_source + "' lock=" + Hex(lock) + " -> " +
                                (row.source_held ? "0x9800a0" : "0x0")));
    EXPECT_EQ(Contents(on_disk / destination), "KEEP");
    EXPECT_FALSE(std::filesystem::exists(on_disk / source));

    // Where the metadata server does not hold the lock, a request under it is refused there
    // and changes nothing.
    const std::string& elsewhere = row.source_held ? source : destination;
    EXPECT_EQ(TestClient::DeleteFile(*one, elsewhere, "", lock), 0x9800A1U);
    EXPECT_EQ(Contents(on_disk / destination), "KEEP");
    if (row.source_held) {
      // Both locks are where the metadata server kept them: the stand-in refuses an unlock
      // under a name its lock is not on.
      EXPECT_EQ(TestClient::UnlockFile(*two, source, "", other), 0U);
      EXPECT_EQ(TestClient::UnlockFile(*one, destination, "", lock), 0U);
      continue;
    }
    // Back on the source, the lock writes a new file there, not into the removed one.
    const std::optional<TestClient::WriteFileAnswer> written =
        TestClient::CreateFile(*one, source, "", lock, "NEW");
    ASSERT_TRUE(written) << one->LastError();
    EXPECT_EQ(written->start.code, 0U);
    EXPECT_EQ(written->final_code, std::optional<uint32_t>(0));
    EXPECT_EQ(Contents(on_disk / source), "NEW");
    EXPECT_EQ(TestClient::UnlockFile(*one, source, "", lock), 0U);
  }
  // One line for the lock left on the destination, naming it and both names.
  ExpectLogged(server, "not given back to '/owner2/k1'", 1);
  EXPECT_EQ(server.CommandsStillLive({"RenameFileCommand"}), "");
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace Kestrova
