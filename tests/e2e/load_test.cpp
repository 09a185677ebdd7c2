// Fifty users at once on a handful of files: locks, creates, appends, reads and renames mixed on
// the real front_end_server over TLS. Every byte written is a 64-byte record that names itself,
// so whatever order the server ran things in, each file can be checked: only whole records that
// somebody sent, none twice, and every acknowledged one somewhere.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

constexpr std::size_t kRecord = 64;
constexpr int kUsers = 50;
constexpr int kRounds = 6;
constexpr int kDocuments = 3;
constexpr int kLogs = 2;

// A record: its id in 8 hex digits, a ':' and 55 bytes drawn from the id. Its id says who sent
// it: the user in the high 16 bits, the user's count in the low ones.
std::string Record(uint32_t id) {
  char head[10];
  std::snprintf(head, sizeof head, "%08x:", id);
  std::string record(head, 9);
  const std::string body = Testing::Pattern(kRecord - 10, id);
  for (const char byte : body) {
    // Printable, so a failure message can show it.
    record += static_cast<char>('a' + static_cast<unsigned char>(byte) % 26);
  }
  record += '\n';
  return record;
}

// The ids of the whole records in `bytes`, or nullopt when any 64 bytes are no record, or a
// piece is left over.
std::optional<std::vector<uint32_t>> ParseRecords(const std::string& bytes) {
  if (bytes.size() % kRecord != 0) {
    return std::nullopt;
  }
  std::vector<uint32_t> ids;
  for (std::size_t at = 0; at < bytes.size(); at += kRecord) {
    uint32_t id = 0;
    if (std::sscanf(bytes.c_str() + at, "%8x", &id) != 1 ||
        bytes.compare(at, kRecord, Record(id)) != 0) {
      return std::nullopt;
    }
    ids.push_back(id);
  }
  return ids;
}

// What the users sent and what the server acknowledged, and the answers nobody expected.
class Ledger {
 public:
  void Acknowledge(const std::vector<uint32_t>& ids) {
    const std::lock_guard lock(mutex_);
    acknowledged_.insert(ids.begin(), ids.end());
  }

  void Fault(const std::string& what) {
    const std::lock_guard lock(mutex_);
    faults_.push_back(what);
  }

  // An answer code: 0, or one of `allowed` (a race the users lose fairly); anything else is a
  // fault. True for 0.
  bool Check(const std::string& what, const std::optional<uint32_t>& code,
             std::initializer_list<uint32_t> allowed) {
    if (!code) {
      Fault(what + ": no answer");
      return false;
    }
    if (*code == 0) {
      return true;
    }
    for (const uint32_t fair : allowed) {
      if (*code == fair) {
        return false;
      }
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", *code);
    Fault(what + ": code " + text);
    return false;
  }

  std::set<uint32_t> Acknowledged() const {
    const std::lock_guard lock(mutex_);
    return acknowledged_;
  }

  std::vector<std::string> Faults() const {
    const std::lock_guard lock(mutex_);
    return faults_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<uint32_t> acknowledged_;
  std::vector<std::string> faults_;
};

// Codes a user may meet when another got there first: the file gone or moved (with its lock),
// an operation that conflicts with a running one, a lock waiter displaced.
constexpr uint32_t kNoSuchFile = 0x980028;
constexpr uint32_t kLockUnknown = 0x9800A1;
constexpr uint32_t kConflict = 0x9801F7;
constexpr uint32_t kDisplaced = 0x980410;
constexpr uint32_t kLockGone = 0x980411;

class User {
 public:
  User(const FileServerProcess& server, Ledger& ledger, int number)
      : server_(server), ledger_(ledger), number_(number) {}

  void Run() {
    client_ = server_.Connect("client_owner2");
    if (!client_) {
      ledger_.Fault("user " + std::to_string(number_) + ": no connection");
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      const std::string document = "load::doc" + std::to_string((number_ + round) % kDocuments);
      const std::string log = "load::log" + std::to_string((number_ + round) % kLogs);
      switch ((number_ + round) % 5) {
        case 0:
          Append(log);
          break;
        case 1:
          Create(document);
          break;
        case 2:
          Read(round % 2 == 0 ? document : log);
          break;
        case 3:
          Rename(document, round);
          break;
        default:
          LockAndLook(document);
          break;
      }
    }
    // A request answered twice would leave an answer nobody waits for ahead of this one.
    const auto hello = TestClient::Handshake(*client_, {});
    ledger_.Check(Who("last handshake"),
                  hello ? std::optional<uint32_t>(hello->code) : std::nullopt, {});
    client_->Close();
  }

 private:
  std::string Who(const std::string& what) const {
    return "user " + std::to_string(number_) + " " + what;
  }

  // `count` new records and their ids.
  std::string NewRecords(std::size_t count, std::vector<uint32_t>& ids) {
    std::string bytes;
    for (std::size_t k = 0; k < count; ++k) {
      const uint32_t id = (static_cast<uint32_t>(number_) << 16) | next_++;
      ids.push_back(id);
      bytes += Record(id);
    }
    return bytes;
  }

  void Append(const std::string& path) {
    const std::unique_ptr<Client> appender = server_.Connect("client_owner2");
    if (!appender) {
      ledger_.Fault(Who("append: no connection"));
      return;
    }
    const auto begun = TestClient::BeginAppendFile(*appender, "", path, 0, 0);
    if (!ledger_.Check(Who("append to " + path),
                       begun ? std::optional<uint32_t>(begun->code) : std::nullopt,
                       {kConflict, kDisplaced})) {
      return;
    }
    TestClient::AppendStream stream(*appender);
    std::vector<uint32_t> ids;
    // Two messages of whole records: each append the plug-in runs is whole records.
    const std::string first = NewRecords(3, ids);
    const std::string second = NewRecords(5, ids);
    if (!stream.Data(first) || !stream.Data(second) || !stream.Flush()) {
      ledger_.Fault(Who("append: send failed"));
      return;
    }
    // The file only grows: the flush answers at least the start and these bytes.
    if (!stream.WaitForOffset(begun->start_offset + first.size() + second.size())) {
      ledger_.Fault(Who("append to " + path + ": no offset, " + stream.EndReason()));
      return;
    }
    ledger_.Acknowledge(ids);
  }

  void Create(const std::string& path) {
    const auto lock = TestClient::LockFile(*client_, path, "", 0, 1);
    if (!ledger_.Check(Who("lock " + path),
                       lock ? std::optional<uint32_t>(lock->code) : std::nullopt,
                       {kNoSuchFile, kDisplaced})) {
      return;
    }
    std::vector<uint32_t> ids;
    // Samples of 16 records: each append the plug-in runs is whole records.
    const std::string data = NewRecords(40, ids);
    const auto written = TestClient::CreateFile(*client_, path, "", *lock->value, data,
                                                static_cast<uint32_t>(16 * kRecord));
    if (!written) {
      ledger_.Fault(Who("create " + path + ": " + client_->LastError()));
      return;
    }
    if (ledger_.Check(Who("create " + path), written->start.code,
                      {kLockUnknown, kConflict, kDisplaced, kLockGone, kNoSuchFile}) &&
        ledger_.Check(Who("create " + path + " final"), written->final_code,
                      {kConflict, kDisplaced, kLockGone})) {
      ledger_.Acknowledge(ids);
    }
    // The lock may have moved with a rename of its file.
    ledger_.Check(Who("unlock " + path), TestClient::UnlockFile(*client_, path, "", *lock->value),
                  {kLockUnknown});
  }

  void Read(const std::string& path) {
    const auto read = TestClient::ReadFile(*client_, path, "", 0, UINT64_MAX);
    if (!read) {
      ledger_.Fault(Who("read " + path + ": " + client_->LastError()));
      return;
    }
    if (!ledger_.Check(Who("read " + path), read->code, {kNoSuchFile, kConflict}) ||
        !ledger_.Check(Who("read " + path + " final"), read->final_code, {})) {
      return;
    }
    // A write may be under way: the bytes read end with whole records or a piece of one.
    const std::string whole = read->data.substr(0, read->data.size() / kRecord * kRecord);
    if (!ParseRecords(whole)) {
      ledger_.Fault(Who("read " + path + ": bytes that are no records"));
    }
  }

  void Rename(const std::string& path, int round) {
    const std::string to = "load::moved_" + std::to_string(number_) + "_" + std::to_string(round);
    ledger_.Check(Who("rename " + path), TestClient::RenameFile(*client_, path, to, "", "", 0),
                  {kNoSuchFile, kConflict, kDisplaced});
  }

  void LockAndLook(const std::string& path) {
    const auto lock = TestClient::LockFile(*client_, path, "", 0, 0);
    // A rename of the file displaces a lock that waits on it.
    if (!ledger_.Check(Who("shared lock " + path),
                       lock ? std::optional<uint32_t>(lock->code) : std::nullopt, {kDisplaced})) {
      return;
    }
    const auto size = TestClient::GetFileSize(*client_, path, "");
    ledger_.Check(Who("size " + path), size ? std::optional<uint32_t>(size->code) : std::nullopt,
                  {kNoSuchFile});
    ledger_.Check(Who("unlock " + path), TestClient::UnlockFile(*client_, path, "", *lock->value),
                  {kLockUnknown});
  }

  const FileServerProcess& server_;
  Ledger& ledger_;
  const int number_;
  uint32_t next_ = 0;
  std::unique_ptr<Client> client_;
};

TEST(LoadTest, FiftyUsersOnAFewFilesAreEachAnsweredOnceAndEveryAcknowledgedRecordIsKept) {
  FileServerProcess server;
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  Ledger ledger;
  {
    std::vector<User> users;
    users.reserve(kUsers);
    for (int number = 0; number < kUsers; ++number) {
      users.emplace_back(server, ledger, number);
    }
    std::vector<std::thread> threads;
    for (User& user : users) {
      threads.emplace_back([&user] { user.Run(); });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  EXPECT_EQ(ledger.Faults(), std::vector<std::string>{});
  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  EXPECT_EQ(server.Program().Errors(), "");
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});

  // Every file: whole records only, each sent by a user and found once over all the files.
  const std::set<uint32_t> acknowledged = ledger.Acknowledged();
  std::set<uint32_t> found;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(server.Root() / "owner2/load")) {
    ++files;
    const std::string name = entry.path().filename().string();
    const std::optional<std::vector<uint32_t>> ids = ParseRecords(Testing::ReadDisk(entry.path()));
    ASSERT_TRUE(ids) << name << " holds bytes that are no records";
    for (const uint32_t id : *ids) {
      EXPECT_LT(id >> 16, static_cast<uint32_t>(kUsers)) << name;
      EXPECT_TRUE(found.insert(id).second) << name << ": record " << std::hex << id << " twice";
    }
  }
  EXPECT_GE(files, static_cast<std::size_t>(kLogs));
  std::size_t lost = 0;
  for (const uint32_t id : acknowledged) {
    lost += found.count(id) == 0 ? 1 : 0;
  }
  EXPECT_EQ(lost, 0U) << "of " << acknowledged.size() << " acknowledged records";
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
}  // namespace Kestrova
