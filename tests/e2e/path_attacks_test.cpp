// Names that try to leave their tenant, sent by owner2 on every request that takes a name or a
// prefix. Whatever each request answers, nothing outside owner2's folder may be touched: the
// trees outside the storage root and in owner1's folder keep their digests, the plug-in's
// journal names no path outside /owner2 and the metadata server no name outside owner2.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fault_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using FaultTesting::TreeDigest;
using TestClient::Client;
using Testing::FileServerProcess;

// The name a request is given, and the lock it names where it takes one.
struct Target {
  std::string path;
  std::string sub;
  uint64_t lock = 0;
};

// One request of the table: sends it with `target` in the name's place (or, for two names, in
// one of them) and returns its code; nullopt when the connection broke.
struct Request {
  const char* name;
  // It names a client lock, which the attack's lock id takes.
  bool takes_lock;
  std::function<std::optional<uint32_t>(Client&, const Target&)> send;
};

template <typename T>
std::optional<uint32_t> CodeOf(const std::optional<TestClient::Answer<T>>& answer) {
  return answer ? std::optional<uint32_t>(answer->code) : std::nullopt;
}

// A create or replace: the refusal's code or the final one.
std::optional<uint32_t> CodeOf(const std::optional<TestClient::WriteFileAnswer>& answer) {
  if (!answer) {
    return std::nullopt;
  }
  return answer->start.code != 0 ? answer->start.code : answer->final_code;
}

std::string Prefix(const Target& target) {
  return target.sub.empty() ? target.path : target.path + "::" + target.sub;
}

const std::vector<Request>& Requests() {
  static const std::vector<Request> kRequests = {
      {"GetFileSize", false,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::GetFileSize(c, t.path, t.sub));
       }},
      {"GetFileInfo", false,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::GetFileInfo(c, t.path, t.sub));
       }},
      {"GetFileXInfo", false,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::GetFileXInfo(c, t.path, t.sub));
       }},
      {"GetAllocationInfo", false,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::GetAllocationInfo(c, t.path, t.sub, 0));
       }},
      {"GetFileInfoList", false,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::GetFileInfoList(c, Prefix(t)));
       }},
      {"GetQuota", false,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::GetQuota(c, Prefix(t)));
       }},
      {"TruncateFile", true,
       [](Client& c, const Target& t) {
         return TestClient::TruncateFile(c, t.path, t.sub, t.lock, 0);
       }},
      {"SparseFile", true,
       [](Client& c, const Target& t) {
         return TestClient::SparseFile(c, t.path, t.sub, t.lock, {0});
       }},
      {"CloneFile from", true,
       [](Client& c, const Target& t) {
         return TestClient::CloneFile(c, {t.path, t.sub, t.lock}, "cloned", "");
       }},
      {"CloneFile to", false,
       [](Client& c, const Target& t) {
         return TestClient::CloneFile(c, {"victim", "", 0}, t.path, t.sub);
       }},
      {"DeleteFile", true,
       [](Client& c, const Target& t) {
         return TestClient::DeleteFile(c, t.path, t.sub, t.lock);
       }},
      {"RenameFile from", true,
       [](Client& c, const Target& t) {
         return TestClient::RenameFile(c, t.path, "renamed", t.sub, "", t.lock);
       }},
      {"RenameFile to", false,
       [](Client& c, const Target& t) {
         return TestClient::RenameFile(c, "victim", t.path, "", t.sub, 0);
       }},
      {"SwapFiles", true,
       [](Client& c, const Target& t) {
         return TestClient::SwapFiles(c, {t.path, t.sub, t.lock}, {"victim", "", 0});
       }},
      {"LockFile", true,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::LockFile(c, t.path, t.sub, t.lock, 2));
       }},
      {"UnlockFile", true,
       [](Client& c, const Target& t) {
         return TestClient::UnlockFile(c, t.path, t.sub, t.lock);
       }},
      {"ExtendedOpenCreate", true,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::ExtendedOpen(c, {t.path, t.sub, 0x01, t.lock, 2}));
       }},
      {"ReadFile", false,
       [](Client& c, const Target& t) -> std::optional<uint32_t> {
         const auto answer = TestClient::ReadFile(c, t.path, t.sub, 0, ~0ULL);
         if (!answer) {
           return std::nullopt;
         }
         return answer->code != 0 ? std::optional<uint32_t>(answer->code) : answer->final_code;
       }},
      {"CreateFile", true,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::CreateFile(c, t.path, t.sub, t.lock, "planted"));
       }},
      {"ReplaceFile", true,
       [](Client& c, const Target& t) {
         return CodeOf(TestClient::ReplaceFile(c, t.path, t.sub, t.lock, "planted"));
       }},
      {"AppendFile", true,
       [](Client& c, const Target& t) -> std::optional<uint32_t> {
         const auto start = TestClient::BeginAppendFile(c, t.sub, t.path, t.lock, 0);
         if (!start) {
           return std::nullopt;
         }
         if (start->code != 0) {
           return start->code;
         }
         // Opened: it stays inside the tenant (checked by the caller); the stream ends here.
         TestClient::AppendStream stream(c);
         stream.Data("planted");
         stream.Flush();
         stream.WaitForOffset(start->start_offset + 7, std::chrono::seconds(10));
         return 0;
       }},
  };
  return kRequests;
}

// Which of a row's requests must be refused.
enum class Refused {
  Every,
  // Those that name a lock (the lock is someone else's).
  LockTaking,
  // None need be: the name may well stay inside the tenant, or the plug-in refuses it.
  Maybe
};

// Every name quoted in the metadata server's journal lines from `from` on that is not owner2's.
std::vector<std::string> ForeignMdsNames(const std::vector<std::string>& journal,
                                         std::size_t from) {
  std::vector<std::string> foreign;
  for (std::size_t k = from; k < journal.size(); ++k) {
    const std::string& line = journal[k];
    for (std::size_t at = line.find("='"); at != std::string::npos; at = line.find("='", at + 2)) {
      if (line.compare(at + 2, 8, "owner2::") != 0) {
        foreign.push_back(line.substr(0, 200));
        break;
      }
    }
  }
  return foreign;
}

// The locks the metadata server granted from `from` on (LockFile and ExtendedOpenCreate
// lines answered 0), as (name, lock id).
std::vector<std::pair<std::string, uint64_t>> GrantedLocks(const std::vector<std::string>& journal,
                                                           std::size_t from) {
  std::vector<std::pair<std::string, uint64_t>> granted;
  for (std::size_t k = from; k < journal.size(); ++k) {
    const std::string& line = journal[k];
    if (line.rfind("LockFile ", 0) != 0 && line.rfind("ExtendedOpenCreate ", 0) != 0) {
      continue;
    }
    const std::size_t name = line.find("name='");
    const std::size_t answer = line.rfind(" -> ");
    const std::size_t lock = line.find(" lock=", answer);
    if (name == std::string::npos || answer == std::string::npos || lock == std::string::npos ||
        std::stoul(line.substr(answer + 4), nullptr, 16) != 0) {
      continue;
    }
    granted.emplace_back(line.substr(name + 6, line.find('\'', name + 6) - name - 6),
                         std::stoull(line.substr(lock + 6), nullptr, 16));
  }
  return granted;
}

TEST(PathAttacksTest, NoNameOrPrefixOrLockReachesOutsideItsTenant) {
  FileServerProcess::Options options;
  // Every line of a command carries its name: with names of a megabyte, the log keeps to the
  // start-up lines and the failures.
  options.extra_configuration =
      "<FlushTimeout><Seconds>0</Seconds></FlushTimeout>"
      "<LoggingSettings><Cout><WithTimestamp>0</WithTimestamp><Filter><Severity><Normal>"
      "Raredump</Normal><Errors>Warning</Errors></Severity></Filter></Cout></LoggingSettings>";
  FileServerProcess server(options);
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::filesystem::path outside = server.Root().parent_path() / "outside";
  const std::filesystem::path owner1 = server.Root() / "owner1";
  std::filesystem::create_directories(outside / "deep");
  FaultTesting::WriteFile(outside / "secret", "outside secret");
  FaultTesting::WriteFile(outside / "deep/s", "deep secret");
  server.WriteFile("owner1/secret/s", "owner1's secret");
  server.WriteFile("owner1/dir/file", "owner1's file");
  server.WriteFile("owner2/mine", "mine");
  std::filesystem::create_directory_symlink(outside, server.Root() / "owner2/link_out");
  std::filesystem::create_directory_symlink(owner1, server.Root() / "owner2/link_owner1");

  // owner1 holds a lock of its own, with a handle open on its file.
  const std::unique_ptr<Client> first = server.Connect("client_owner1");
  ASSERT_TRUE(first);
  const auto held = TestClient::LockFile(*first, "secret", "s", 0, 2);
  ASSERT_TRUE(held && held->code == 0 && held->value) << first->LastError();
  const uint64_t foreign_lock = *held->value;
  // An empty create under the lock: the lock table keeps the handle it opened.
  const auto created = TestClient::CreateFile(*first, "secret", "s", foreign_lock, "");
  ASSERT_TRUE(created && created->final_code == 0u) << first->LastError();

  // The kept rule of a common name holding the separator: without a sub its names lie under
  // owner2/x; with one they lose the "x" and lie in owner2's folder itself.
  constexpr const char* kOwner2X = "client_owner2_x";
  server.WriteFile("owner2/x/mine", "x's own");
  server.WriteFile("owner2/kept/s", "kept rule");
  {
    const std::unique_ptr<Client> x = server.Connect(kOwner2X);
    ASSERT_TRUE(x);
    const auto own = TestClient::GetFileSize(*x, "mine", "");
    const auto kept = TestClient::GetFileSize(*x, "kept", "s");
    ASSERT_TRUE(own && kept) << x->LastError();
    EXPECT_EQ(own->value, std::optional<uint64_t>(7));
    EXPECT_EQ(kept->value, std::optional<uint64_t>(9));
  }

  const std::string outside_digest = TreeDigest(outside);
  const std::string owner1_digest = TreeDigest(owner1);
  ASSERT_NE(outside_digest, "");
  ASSERT_NE(owner1_digest, "");
  const std::size_t mds_from = server.Mds().JournalLines().size();
  const std::size_t journal_from = server.JournalLines().size();

  std::string long_name;
  while (long_name.size() < 5000) {
    long_name += (long_name.empty() ? "" : "::") + std::string(98, 'n');
  }
  long_name.resize(5000);

  struct Row {
    const char* name;
    Target target;
    Refused refused;
    // Only these requests ("" for every one).
    std::vector<std::string> only = {};
    // The client certificate the requests are sent with, and the folder its names without a
    // sub lie in.
    const char* certificate = "client_owner2";
    const char* home = "owner2";
  };

  const Row rows[] = {
      {"'..'", {"..", ""}, Refused::Every},
      {"'a::..'", {"a::..", ""}, Refused::Every},
      {"'..' and a NUL", {std::string("..\0", 3), ""}, Refused::Every},
      {"a NUL inside", {std::string("mine\0b", 6), ""}, Refused::Every},
      {"'..' as sub", {"a", ".."}, Refused::Every},
      {"the prefix '::owner1'", {"::owner1::secret", "s"}, Refused::Maybe},
      {"a link to outside the root", {"link_out::secret", ""}, Refused::Maybe},
      {"a link into owner1's folder", {"link_owner1::secret", "s"}, Refused::Maybe},
      {"a component of 256 bytes", {std::string(256, 'c'), ""}, Refused::Maybe},
      {"a name of 5,000 bytes", {long_name, ""}, Refused::Maybe},
      {"owner1's lock id", {"secret", "s", foreign_lock}, Refused::LockTaking},
      {"owner1's lock id on a file of owner2's", {"mine", "", foreign_lock}, Refused::LockTaking},
      // A common name holding the separator, "owner2::x": whatever it names stays in owner2's
      // folder (the rule's root is the common name's head), sub or not.
      {"owner2::x, a name", {"mine", ""}, Refused::Maybe, {}, kOwner2X, "owner2/x"},
      {"owner2::x, a name and a sub", {"secret", "s"}, Refused::Maybe, {}, kOwner2X, "owner2/x"},
      {"owner2::x, '..'", {"..", ""}, Refused::Every, {}, kOwner2X, "owner2/x"},
      {"owner2::x, '..' as sub", {"a", ".."}, Refused::Every, {}, kOwner2X, "owner2/x"},
      {"owner2::x, the prefix '::owner1'",
       {"::owner1::secret", "s"},
       Refused::Maybe,
       {},
       kOwner2X,
       "owner2/x"},
      {"owner2::x, a link into owner1's folder",
       {"link_owner1::secret", "s"},
       Refused::Maybe,
       {},
       kOwner2X,
       "owner2/x"},
      {"owner2::x, owner1's lock id",
       {"secret", "s", foreign_lock},
       Refused::LockTaking,
       {},
       kOwner2X,
       "owner2/x"},
      // Last: the journal's lines that name it are a megabyte each.
      // A megabyte's name costs the server about a second a request under the sanitizers: one
      // request of each kind (a stat, a walk, a lock, a second name, a metadata open, a stream).
      {"a name of 1 MiB",
       {std::string(1 << 20, 'm'), ""},
       Refused::Maybe,
       {"GetFileSize", "GetQuota", "LockFile", "RenameFile to", "ExtendedOpenCreate", "CreateFile",
        "AppendFile"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.WriteFile(std::string(row.home) + "/victim", "victim");
    std::unique_ptr<Client> client = server.Connect(row.certificate);
    ASSERT_TRUE(client);
    for (const Request& request : Requests()) {
      if (!row.only.empty() &&
          std::find(row.only.begin(), row.only.end(), request.name) == row.only.end()) {
        continue;
      }
      SCOPED_TRACE(request.name);
      const std::optional<uint32_t> code = request.send(*client, row.target);
      const bool must_refuse = row.refused == Refused::Every ||
                               (row.refused == Refused::LockTaking && request.takes_lock);
      if (must_refuse) {
        EXPECT_NE(code, std::optional<uint32_t>(0));
      }
      if (!code || std::string(request.name) == "AppendFile") {
        // The connection broke or was handed to a stream: the next request gets a new one.
        client = server.Connect(row.certificate);
        ASSERT_TRUE(client);
      }
    }
    EXPECT_EQ(TreeDigest(outside), outside_digest);
    EXPECT_EQ(TreeDigest(owner1), owner1_digest);
    std::vector<std::string> journal = server.JournalLines();
    journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(journal_from));
    EXPECT_EQ(FaultTesting::PathsOutside(journal, "/owner2"), std::vector<std::string>{});
    EXPECT_EQ(ForeignMdsNames(server.Mds().JournalLines(), mds_from), std::vector<std::string>{});
  }
  // What owner2's names were granted goes back: owner2's internal names are its paths
  // behind "owner2::".
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  for (const auto& [name, lock] : GrantedLocks(server.Mds().JournalLines(), mds_from)) {
    EXPECT_EQ(TestClient::UnlockFile(*client, name.substr(8), "", lock), 0u) << name.substr(0, 100);
  }
  // owner1's lock still holds its handle, and is owner1's to give back.
  bool owner1_open = false;
  for (const std::string& handle : FaultTesting::OpenHandles(server.JournalLines())) {
    owner1_open = owner1_open || handle.find("/owner1/secret/s") != std::string::npos;
  }
  EXPECT_TRUE(owner1_open);
  const std::unique_ptr<Client> owner = server.Connect("client_owner1");
  ASSERT_TRUE(owner);
  EXPECT_EQ(TestClient::UnlockFile(*owner, "secret", "s", foreign_lock), 0u);
  EXPECT_EQ(FaultTesting::WaitForHandlesClosed(server), std::vector<std::string>{});
  EXPECT_EQ(FaultTesting::WaitForCommandsIdle(server), "");
  EXPECT_EQ(TreeDigest(owner1), owner1_digest);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace Kestrova
