// Several front ends on one cluster: two server processes over one storage root and one
// metadata server that refuses conflicting locks. A client holds a lock through front end A
// while a client of front end B deletes, renames or swaps the file; A's next write under the
// lock must land where the operator's manual says, never in an unlinked file or at a name the
// request did not give. And a file removed on disk behind the server.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

constexpr uint32_t kConflict = 0x9800A0;
constexpr uint32_t kUnknownLock = 0x9800A1;
constexpr uint32_t kNoSuchFile = 0x980028;

// Every locked request opens its file by name and closes it at its end.
const char kByName[] = "<OpenLockedFilesByName/>";

FileServerProcess::Options FrontEnd(const std::string& suffix) {
  FileServerProcess::Options options;
  options.extra_configuration = kByName;
  options.folder_suffix = suffix;
  return options;
}

// The files of the user owner2, whom both front ends serve.
struct Disk {
  const FileServerProcess& server;

  std::filesystem::path At(const std::string& name) const {
    return server.Root() / "owner2" / name;
  }

  // The bytes at `name`; nullopt when there is no file.
  std::optional<std::string> Read(const std::string& name) const {
    if (!std::filesystem::exists(At(name))) {
      return std::nullopt;
    }
    return Testing::ReadDisk(At(name));
  }

  void Put(const std::string& name, const std::string& bytes) const {
    server.WriteFile("owner2/" + name, bytes);
  }
};

// Waits until every handle the plug-in handed out to `server` has been closed again: with the
// files opened by name, none outlives the request that opened it.
bool AllHandlesClosed(const FileServerProcess& server) {
  return server.WaitForJournal("", [](const std::vector<std::string>& lines) {
    return Testing::UnpairedHandles(lines).empty();
  });
}

// One file "f" locked exclusively through A (lock L) and written under the lock there, a second
// file "g", and what a client of B then does. Each row's files are its own.
struct Row {
  const char* name;
  // B's request, given the three names and L: its expected code is `b_code`.
  std::function<std::optional<uint32_t>(Client& b, const std::string& f, const std::string& g,
                                        const std::string& h, uint64_t lock)>
      at_b;
  uint32_t b_code;
  // A's write under L naming "f" then answers `a_code`, and the files hold (nullopt: no file)
  // these, with W the bytes of that write.
  uint32_t a_code;
  std::optional<std::string> f;
  std::optional<std::string> g;
  std::optional<std::string> h;
};

TEST(FrontEndsTest, AWriteUnderALockLandsAtItsNameWhateverAnotherFrontEndDid) {
  FileServerProcess a(FrontEnd("_a"));
  a.UseMdsStandin("<Conflicts/>");
  ASSERT_TRUE(a.Start());
  FileServerProcess b(FrontEnd("_b"));
  b.JoinClusterOf(a);
  ASSERT_TRUE(b.Start());
  const std::unique_ptr<Client> one = a.Connect("client_owner2");
  const std::unique_ptr<Client> two = b.Connect("client_owner2");
  ASSERT_TRUE(one && two);
  const Disk disk{a};

  // Before B's request: f holds "F1" ("1" written under L through A), g holds "G"; A then
  // writes "W" under L.
  const Row rows[] = {
      // With lock 0, B takes a lock of its own first, which L refuses.
      {"delete at B",
       [](Client& c, const std::string& f, const std::string&, const std::string&, uint64_t) {
         return TestClient::DeleteFile(c, f, "", 0);
       },
       kConflict, 0, "F1W", "G", std::nullopt},
      {"rename away at B",
       [](Client& c, const std::string& f, const std::string&, const std::string& h, uint64_t) {
         return TestClient::RenameFile(c, f, h, "", "", 0);
       },
       kConflict, 0, "F1W", "G", std::nullopt},
      {"rename over it at B",
       [](Client& c, const std::string& f, const std::string& g, const std::string&, uint64_t) {
         return TestClient::RenameFile(c, g, f, "", "", 0);
       },
       kConflict, 0, "F1W", "G", std::nullopt},
      // A swap asks nothing of the metadata server: the write goes into the file now at f.
      {"swap at B",
       [](Client& c, const std::string& f, const std::string& g, const std::string&, uint64_t) {
         return TestClient::SwapFiles(c, {f, "", 0}, {g, "", 0});
       },
       0, 0, "GW", "F1", std::nullopt},
      // L itself used at B: the metadata server moves it with the rename, so it no longer
      // covers f.
      {"rename away under L at B",
       [](Client& c, const std::string& f, const std::string&, const std::string& h,
          uint64_t lock) { return TestClient::RenameFile(c, f, h, "", "", lock); },
       0, kUnknownLock, std::nullopt, "G", "F1"},
      // A delete under L leaves L on the name: the write makes the file anew there.
      {"delete under L at B",
       [](Client& c, const std::string& f, const std::string&, const std::string&, uint64_t lock) {
         return TestClient::DeleteFile(c, f, "", lock);
       },
       0, 0, "W", "G", std::nullopt},
      {"swap under L at B",
       [](Client& c, const std::string& f, const std::string& g, const std::string&,
          uint64_t lock) {
         return TestClient::SwapFiles(c, {f, "", lock}, {g, "", 0});
       },
       0, 0, "GW", "F1", std::nullopt},
  };

  struct Writer {
    const char* name;
    std::function<std::optional<uint32_t>(const std::string& f, uint64_t lock,
                                          const std::string& data)>
        write;
  };

  const Writer writers[] = {
      {"CreateFile",
       [&](const std::string& f, uint64_t lock, const std::string& data) {
         return Testing::CreateOrReplace(*one, f, lock, data);
       }},
      {"AppendFile",
       [&](const std::string& f, uint64_t lock, const std::string& data) {
         const std::optional<uint32_t> code = Testing::AppendOnNewConnection(a, f, lock, data);
         // An append ends when its client goes: the next request on the file waits for its
         // handle to close, or would meet its admission still held (0x9801F7).
         EXPECT_TRUE(AllHandlesClosed(a));
         return code;
       }},
  };

  int index = 0;
  for (const Writer& writer : writers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(writer.name) + " after " + row.name);
      const std::string base = "r" + std::to_string(index++);
      const std::string f = base + "f";
      const std::string g = base + "g";
      const std::string h = base + "h";
      disk.Put(f, "F");
      disk.Put(g, "G");
      const uint64_t lock = Testing::TakeLock(*one, f, 2);
      ASSERT_NE(lock, 0U);
      // A has written under L before: a front end that kept the handle would write through it.
      ASSERT_EQ(writer.write(f, lock, "1"), std::optional<uint32_t>(0));
      ASSERT_EQ(disk.Read(f), std::optional<std::string>("F1"));

      EXPECT_EQ(row.at_b(*two, f, g, h, lock), std::optional<uint32_t>(row.b_code));
      EXPECT_EQ(writer.write(f, lock, "W"), std::optional<uint32_t>(row.a_code));
      EXPECT_EQ(disk.Read(f), row.f);
      EXPECT_EQ(disk.Read(g), row.g);
      EXPECT_EQ(disk.Read(h), row.h);
    }
  }
  // No handle outlives its request at either front end.
  EXPECT_TRUE(AllHandlesClosed(a))
      << ::testing::PrintToString(Testing::UnpairedHandles(a.JournalLines()));
  EXPECT_TRUE(AllHandlesClosed(b))
      << ::testing::PrintToString(Testing::UnpairedHandles(b.JournalLines()));
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(a), "");
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(b), "");
  EXPECT_EQ(b.Stop(), 0);
  EXPECT_EQ(a.Stop(), 0);
}

// A file removed on disk behind the server (by another front end's plug-in, or by hand), after
// a request under the lock had opened it: the requests that do not add data answer "no such
// file" and make nothing; a write makes the file anew at its name.
TEST(FrontEndsTest, UnderALockAFileRemovedOnDiskIsNoSuchFile) {
  FileServerProcess server(FrontEnd(""));
  server.UseMdsStandin("<Conflicts/>");
  ASSERT_TRUE(server.Start());
  const std::unique_ptr<Client> one = server.Connect("client_owner2");
  ASSERT_TRUE(one);
  const Disk disk{server};

  struct Case {
    const char* name;
    std::function<std::optional<uint32_t>(const std::string& f, uint64_t lock)> run;
    uint32_t code;
    std::optional<std::string> after;
  };

  const Case cases[] = {
      {"truncate",
       [&](const std::string& f, uint64_t lock) {
         return TestClient::TruncateFile(*one, f, "", lock, 0);
       },
       kNoSuchFile, std::nullopt},
      {"sparse",
       [&](const std::string& f, uint64_t lock) {
         return TestClient::SparseFile(*one, f, "", lock, {0, 4096});
       },
       kNoSuchFile, std::nullopt},
      {"delete",
       [&](const std::string& f, uint64_t lock) {
         return TestClient::DeleteFile(*one, f, "", lock);
       },
       kNoSuchFile, std::nullopt},
      {"CreateFile",
       [&](const std::string& f, uint64_t lock) {
         return Testing::CreateOrReplace(*one, f, lock, "W");
       },
       0, "W"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string f = std::string("gone_") + each.name;
    disk.Put(f, "FF");
    const uint64_t lock = Testing::TakeLock(*one, f, 2);
    ASSERT_NE(lock, 0U);
    // A request under the lock opened the file: a front end that kept the handle would act on
    // the removed file through it.
    ASSERT_EQ(TestClient::TruncateFile(*one, f, "", lock, 1), std::optional<uint32_t>(0));
    ASSERT_EQ(disk.Read(f), std::optional<std::string>("F"));
    ASSERT_TRUE(std::filesystem::remove(disk.At(f)));

    EXPECT_EQ(each.run(f, lock), std::optional<uint32_t>(each.code));
    EXPECT_EQ(disk.Read(f), each.after);
  }
  EXPECT_TRUE(AllHandlesClosed(server))
      << ::testing::PrintToString(Testing::UnpairedHandles(server.JournalLines()));
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace Kestrova
