// Handles and admissions follow their files through swaps, renames, deletes and relocks, and a
// refused request changes nothing: sequences of ordinary requests from the wire, each checking
// where every acknowledged byte landed, that refused requests left the files as they were, that
// every handle the plug-in handed out was closed once, and that every command ended.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_helper.h"
#include "e2e/fault_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using TestClient::LockedName;
using Testing::CreateOrReplace;
using Testing::FileServerProcess;

// Two connections of one owner; files are at owner2/<name> below the root.
struct Env {
  FileServerProcess& server;
  Client& one;
  Client& two;

  std::filesystem::path At(const std::string& name) const {
    return server.Root() / "owner2" / name;
  }

  std::string Disk(const std::string& name) const { return Testing::ReadDisk(At(name)); }

  bool Exists(const std::string& name) const { return std::filesystem::exists(At(name)); }

  void Put(const std::string& name, const std::string& bytes) const {
    server.WriteFile("owner2/" + name, bytes);
  }

  std::string Digest() const { return FaultTesting::TreeDigest(server.Root() / "owner2"); }

  // Whether the file comes to hold `bytes` within a generous bound: a running stream's sample
  // is written after its frame was sent, with no answer to wait for.
  bool DiskBecomes(const std::string& name, const std::string& bytes) const {
    return Testing::PollUntil([&] { return Disk(name) == bytes; });
  }
};

// A CreateFile (or ReplaceFile) that has begun and sent its first bytes, and is ended on
// demand.
class RunningCreate {
 public:
  RunningCreate(Client& client, const std::string& name, uint64_t lock, const std::string& first,
                bool replace = false)
      : client_(client) {
    started_ = TestClient::StartLongRequest(
        client_, replace ? TestClient::kReplaceFileRequestId : TestClient::kCreateFileRequestId,
        TestClient::FileLockParameters(name, "", lock));
    const std::optional<TestClient::WriteFileStart> start =
        started_ ? TestClient::ReceiveWriteFileStart(client_, replace) : std::nullopt;
    started_ = start && start->code == 0 && client_.SendRaw(TestClient::SampleFrame(first));
  }

  bool Started() const { return started_; }

  // Sends the last bytes: the final code.
  std::optional<uint32_t> End(const std::string& last) {
    if (!client_.SendRaw(TestClient::SampleFrame(last, true))) {
      return std::nullopt;
    }
    return client_.ReadU32();
  }

 private:
  Client& client_;
  bool started_ = false;
};

uint64_t Lock(Client& client, const std::string& name, uint8_t type) {
  return Testing::TakeLock(client, name, type);
}

constexpr uint32_t kConflict = 0x9801F7;

struct Row {
  const char* name;
  std::function<void(const Env&)> run;
};

// A swap of two written files: "A1" under a lock of the first connection, "B2" under one of
// the second. The swap names each file under its lock or with lock 0 (the lock then stays
// cached); afterwards the first lock writes "XX", the second `second_after` (before the first
// when `second_writes_first`), or the second lock is given back before the swap when
// `second_after` is empty. Each lock's bytes land in the file now at its name.
struct SwapCase {
  const char* name;
  const char* first;
  uint8_t first_type;
  bool first_in_swap = false;
  const char* second;
  uint8_t second_type;
  bool second_in_swap = false;
  std::string second_after = {};
  bool second_writes_first = false;
};

// The lines of the server's output that tell a swap command has gone. A swap's admissions end
// when its command is freed, which may come just after the client read its answer: a write
// sent at once may still meet them (0x9801F7).
std::size_t SwapsGone(const std::string& output) {
  std::size_t gone = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Swap files '") != std::string::npos &&
        line.find("Destroying.") != std::string::npos) {
      ++gone;
    }
  }
  return gone;
}

void RunSwap(const Env& env, const SwapCase& swap) {
  const uint64_t l1 = Lock(env.one, swap.first, swap.first_type);
  ASSERT_EQ(CreateOrReplace(env.one, swap.first, l1, "A1"), 0U);
  const uint64_t l2 = Lock(env.two, swap.second, swap.second_type);
  ASSERT_EQ(CreateOrReplace(env.two, swap.second, l2, "B2"), 0U);
  const bool second_kept = !swap.second_after.empty();
  if (!second_kept) {
    ASSERT_EQ(TestClient::UnlockFile(env.two, swap.second, "", l2), 0U);
  }
  const std::size_t swaps_gone = SwapsGone(env.server.Output());
  ASSERT_EQ(TestClient::SwapFiles(env.one, {swap.first, "", swap.first_in_swap ? l1 : 0},
                                  {swap.second, "", swap.second_in_swap ? l2 : 0}),
            0U);
  ASSERT_TRUE(env.server.WaitForOutput(
      [&](const std::string& output) { return SwapsGone(output) > swaps_gone; }));
  const auto write_second = [&] {
    EXPECT_EQ(CreateOrReplace(env.two, swap.second, l2, swap.second_after), 0U);
  };
  if (second_kept && swap.second_writes_first) {
    write_second();
  }
  EXPECT_EQ(CreateOrReplace(env.one, swap.first, l1, "XX"), 0U);
  if (second_kept && !swap.second_writes_first) {
    write_second();
  }
  EXPECT_EQ(env.Disk(swap.first), "B2XX");
  EXPECT_EQ(env.Disk(swap.second), "A1" + swap.second_after);
  EXPECT_EQ(TestClient::UnlockFile(env.one, swap.first, "", l1), 0U);
  if (second_kept) {
    EXPECT_EQ(TestClient::UnlockFile(env.two, swap.second, "", l2), 0U);
  }
}

Row Swap(SwapCase swap) {
  return {swap.name, [swap = std::move(swap)](const Env& env) {
            RunSwap(env, swap);
          }};
}

const Row kRows[] = {
    Swap({.name = "swap without locks, a third lock cached on the first name",
          .first = "s1",
          .first_type = 1,
          .second = "s2",
          .second_type = 1}),
    Swap({.name = "swap under both locks",
          .first = "t1",
          .first_type = 2,
          .first_in_swap = true,
          .second = "t2",
          .second_type = 2,
          .second_in_swap = true,
          .second_after = "YY"}),
    Swap({.name = "swap under the first lock, a third lock cached on the second name",
          .first = "u1",
          .first_type = 2,
          .first_in_swap = true,
          .second = "u2",
          .second_type = 1,
          .second_after = "ZZ",
          .second_writes_first = true}),
    {"rename over a file with a cached lock",
     [](const Env& env) {
       const uint64_t ld = Lock(env.one, "rd", 1);
       ASSERT_EQ(CreateOrReplace(env.one, "rd", ld, "D1"), 0U);
       env.Put("rs", "S");
       ASSERT_EQ(TestClient::RenameFile(env.two, "rs", "rd", "", "", 0), 0U);
       EXPECT_EQ(CreateOrReplace(env.one, "rd", ld, "D2"), 0U);
       EXPECT_EQ(env.Disk("rd"), "SD2");
       EXPECT_FALSE(env.Exists("rs"));
       EXPECT_EQ(TestClient::UnlockFile(env.one, "rd", "", ld), 0U);
     }},
    {"rename over a file with a running stream",
     [](const Env& env) {
       const uint64_t ld = Lock(env.one, "qd", 1);
       ASSERT_EQ(CreateOrReplace(env.one, "qd", ld, "D1"), 0U);
       env.Put("qs", "S");
       RunningCreate running(env.one, "qd", ld, "D2");
       ASSERT_TRUE(running.Started());
       ASSERT_EQ(TestClient::RenameFile(env.two, "qs", "qd", "", "", 0), 0U);
       // The stream goes on in the file it began in, which the rename unlinked.
       EXPECT_EQ(running.End("D3"), 0U);
       EXPECT_EQ(env.Disk("qd"), "S");
       // A new request under the lock reaches the file at the name now.
       EXPECT_EQ(CreateOrReplace(env.one, "qd", ld, "D4"), 0U);
       EXPECT_EQ(env.Disk("qd"), "SD4");
       EXPECT_EQ(TestClient::UnlockFile(env.one, "qd", "", ld), 0U);
     }},
    {"rename of a folder with cached locks and a running stream below it",
     [](const Env& env) {
       const uint64_t lx = Lock(env.one, "d/x", 1);
       ASSERT_EQ(CreateOrReplace(env.one, "d/x", lx, "X1"), 0U);
       const uint64_t ly = Lock(env.one, "d/sub/y", 1);
       RunningCreate running(env.one, "d/sub/y", ly, "Y1");
       ASSERT_TRUE(running.Started());
       // A lock-0 delete meets the running stream before and after the rename.
       EXPECT_EQ(TestClient::DeleteFile(env.two, "d/sub/y", "", 0), kConflict);
       ASSERT_EQ(TestClient::RenameFile(env.two, "d", "e", "", "", 0), 0U);
       const std::string before = env.Digest();
       EXPECT_EQ(TestClient::DeleteFile(env.two, "e/sub/y", "", 0), kConflict);
       EXPECT_EQ(env.Digest(), before);
       EXPECT_EQ(running.End("Y2"), 0U);
       EXPECT_EQ(env.Disk("e/sub/y"), "Y1Y2");
       // The lock names d/x at the metadata server: its bytes go to the file of that name.
       EXPECT_EQ(CreateOrReplace(env.one, "d/x", lx, "X2"), 0U);
       EXPECT_EQ(env.Disk("d/x"), "X2");
       EXPECT_EQ(env.Disk("e/x"), "X1");
       EXPECT_EQ(TestClient::UnlockFile(env.one, "d/x", "", lx), 0U);
       EXPECT_EQ(TestClient::UnlockFile(env.one, "d/sub/y", "", ly), 0U);
     }},
    {"lock, then rename under the lock, write, unlock",
     [](const Env& env) {
       env.Put("la", "old");
       const uint64_t lock = Lock(env.one, "la", 2);
       ASSERT_EQ(TestClient::RenameFile(env.one, "la", "lb", "", "", lock), 0U);
       EXPECT_FALSE(env.Exists("la"));
       EXPECT_EQ(CreateOrReplace(env.one, "lb", lock, "W"), 0U);
       EXPECT_EQ(env.Disk("lb"), "oldW");
       EXPECT_EQ(TestClient::UnlockFile(env.one, "lb", "", lock), 0U);
     }},
    {"rename under a lock refused by a running stream changes nothing",
     [](const Env& env) {
       const uint64_t lock = Lock(env.one, "ma", 2);
       ASSERT_EQ(CreateOrReplace(env.one, "ma", lock, "M1"), 0U);
       RunningCreate running(env.one, "ma", lock, "M2");
       ASSERT_TRUE(running.Started());
       // The tree is taken once the running stream's sample is in: what follows must not
       // change it.
       ASSERT_TRUE(env.DiskBecomes("ma", "M1M2"));
       const std::string before = env.Digest();
       EXPECT_EQ(TestClient::RenameFile(env.two, "ma", "mb", "", "", lock), kConflict);
       EXPECT_EQ(env.Digest(), before);
       EXPECT_EQ(running.End("M3"), 0U);
       EXPECT_EQ(env.Disk("ma"), "M1M2M3");
       // The metadata server still knows the lock under the old name.
       EXPECT_EQ(TestClient::UnlockFile(env.one, "ma", "", lock), 0U);
     }},
    {"a lock upgraded from shared writes",
     [](const Env& env) {
       const auto opened = TestClient::ExtendedOpen(env.one, {"up", "", 0x01, 0, 0});
       ASSERT_TRUE(opened && opened->code == 0 && opened->value);
       const uint64_t lock = opened->value->lock;
       const auto relocked = TestClient::LockFile(env.one, "up", "", lock, 1);
       ASSERT_TRUE(relocked);
       ASSERT_EQ(relocked->code, 0U);
       EXPECT_EQ(CreateOrReplace(env.one, "up", lock, "U1"), 0U);
       EXPECT_EQ(env.Disk("up"), "U1");
       EXPECT_EQ(TestClient::UnlockFile(env.one, "up", "", lock), 0U);
     }},
    {"a lock downgraded to shared no longer writes",
     [](const Env& env) {
       const uint64_t lock = Lock(env.one, "down", 1);
       ASSERT_EQ(CreateOrReplace(env.one, "down", lock, "V1"), 0U);
       const auto relocked = TestClient::LockFile(env.one, "down", "", lock, 0);
       ASSERT_TRUE(relocked);
       ASSERT_EQ(relocked->code, 0U);
       const std::string before = env.Digest();
       const std::optional<uint32_t> refused = CreateOrReplace(env.one, "down", lock, "V2");
       ASSERT_TRUE(refused);
       EXPECT_NE(*refused, 0U);
       EXPECT_EQ(env.Digest(), before);
       EXPECT_EQ(env.Disk("down"), "V1");
       EXPECT_EQ(TestClient::UnlockFile(env.one, "down", "", lock), 0U);
     }},
    {"a replace refused beside a running create leaves the file",
     [](const Env& env) {
       env.Put("rep", "OLD");
       const uint64_t lock = Lock(env.one, "rep", 2);
       RunningCreate running(env.one, "rep", lock, "N1");
       ASSERT_TRUE(running.Started());
       EXPECT_EQ(CreateOrReplace(env.two, "rep", lock, "R", true), kConflict);
       EXPECT_EQ(running.End("N2"), 0U);
       EXPECT_EQ(env.Disk("rep"), "OLDN1N2");
       // Admitted, the replace empties the file first.
       EXPECT_EQ(CreateOrReplace(env.two, "rep", lock, "R", true), 0U);
       EXPECT_EQ(env.Disk("rep"), "R");
       EXPECT_EQ(TestClient::UnlockFile(env.one, "rep", "", lock), 0U);
     }},
    {"a delete under a cached lock, then a write under it",
     [](const Env& env) {
       const uint64_t lock = Lock(env.one, "del", 2);
       ASSERT_EQ(CreateOrReplace(env.one, "del", lock, "Z"), 0U);
       EXPECT_EQ(TestClient::DeleteFile(env.two, "del", "", 0), 0U);
       EXPECT_FALSE(env.Exists("del"));
       EXPECT_EQ(CreateOrReplace(env.one, "del", lock, "DATA"), 0U);
       EXPECT_EQ(env.Disk("del"), "DATA");
       EXPECT_EQ(TestClient::UnlockFile(env.one, "del", "", lock), 0U);
     }},
    {"deletes racing locked opens never leave the lock on an unlinked file",
     [](const Env& env) {
       const uint64_t lock = Lock(env.one, "race", 2);
       for (int attempt = 0; attempt < 40; ++attempt) {
         SCOPED_TRACE(attempt);
         ASSERT_EQ(TestClient::DeleteFile(env.two, "race", "", 0), 0U);
         // Both at once: either order is allowed, and either may be refused by the other.
         std::optional<uint32_t> deleted;
         std::thread deleter([&] { deleted = TestClient::DeleteFile(env.two, "race", "", 0); });
         // The locked open of a CreateFile, or of an extended open that keeps the lock.
         std::optional<uint32_t> written;
         if (attempt % 2 == 0) {
           written = CreateOrReplace(env.one, "race", lock, "Z");
         } else {
           const auto opened = TestClient::ExtendedOpen(env.one, {"race", "", 0x01, lock, 2});
           written = opened ? std::optional<uint32_t>(opened->code) : std::nullopt;
         }
         deleter.join();
         ASSERT_TRUE(deleted && written);
         // Whatever happened, a write under the lock now lands in the file of the name.
         const std::optional<uint32_t> data = CreateOrReplace(env.one, "race", lock, "DATA");
         ASSERT_TRUE(data);
         if (*data == 0) {
           const std::string bytes = env.Disk("race");
           EXPECT_TRUE(bytes == "DATA" || bytes == "ZDATA") << bytes;
         } else {
           EXPECT_NE(*data, 0x980411U);
         }
       }
       EXPECT_EQ(TestClient::UnlockFile(env.one, "race", "", lock), 0U);
     }},
};

// ----- Locked opens that must not create, read-only handles, refused relocks ----------------

constexpr uint32_t kNoSuchFile = 0x980028;
constexpr uint32_t kDisplaced = 0x980410;

// How a locked file goes away behind its lock.
enum class Vanish {
  Deleted,
  RenamedAway,
  RemovedOnDisk
};

const char* VanishName(Vanish how) {
  switch (how) {
    case Vanish::Deleted:
      return "deleted by another client";
    case Vanish::RenamedAway:
      return "renamed away by another client";
    default:
      return "removed behind the server's back";
  }
}

void VanishFile(const Env& env, const std::string& name, Vanish how) {
  switch (how) {
    case Vanish::Deleted:
      ASSERT_EQ(TestClient::DeleteFile(env.two, name, "", 0), 0U);
      break;
    case Vanish::RenamedAway:
      ASSERT_EQ(TestClient::RenameFile(env.two, name, name + ".away", "", "", 0), 0U);
      break;
    case Vanish::RemovedOnDisk:
      ASSERT_TRUE(std::filesystem::remove(env.At(name)));
      break;
  }
  ASSERT_FALSE(env.Exists(name));
}

// Waits until the metadata server has decided `count` requests of `type` in all.
bool WaitForMds(const Env& env, const std::string& type, std::size_t count) {
  return Testing::PollUntil([&] { return env.server.MdsJournal(type).size() >= count; });
}

// A rename under a normal or exclusive lock whose source went away answers "no such file",
// asks no rename of the metadata server, and leaves every file as it was.
void RunVanishedRename(const Env& env, uint8_t type, Vanish how) {
  SCOPED_TRACE(VanishName(how));
  const std::string tag = std::to_string(type) + std::to_string(static_cast<int>(how));
  const std::string source = "vs" + tag;
  const std::string destination = "vd" + tag;
  env.Put(source, "SRC");
  const uint64_t lock = Lock(env.one, source, type);
  VanishFile(env, source, how);
  env.Put(destination, "KEEP");
  const std::string before = env.Digest();
  const std::size_t renames = env.server.MdsJournal("RenameFileOverwrite").size();
  EXPECT_EQ(TestClient::RenameFile(env.one, source, destination, "", "", lock), kNoSuchFile);
  EXPECT_EQ(env.Disk(destination), "KEEP");
  EXPECT_FALSE(env.Exists(source));
  EXPECT_EQ(env.Digest(), before);
  EXPECT_EQ(env.server.MdsJournal("RenameFileOverwrite").size(), renames);
  EXPECT_EQ(TestClient::UnlockFile(env.one, source, "", lock), 0U);
}

// Every locked request that only changes or reads an existing file: on a file that went away
// under a normal or exclusive lock it answers "no such file" and makes nothing.
void RunVanishedChange(const Env& env, uint8_t type) {
  struct Change {
    const char* name;
    std::function<std::optional<uint32_t>(const std::string&, uint64_t)> run;
  };

  const Change changes[] = {
      {"truncate",
       [&](const std::string& name, uint64_t lock) {
         return TestClient::TruncateFile(env.one, name, "", lock, 2);
       }},
      {"sparse",
       [&](const std::string& name, uint64_t lock) {
         return TestClient::SparseFile(env.one, name, "", lock, {0, 4096});
       }},
      {"swap",
       [&](const std::string& name, uint64_t lock) {
         return TestClient::SwapFiles(env.one, {name, "", lock}, {name + ".other", "", 0});
       }},
      {"clone of the source",
       [&](const std::string& name, uint64_t lock) {
         return TestClient::CloneFile(env.one, {name, "", lock}, name + ".copy", "");
       }},
  };
  int index = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string name = "vc" + std::to_string(type) + std::to_string(++index);
    env.Put(name, "SRC");
    const uint64_t lock = Lock(env.one, name, type);
    VanishFile(env, name, Vanish::Deleted);
    env.Put(name + ".other", "OTHER");
    const std::string before = env.Digest();
    EXPECT_EQ(change.run(name, lock), std::optional<uint32_t>(kNoSuchFile));
    EXPECT_FALSE(env.Exists(name));
    EXPECT_EQ(env.Digest(), before);
    EXPECT_EQ(TestClient::UnlockFile(env.one, name, "", lock), 0U);
  }
}

// An extended open that replaces locks opens the file read-only; the first write request under
// the granted lock then opens it for writing.
void RunReplacedLocksThenWrite(const Env& env, uint8_t flags, uint8_t type, int op) {
  static const char* const kOps[] = {"CreateFile", "ReplaceFile", "AppendFile", "TruncateFile"};
  SCOPED_TRACE(kOps[op]);
  const std::string name = "eo" + std::to_string(flags) + std::to_string(type) + std::to_string(op);
  // Without CREATE the file must be there.
  const std::string base = (flags & 0x01) != 0 ? "" : "E0";
  if (!base.empty()) {
    env.Put(name, base);
  }
  const auto opened = TestClient::ExtendedOpen(env.one, {name, "", flags, 0, type});
  ASSERT_TRUE(opened && opened->code == 0 && opened->value);
  const uint64_t lock = opened->value->lock;
  switch (op) {
    case 0:
      EXPECT_EQ(CreateOrReplace(env.one, name, lock, "C1"), 0U);
      EXPECT_EQ(env.Disk(name), base + "C1");
      break;
    case 1:
      // A replace needs the lock exclusive at the metadata server.
      EXPECT_EQ(CreateOrReplace(env.one, name, lock, "R1", true), type == 2 ? 0U : 0x988070U);
      EXPECT_EQ(env.Disk(name), type == 2 ? "R1" : base);
      break;
    case 2:
      EXPECT_EQ(Testing::AppendOnNewConnection(env.server, name, lock, "A1"), 0U);
      EXPECT_EQ(env.Disk(name), base + "A1");
      break;
    default:
      EXPECT_EQ(TestClient::TruncateFile(env.one, name, "", lock, 1), 0U);
      EXPECT_EQ(env.Disk(name), base.empty() ? std::string(1, '\0') : base.substr(0, 1));
      break;
  }
  EXPECT_EQ(TestClient::UnlockFile(env.one, name, "", lock), 0U);
}

// A relock of `lock` on `name` to `type` that waits behind a write stream under `stream_lock`
// (a replace holds the file exclusively, a create normally) and is displaced there by a new
// exclusive lock of another client, which is granted once the stream has ended. The relock's
// answer; the new lock in `displacing`.
std::optional<uint32_t> DisplacedRelock(const Env& env, const std::string& name,
                                        uint64_t stream_lock, bool replace, uint64_t lock,
                                        uint8_t type, uint64_t& displacing) {
  const std::unique_ptr<Client> streamer = env.server.Connect("client_owner2");
  const std::unique_ptr<Client> relocker = env.server.Connect("client_owner2");
  const std::unique_ptr<Client> locker = env.server.Connect("client_owner2");
  if (!streamer || !relocker || !locker) {
    ADD_FAILURE() << "no connection";
    return std::nullopt;
  }
  RunningCreate running(*streamer, name, stream_lock, "S1", replace);
  if (!running.Started()) {
    ADD_FAILURE() << "the stream did not start";
    return std::nullopt;
  }
  const std::size_t locks = env.server.MdsJournal("LockFile").size();
  std::optional<uint32_t> relocked;
  std::thread relock([&] {
    const auto answer = TestClient::LockFile(*relocker, name, "", lock, type);
    relocked = answer ? std::optional<uint32_t>(answer->code) : std::nullopt;
  });
  // Granted at the metadata server, the relock waits here behind the stream; the new lock
  // comes after it.
  EXPECT_TRUE(WaitForMds(env, "LockFile", locks + 1));
  std::thread displace([&] { displacing = Lock(*locker, name, 2); });
  relock.join();
  EXPECT_EQ(running.End("S2"), 0U);
  displace.join();
  return relocked;
}

const Row kLockRows[] = {
    {"a rename under a lock whose source went away",
     [](const Env& env) {
       for (const uint8_t type : {1, 2}) {
         SCOPED_TRACE(static_cast<int>(type));
         for (const Vanish how : {Vanish::Deleted, Vanish::RenamedAway, Vanish::RemovedOnDisk}) {
           RunVanishedRename(env, type, how);
         }
       }
     }},
    {"a delete under a lock of a file whose folder went away makes no folder",
     [](const Env& env) {
       for (const uint8_t type : {0, 1, 2}) {
         SCOPED_TRACE(static_cast<int>(type));
         const std::string folder = "vf" + std::to_string(type);
         env.Put(folder + "/sub/x", "SRC");
         const uint64_t lock = Lock(env.one, folder + "/sub/x", type);
         std::filesystem::remove_all(env.At(folder + "/sub"));
         // The admission under the lock opens the file without making it, at every type.
         EXPECT_EQ(TestClient::DeleteFile(env.one, folder + "/sub/x", "", lock), kNoSuchFile);
         EXPECT_FALSE(env.Exists(folder + "/sub"));
         EXPECT_EQ(TestClient::UnlockFile(env.one, folder + "/sub/x", "", lock), 0U);
       }
     }},
    {"requests that change an existing file under a lock create none",
     [](const Env& env) {
       for (const uint8_t type : {1, 2}) {
         SCOPED_TRACE(static_cast<int>(type));
         RunVanishedChange(env, type);
       }
     }},
    {"an extended open that replaces locks, then each write request under its lock",
     [](const Env& env) {
       for (const uint8_t flags : {0x08, 0x09}) {
         for (const uint8_t type : {1, 2}) {
           SCOPED_TRACE("flags " + std::to_string(flags) + " type " + std::to_string(type));
           for (int op = 0; op < 4; ++op) {
             RunReplacedLocksThenWrite(env, flags, type, op);
           }
         }
       }
     }},
    {"a relock to shared displaced while it waited leaves no write handle",
     [](const Env& env) {
       const uint64_t lock = Lock(env.one, "rd0", 2);
       ASSERT_EQ(CreateOrReplace(env.one, "rd0", lock, "D1"), 0U);
       uint64_t displacing = 0;
       // Behind a replace under the lock itself: a shared request waits only for an exclusive
       // operation.
       EXPECT_EQ(DisplacedRelock(env, "rd0", lock, true, lock, 0, displacing), kDisplaced);
       ASSERT_EQ(env.Disk("rd0"), "S1S2");
       // The metadata server holds the lock shared now: nothing is written under it.
       const std::optional<uint32_t> refused = CreateOrReplace(env.one, "rd0", lock, "V");
       ASSERT_TRUE(refused);
       EXPECT_NE(*refused, 0U);
       EXPECT_EQ(env.Disk("rd0"), "S1S2");
       EXPECT_EQ(TestClient::UnlockFile(env.one, "rd0", "", displacing), 0U);
       EXPECT_EQ(TestClient::UnlockFile(env.one, "rd0", "", lock), 0U);
     }},
    {"a relock from shared displaced while it waited writes as the metadata server grants",
     [](const Env& env) {
       const auto opened = TestClient::ExtendedOpen(env.one, {"ru1", "", 0x01, 0, 0});
       ASSERT_TRUE(opened && opened->code == 0 && opened->value);
       const uint64_t lock = opened->value->lock;
       const uint64_t streaming = Lock(env.two, "ru1", 1);
       uint64_t displacing = 0;
       EXPECT_EQ(DisplacedRelock(env, "ru1", streaming, false, lock, 1, displacing), kDisplaced);
       ASSERT_EQ(env.Disk("ru1"), "S1S2");
       // The metadata server holds the lock normal now.
       EXPECT_EQ(CreateOrReplace(env.one, "ru1", lock, "U1"), 0U);
       EXPECT_EQ(env.Disk("ru1"), "S1S2U1");
       EXPECT_EQ(TestClient::UnlockFile(env.one, "ru1", "", displacing), 0U);
       EXPECT_EQ(TestClient::UnlockFile(env.one, "ru1", "", streaming), 0U);
       EXPECT_EQ(TestClient::UnlockFile(env.one, "ru1", "", lock), 0U);
     }},
};

TEST(NameFollowTest, HandlesAndAdmissionsFollowTheirFilesAndRefusalsChangeNothing) {
  FileServerProcess server;
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::unique_ptr<Client> one = server.Connect("client_owner2");
  const std::unique_ptr<Client> two = server.Connect("client_owner2");
  ASSERT_TRUE(one && two);
  const Env env{server, *one, *two};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    row.run(env);
  }
  for (const Row& row : kLockRows) {
    SCOPED_TRACE(row.name);
    row.run(env);
  }
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});
}

// With a metadata server that refuses conflicting locks: a new lock displaced while it waited
// here is given back there, so that another client can lock the file. The displacing name change
// is a rename of the file's folder: that server refuses a rename over the locked name itself.
TEST(NameFollowTest, ADisplacedNewLockIsGivenBackToTheMetadataServer) {
  FileServerProcess server;
  server.UseMdsStandin("<Conflicts/>");
  ASSERT_TRUE(server.Start());
  const std::unique_ptr<Client> one = server.Connect("client_owner2");
  const std::unique_ptr<Client> two = server.Connect("client_owner2");
  const std::unique_ptr<Client> three = server.Connect("client_owner2");
  ASSERT_TRUE(one && two && three);
  const Env env{server, *one, *two};

  struct Way {
    const char* name;
    // The metadata server's request that grants the new lock, and its plug-in open if any.
    const char* grant;
    bool opens;
    std::function<std::optional<uint32_t>(Client&, const std::string&)> lock;
  };

  const Way ways[] = {
      {"LockFile", "LockFile", false,
       [](Client& client, const std::string& name) -> std::optional<uint32_t> {
         const auto answer = TestClient::LockFile(client, name, "", 0, 1);
         return answer ? std::optional<uint32_t>(answer->code) : std::nullopt;
       }},
      {"ExtendedOpenCreate", "ExtendedOpenCreate", true,
       [](Client& client, const std::string& name) -> std::optional<uint32_t> {
         const auto answer = TestClient::ExtendedOpen(client, {name, "", 0x01, 0, 1});
         return answer ? std::optional<uint32_t>(answer->code) : std::nullopt;
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string folder = std::string("nl") + way.name;
    const std::string name = folder + "/x";
    // A replace under a lock given back meanwhile holds the file here, and nothing there.
    const uint64_t held = Lock(*one, name, 2);
    {
      RunningCreate running(*one, name, held, "R1", true);
      ASSERT_TRUE(running.Started());
      ASSERT_EQ(TestClient::UnlockFile(*two, name, "", held), 0U);
      const std::size_t grants = server.MdsJournal(way.grant).size();
      const std::size_t opens = server.JournalLines("open").size();
      std::optional<uint32_t> locked;
      std::thread lock([&] { locked = way.lock(*three, name); });
      // Granted there (and opened), the new lock waits here behind the replace, and a rename
      // of its folder displaces it.
      EXPECT_TRUE(WaitForMds(env, way.grant, grants + 1));
      if (way.opens) {
        EXPECT_TRUE(server.WaitForJournal(
            "open", [&](const std::vector<std::string>& lines) { return lines.size() > opens; }));
      }
      EXPECT_EQ(TestClient::RenameFile(*two, folder, folder + ".moved", "", "", 0), 0U);
      lock.join();
      EXPECT_EQ(locked, std::optional<uint32_t>(kDisplaced));
      EXPECT_EQ(running.End("R2"), 0U);
    }
    EXPECT_EQ(env.Disk(folder + ".moved/x"), "R1R2");
    EXPECT_FALSE(env.Exists(name));
    // Given back there: another client locks the file exclusively.
    const auto exclusive = TestClient::LockFile(*two, name, "", 0, 2);
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(exclusive->code, 0U);
    if (exclusive->code == 0 && exclusive->value) {
      EXPECT_EQ(TestClient::UnlockFile(*two, name, "", *exclusive->value), 0U);
    }
  }
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});
}

// ----- One file, every spelling ---------------------------------------------------------------

// The spellings a client may give a name "a/b": the plug-in resolves each to the file a/b.
struct Spelling {
  const char* name;
  std::string (*spell)(const std::string& clean);
};

std::string ReplaceFirstSlash(const std::string& clean, const std::string& with) {
  std::string spelled = clean;
  spelled.replace(spelled.find('/'), 1, with);
  return spelled;
}

const Spelling kSpellings[] = {
    {"d//x",
     [](const std::string& clean) {
       return ReplaceFirstSlash(clean, "//");
     }},
    {"d/./x",
     [](const std::string& clean) {
       return ReplaceFirstSlash(clean, "/./");
     }},
    {"/d/x",
     [](const std::string& clean) {
       return "/" + clean;
     }},
    {"./d/x",
     [](const std::string& clean) {
       return "./" + clean;
     }},
    {"d/x/",
     [](const std::string& clean) {
       return clean + "/";
     }},
    {"d::::x",
     [](const std::string& clean) {
       return ReplaceFirstSlash(clean, "::::");
     }},
};

// A sequence run once per spelling: `base` is a folder of its own, `spell` the spelling.
struct SpellingRow {
  const char* name;
  std::function<void(const Env&, const std::string& base, const Spelling& spelling)> run;
};

const SpellingRow kSpellingRows[] = {
    {"a lock-0 delete through the spelling, then a write under a cached lock",
     [](const Env& env, const std::string& base, const Spelling& spelling) {
       const std::string file = base + "/x";
       const uint64_t lock = Lock(env.one, file, 2);
       ASSERT_EQ(CreateOrReplace(env.one, file, lock, "K1"), 0U);
       EXPECT_EQ(TestClient::DeleteFile(env.two, spelling.spell(file), "", 0), 0U);
       EXPECT_FALSE(env.Exists(file));
       EXPECT_EQ(CreateOrReplace(env.one, file, lock, "K2"), 0U);
       EXPECT_EQ(env.Disk(file), "K2");
       EXPECT_EQ(TestClient::UnlockFile(env.one, file, "", lock), 0U);
     }},
    {"a lock-0 rename of the folder through the spelling, then a write under a cached lock",
     [](const Env& env, const std::string& base, const Spelling& spelling) {
       const std::string file = base + "/f/x";
       const uint64_t lock = Lock(env.one, file, 1);
       ASSERT_EQ(CreateOrReplace(env.one, file, lock, "X1"), 0U);
       ASSERT_EQ(
           TestClient::RenameFile(env.two, spelling.spell(base + "/f"), base + "/g", "", "", 0),
           0U);
       // The lock names f/x at the metadata server: its bytes go to the file of that name.
       EXPECT_EQ(CreateOrReplace(env.one, file, lock, "X2"), 0U);
       EXPECT_EQ(env.Disk(file), "X2");
       EXPECT_EQ(env.Disk(base + "/g/x"), "X1");
       EXPECT_EQ(TestClient::UnlockFile(env.one, file, "", lock), 0U);
     }},
    {"a lock-0 swap through the spelling while a lock caches the file",
     [](const Env& env, const std::string& base, const Spelling& spelling) {
       const std::string first = base + "/a";
       const std::string second = base + "/b";
       const uint64_t lock = Lock(env.one, first, 1);
       ASSERT_EQ(CreateOrReplace(env.one, first, lock, "A1"), 0U);
       env.Put(second, "B2");
       const std::size_t swaps_gone = SwapsGone(env.server.Output());
       ASSERT_EQ(TestClient::SwapFiles(env.two, {spelling.spell(first), "", 0}, {second, "", 0}),
                 0U);
       ASSERT_TRUE(env.server.WaitForOutput(
           [&](const std::string& output) { return SwapsGone(output) > swaps_gone; }));
       EXPECT_EQ(CreateOrReplace(env.one, first, lock, "XX"), 0U);
       EXPECT_EQ(env.Disk(first), "B2XX");
       EXPECT_EQ(env.Disk(second), "A1");
       EXPECT_EQ(TestClient::UnlockFile(env.one, first, "", lock), 0U);
     }},
    {"a lock-0 delete through the spelling beside a running locked stream is refused",
     [](const Env& env, const std::string& base, const Spelling& spelling) {
       const std::string file = base + "/y";
       const uint64_t lock = Lock(env.one, file, 1);
       RunningCreate running(env.one, file, lock, "Y1");
       ASSERT_TRUE(running.Started());
       ASSERT_TRUE(env.DiskBecomes(file, "Y1"));
       const std::string before = env.Digest();
       EXPECT_EQ(TestClient::DeleteFile(env.two, spelling.spell(file), "", 0), kConflict);
       EXPECT_EQ(env.Digest(), before);
       EXPECT_EQ(running.End("Y2"), 0U);
       EXPECT_EQ(env.Disk(file), "Y1Y2");
       EXPECT_EQ(TestClient::UnlockFile(env.one, file, "", lock), 0U);
     }},
    // A truncate without a lock takes no admission: beside a running stream it empties the
    // file. Through any spelling it does exactly what it does through the name itself.
    {"a lock-0 truncate through the spelling beside a running locked stream",
     [](const Env& env, const std::string& base, const Spelling& spelling) {
       std::vector<std::pair<std::optional<uint32_t>, std::string>> outcomes;
       for (const std::string& name : {base + "/v", spelling.spell(base + "/w")}) {
         const std::string file = base + (outcomes.empty() ? "/v" : "/w");
         const uint64_t lock = Lock(env.one, file, 1);
         RunningCreate running(env.one, file, lock, "V1");
         ASSERT_TRUE(running.Started());
         ASSERT_TRUE(env.DiskBecomes(file, "V1"));
         const std::optional<uint32_t> truncated =
             TestClient::TruncateFile(env.two, name, "", 0, 0);
         EXPECT_EQ(running.End("V2"), 0U);
         outcomes.emplace_back(truncated, env.Disk(file));
         EXPECT_EQ(TestClient::UnlockFile(env.one, file, "", lock), 0U);
       }
       EXPECT_EQ(outcomes.at(1), outcomes.at(0));
     }},
};

TEST(NameFollowTest, EverySpellingOfANameReachesTheOneFileAndItsLocks) {
  FileServerProcess server;
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::unique_ptr<Client> one = server.Connect("client_owner2");
  const std::unique_ptr<Client> two = server.Connect("client_owner2");
  ASSERT_TRUE(one && two);
  const Env env{server, *one, *two};
  int folder = 0;
  for (const SpellingRow& row : kSpellingRows) {
    SCOPED_TRACE(row.name);
    for (const Spelling& spelling : kSpellings) {
      SCOPED_TRACE(spelling.name);
      row.run(env, "n" + std::to_string(folder++), spelling);
    }
  }
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});
}

// With a metadata server that refuses conflicting locks, a second exclusive lock on one file is
// refused however the file is spelled.
TEST(NameFollowTest, AConflictingLockIsRefusedThroughEverySpelling) {
  FileServerProcess server;
  server.UseMdsStandin("<Conflicts/>");
  ASSERT_TRUE(server.Start());
  const std::unique_ptr<Client> one = server.Connect("client_owner2");
  const std::unique_ptr<Client> two = server.Connect("client_owner2");
  ASSERT_TRUE(one && two);
  int folder = 0;
  for (const Spelling& spelling : kSpellings) {
    SCOPED_TRACE(spelling.name);
    const std::string file = "c" + std::to_string(folder++) + "/x";
    const uint64_t lock = Lock(*one, file, 2);
    const auto second = TestClient::LockFile(*two, spelling.spell(file), "", 0, 2);
    ASSERT_TRUE(second);
    EXPECT_NE(second->code, 0U);
    if (second->code == 0 && second->value) {
      EXPECT_EQ(TestClient::UnlockFile(*two, spelling.spell(file), "", *second->value), 0U);
    }
    EXPECT_EQ(TestClient::UnlockFile(*one, file, "", lock), 0U);
  }
  EXPECT_EQ(server.Stop(), 0);
}

// ----- A swap racing a rename under a lock ---------------------------------------------------

uint64_t TriesFromEnvironment(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : otherwise;
}

// A lock-0 swap of y and x runs while x is renamed to z under its exclusive lock; whichever
// order the two take, the next write under the lock lands in the file named z, never in y.
// Before the swap followed its files about one try in ten went wrong; KESTROVA_NAME_RACE_TRIES
// sets the number of tries (40 by default, a few seconds).
TEST(NameFollowTest, ASwapRacingALockedRenameLeavesTheLockOnTheRenamedName) {
  const uint64_t tries = TriesFromEnvironment("KESTROVA_NAME_RACE_TRIES", 40);
  FileServerProcess server;
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::unique_ptr<Client> one = server.Connect("client_owner2");
  const std::unique_ptr<Client> two = server.Connect("client_owner2");
  ASSERT_TRUE(one && two);
  const Env env{server, *one, *two};
  for (uint64_t attempt = 0; attempt < tries; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string folder = "race" + std::to_string(attempt) + "/";
    const std::string x = folder + "x";
    const std::string y = folder + "y";
    const std::string z = folder + "z";
    const uint64_t lock = Lock(*one, x, 2);
    ASSERT_EQ(CreateOrReplace(*one, x, lock, "AAAA"), 0U);
    env.Put(y, "YYYY");
    std::optional<uint32_t> swapped;
    std::thread swapper([&] { swapped = TestClient::SwapFiles(*two, {y, "", 0}, {x, "", 0}); });
    const std::optional<uint32_t> renamed = TestClient::RenameFile(*one, x, z, "", "", lock);
    swapper.join();
    ASSERT_TRUE(swapped && renamed);
    ASSERT_EQ(*renamed, 0U);
    ASSERT_EQ(CreateOrReplace(*one, z, lock, "W"), 0U);
    const std::string at_z = env.Disk(z);
    EXPECT_TRUE(at_z.ends_with("W")) << "z: " << at_z << ", y: " << env.Disk(y);
    EXPECT_FALSE(env.Disk(y).ends_with("W")) << "y: " << env.Disk(y);
    EXPECT_EQ(TestClient::UnlockFile(*one, z, "", lock), 0U);
    if (HasFailure()) {
      break;
    }
  }
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});
}

// ----- Name changes racing a locked rename leave every name usable ---------------------------

// The names of one try: `x` is renamed to `b` under an exclusive lock of the first connection
// while the second connection changes names that touch x (and y or b) at the same moment.
struct RaceNames {
  std::string x;
  std::string y;
  std::string b;
};

struct NameRace {
  const char* name;
  // The second connection's lock, taken on this name before the race (nullptr: lock 0).
  std::string RaceNames::*locked_by_two = nullptr;
  // The second connection's request, racing the first connection's locked rename.
  std::function<std::optional<uint32_t>(Client&, const RaceNames&, uint64_t)> race;
};

// Whichever order the racing requests take, once both are answered no admission of theirs is
// left behind on any name they touched: a lock-0 delete (which never waits for an admission) is
// not refused as conflicting, and an exclusive lock taken afterwards creates and deletes the
// file at that name. A leaked or mis-keyed admission would make the name unusable for good. And
// a lock whose rename was answered 0 writes into the file now at its new name: the entries of a
// file that a racing rename replaced are forgotten wherever a re-keying that ran out of order had
// moved them (before that, the write went into the replaced file, unlinked, about once in every
// few dozen tries of the first two races). KESTROVA_RENAME_RACE_TRIES sets the number of tries
// per race (6 by default, a few seconds).
TEST(NameFollowTest, NameChangesRacingALockedRenameLeaveNoAdmissionBehind) {
  const uint64_t tries = TriesFromEnvironment("KESTROVA_RENAME_RACE_TRIES", 6);
  const NameRace races[] = {
      {.name = "a lock-0 rename onto the locked name",
       .race =
           [](Client& two, const RaceNames& n, uint64_t) {
             return TestClient::RenameFile(two, n.y, n.x, "", "", 0);
           }},
      {.name = "a locked rename onto the locked name",
       .locked_by_two = &RaceNames::y,
       .race =
           [](Client& two, const RaceNames& n, uint64_t lock) {
             return TestClient::RenameFile(two, n.y, n.x, "", "", lock);
           }},
      {.name = "a lock-0 swap of the locked name",
       .race =
           [](Client& two, const RaceNames& n, uint64_t) {
             return TestClient::SwapFiles(two, {n.y, "", 0}, {n.x, "", 0});
           }},
      {.name = "a lock-0 delete of the locked name",
       .race =
           [](Client& two, const RaceNames& n, uint64_t) {
             return TestClient::DeleteFile(two, n.x, "", 0);
           }},
      {.name = "a lock-0 rename the other way",
       .race =
           [](Client& two, const RaceNames& n, uint64_t) {
             return TestClient::RenameFile(two, n.b, n.x, "", "", 0);
           }},
      {.name = "a locked rename the other way",
       .locked_by_two = &RaceNames::b,
       .race =
           [](Client& two, const RaceNames& n, uint64_t lock) {
             return TestClient::RenameFile(two, n.b, n.x, "", "", lock);
           }},
  };
  FileServerProcess::Options options;
  // Slow renames widen the window in which one rename's file system call runs before the
  // other's while its re-keying runs after.
  options.plugin_params = "delay=rename_safe:5";
  FileServerProcess server(options);
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::unique_ptr<Client> one = server.Connect("client_owner2");
  const std::unique_ptr<Client> two = server.Connect("client_owner2");
  const std::unique_ptr<Client> three = server.Connect("client_owner2");
  ASSERT_TRUE(one && two && three);
  const Env env{server, *one, *two};
  for (std::size_t row = 0; row < std::size(races); ++row) {
    const NameRace& race = races[row];
    SCOPED_TRACE(race.name);
    for (uint64_t attempt = 0; attempt < tries && !HasFailure(); ++attempt) {
      SCOPED_TRACE(attempt);
      const std::string folder = "nr" + std::to_string(row) + "_" + std::to_string(attempt) + "/";
      const RaceNames names{folder + "e/x", folder + "d/y", folder + "b"};
      const uint64_t lock = Lock(*one, names.x, 2);
      ASSERT_EQ(CreateOrReplace(*one, names.x, lock, "XXXX"), 0U);
      env.Put(names.y, "YYYY");
      env.Put(names.b, "BBBB");
      uint64_t second = 0;
      if (race.locked_by_two != nullptr) {
        second = Lock(*two, names.*race.locked_by_two, 2);
        ASSERT_EQ(CreateOrReplace(*two, names.*race.locked_by_two, second, "SSSS"), 0U);
      }
      std::optional<uint32_t> raced;
      std::thread racer([&] { raced = race.race(*two, names, second); });
      const std::optional<uint32_t> renamed =
          TestClient::RenameFile(*one, names.x, names.b, "", "", lock);
      racer.join();
      ASSERT_TRUE(raced && renamed);
      // Each lock whose rename was answered 0 writes to the name it was renamed to.
      if (*renamed == 0) {
        EXPECT_EQ(CreateOrReplace(*one, names.b, lock, "W"), 0U);
        EXPECT_TRUE(env.Disk(names.b).ends_with("W")) << "b: " << env.Disk(names.b);
      }
      if (second != 0 && *raced == 0) {
        EXPECT_EQ(CreateOrReplace(*two, names.x, second, "V"), 0U);
        EXPECT_TRUE(env.Disk(names.x).ends_with("V")) << "x: " << env.Disk(names.x);
      }
      // Given back wherever the locks went.
      for (const std::string* name : {&names.x, &names.y, &names.b}) {
        TestClient::UnlockFile(*one, *name, "", lock);
        if (second != 0) {
          TestClient::UnlockFile(*two, *name, "", second);
        }
      }
      for (const std::string* name : {&names.x, &names.y, &names.b}) {
        SCOPED_TRACE(*name);
        const std::optional<uint32_t> deleted = TestClient::DeleteFile(*three, *name, "", 0);
        ASSERT_TRUE(deleted);
        ASSERT_NE(*deleted, kConflict) << "raced " << *raced << ", renamed " << *renamed;
        const uint64_t exclusive = Lock(*three, *name, 2);
        EXPECT_EQ(CreateOrReplace(*three, *name, exclusive, "C"), 0U);
        EXPECT_EQ(TestClient::DeleteFile(*three, *name, "", exclusive), 0U);
      }
    }
  }
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});
}

// An extended open that registered its handle goes on with it (its fstat) while a delete makes
// the lock table forget the handle: the handle stays open until the open has done with it.
TEST(NameFollowTest, AHandleAForgetTakesAwayStaysOpenUntilTheExtendedOpenHasStattedIt) {
  FileServerProcess::Options options;
  options.plugin_params = "delay=fstat:1000";
  FileServerProcess server(options);
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::unique_ptr<Client> one = server.Connect("client_owner2");
  const std::unique_ptr<Client> two = server.Connect("client_owner2");
  ASSERT_TRUE(one && two);
  server.WriteFile("owner2/xo", "12345");
  ASSERT_TRUE(TestClient::SendExtendedOpen(*one, {"xo", "", 0x01, 0, 2}));
  // The handle is logged just before it is registered; the fstat then waits in the plug-in.
  ASSERT_TRUE(server.WaitForOutput([](const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Open file '/owner2/xo'") != std::string::npos &&
          line.find("File handle: 0x") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(TestClient::DeleteFile(*two, "xo", "", 0), 0U);
  const std::optional<TestClient::Response> opened = one->Receive();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->code, 0U);
  const std::optional<TestClient::ExtendedOpenAnswer> answer =
      TestClient::DecodeExtendedOpenAnswer(opened->body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size, 5U);
  EXPECT_EQ(TestClient::UnlockFile(*one, "xo", "", answer->lock), 0U);
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});
}

}  // namespace
}  // namespace Kestrova
