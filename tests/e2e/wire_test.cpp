// Every request type as a user meets it: the real front_end_server over the stand-in plug-in and
// a stand-in metadata server, driven over TLS 1.3 and TLS 1.0 by the independent test client.
// Each answer is checked field by field against the disk; each row ends with the journal's
// handles paired, every command freed and the files holding what was acknowledged.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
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
using TestClient::FileInfoAnswer;
using TestClient::Response;
using TestClient::TlsVersion;
using Testing::FileServerProcess;

constexpr uint64_t kFirstLock = 0x1122334400000001;
constexpr uint64_t kOwnerQuota = 100ULL << 20;
constexpr uint32_t kServerSample = 2048U << 10;
constexpr uint64_t kMinusTwo = 0xFFFFFFFFFFFFFFFEULL;
constexpr uint32_t kNoSuchFile = 0x980028;
// What the stand-in metadata server answers for the extended information of owner2's w::a.
constexpr char kXInfo[] = "kind=e2e\nowner=2\n";

// The information the stand-in reports for a file on disk: time in ms, size, blocks in bytes.
FileInfoAnswer DiskInfo(const std::filesystem::path& file) {
  struct stat st {};

  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return {static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000, static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_blocks) * 512};
}

constexpr TlsVersion kVersions[] = {TlsVersion::Tls13, TlsVersion::Tls10};

const char* VersionName(TlsVersion version) {
  return version == TlsVersion::Tls13 ? "TLS 1.3" : "TLS 1.0";
}

// One server with a stand-in metadata server, and one client of owner2 at the row's TLS
// version. The rows run one after the other: each server's folder is named after the test.
class WireTest : public ::testing::Test {
 protected:
  // Starts a fresh server and connects; false (with a failure) when either fails.
  bool Start(TlsVersion version) {
    client_.reset();
    server_.reset();
    version_ = version;
    server_ = std::make_unique<FileServerProcess>();
    server_->UseMdsStandin("<XInfo>owner2::w::a=kind=e2e\\nowner=2\\n</XInfo>");
    if (!server_->Start()) {
      return false;
    }
    client_ = server_->Connect("client_owner2", version);
    if (!client_) {
      return false;
    }
    // The version asked for is the one spoken.
    EXPECT_EQ(client_->TlsProtocol(), version == TlsVersion::Tls13 ? "TLSv1.3" : "TLSv1");
    return true;
  }

  // What every row ends with: every command freed, a clean stop, every handle closed once.
  void ExpectCleanEnd() {
    EXPECT_EQ(Testing::CommandFlowsNotBackToZero(*server_), "");
    client_.reset();
    EXPECT_EQ(server_->Stop(), 0) << server_->Program().Errors();
    EXPECT_EQ(server_->Program().Errors(), "");
    EXPECT_EQ(Testing::UnpairedHandles(server_->JournalLines()), std::vector<std::string>{});
  }

  std::filesystem::path Disk(const std::string& name) const {
    return server_->Root() / "owner2" / name;
  }

  void EveryRequestType();
  void PipelinedShortAndLong();

  std::unique_ptr<FileServerProcess> server_;
  std::unique_ptr<Client> client_;
  TlsVersion version_ = TlsVersion::Tls13;
};

void WireTest::EveryRequestType() {
  Client& client = *client_;

  // Handshake: the server's name and version, one feature byte, no redirect.
  const auto hello = TestClient::Handshake(client, {"tok", "e2e", 1, 2, 3, {9}});
  ASSERT_TRUE(hello) << client.LastError();
  ASSERT_EQ(hello->code, 0U);
  EXPECT_EQ(*hello->value,
            (TestClient::HandshakeAnswer{"Front end server", 1, 7, 23, {0x1c}, 0, ""}));

  // LockFile, CreateFile and ReplaceFile under the lock, in samples smaller than the server's.
  const uint64_t lock = Testing::TakeLock(client, "w::a", 2);
  EXPECT_EQ(lock, kFirstLock);
  const std::string first = Testing::Pattern(70'000, 1);
  auto written = TestClient::CreateFile(client, "w::a", "", lock, first, 16384);
  ASSERT_TRUE(written) << client.LastError();
  EXPECT_EQ(written->start.code, 0U);
  EXPECT_EQ(written->start.sample_size, kServerSample);
  EXPECT_EQ(written->start.sample_size2, kServerSample);
  EXPECT_EQ(written->start.start_offset, 0U);
  EXPECT_EQ(written->start.quota_left, kOwnerQuota);
  EXPECT_EQ(written->final_code, std::optional<uint32_t>(0));
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("w/a"), first, first), "");

  const std::string second = Testing::Pattern(300'000, 2);
  written = TestClient::ReplaceFile(client, "w::a", "", lock, second, 65536);
  ASSERT_TRUE(written) << client.LastError();
  EXPECT_EQ(written->start.code, 0U);
  EXPECT_EQ(written->start.sample_size, kServerSample);
  EXPECT_EQ(written->start.quota_left, kOwnerQuota);
  EXPECT_EQ(written->final_code, std::optional<uint32_t>(0));
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("w/a"), second, second), "");

  // TruncateFile and SparseFile under the lock, then UnlockFile.
  constexpr uint64_t kCut = 200'000;
  EXPECT_EQ(TestClient::TruncateFile(client, "w::a", "", lock, kCut), std::optional<uint32_t>(0));
  EXPECT_EQ(TestClient::SparseFile(client, "w::a", "", lock, {4096, 8192}),
            std::optional<uint32_t>(0));
  EXPECT_EQ(TestClient::UnlockFile(client, "w::a", "", lock), std::optional<uint32_t>(0));
  std::string expected = second.substr(0, kCut);
  expected.replace(4096, 4096, std::string(4096, '\0'));
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("w/a"), expected, expected), "");

  // GetFileSize, GetFileInfo and GetFileXInfo.
  const auto size = TestClient::GetFileSize(client, "w::a", "");
  ASSERT_TRUE(size) << client.LastError();
  EXPECT_EQ(size->code, 0U);
  EXPECT_EQ(size->value, std::optional<uint64_t>(kCut));
  const auto info = TestClient::GetFileInfo(client, "w::a", "");
  ASSERT_TRUE(info && info->value) << client.LastError();
  EXPECT_EQ(*info->value, DiskInfo(Disk("w/a")));
  const auto missing = TestClient::GetFileInfo(client, "w::none", "");
  ASSERT_TRUE(missing) << client.LastError();
  EXPECT_EQ(missing->code, kNoSuchFile);
  const auto xinfo = TestClient::GetFileXInfo(client, "w::a", "");
  ASSERT_TRUE(xinfo) << client.LastError();
  EXPECT_EQ(xinfo->code, 0U);
  EXPECT_EQ(xinfo->value, std::optional<std::string>(kXInfo));

  // ReadFile: the whole file in samples of the server's size, the last one flagged.
  const auto read = TestClient::ReadFile(client, "w::a", "", 0, UINT64_MAX);
  ASSERT_TRUE(read) << client.LastError();
  EXPECT_EQ(read->code, 0U);
  EXPECT_EQ(read->sample_size, kServerSample);
  ASSERT_FALSE(read->samples.empty());
  EXPECT_TRUE(read->samples.back().flag);
  EXPECT_EQ(read->final_code, std::optional<uint32_t>(0));
  EXPECT_TRUE(read->data == expected) << read->data.size() << " bytes read";
  // A window of it.
  const auto window = TestClient::ReadFile(client, "w::a", "", 1000, 5000);
  ASSERT_TRUE(window) << client.LastError();
  EXPECT_EQ(window->final_code, std::optional<uint32_t>(0));
  EXPECT_TRUE(window->data == expected.substr(1000, 5000));

  // GetAllocationInfo: units of 4096 bytes from the start; the punched unit 1 is no extent's.
  const auto allocation = TestClient::GetAllocationInfo(client, "w::a", "", 0);
  ASSERT_TRUE(allocation && allocation->value) << client.LastError();
  EXPECT_EQ(allocation->value->first, 4096U);
  const std::vector<uint32_t>& extents = allocation->value->entries;
  ASSERT_FALSE(extents.empty());
  ASSERT_EQ(extents.size() % 2, 0U);
  EXPECT_EQ(extents[0], 0U);
  uint64_t units = 0;
  for (std::size_t k = 0; k < extents.size(); k += 2) {
    EXPECT_FALSE(extents[k] <= 1 && 1 < extents[k] + extents[k + 1]) << "unit 1 allocated";
    units += extents[k + 1];
  }
  EXPECT_EQ(units, allocation->value->second);

  // AppendFile: the start offset is the file's end; a flush answers the new end.
  const std::string tail = Testing::Pattern(50'000, 3);
  {
    std::unique_ptr<Client> appender = server_->Connect("client_owner2", version_);
    ASSERT_TRUE(appender);
    const auto begun = TestClient::BeginAppendFile(*appender, "", "w::a", 0, 0);
    ASSERT_TRUE(begun) << appender->LastError();
    EXPECT_EQ(begun->code, 0U);
    EXPECT_EQ(begun->start_offset, kCut);
    TestClient::AppendStream stream(*appender);
    ASSERT_TRUE(stream.Data(tail.substr(0, 20'000)));
    ASSERT_TRUE(stream.Data(tail.substr(20'000)));
    ASSERT_TRUE(stream.Flush());
    ASSERT_TRUE(stream.WaitForOffset(kCut + tail.size())) << stream.EndReason();
    for (const TestClient::AppendAnswer& answer : stream.Answers()) {
      EXPECT_EQ(answer.type, 1U);
      EXPECT_LE(answer.value, kCut + tail.size());
    }
  }
  expected += tail;
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("w/a"), expected, expected), "");

  // CloneFile into a new folder; ExtendedOpenCreate makes an empty file under a new lock.
  EXPECT_EQ(TestClient::CloneFile(client, {"w::a", "", 0}, "w::copies::b", ""),
            std::optional<uint32_t>(0));
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("w/copies/b"), expected, expected), "");
  const auto opened = TestClient::ExtendedOpen(client, {"w::c", "", 0x01, 0, 0});
  ASSERT_TRUE(opened && opened->value) << client.LastError();
  EXPECT_EQ(opened->code, 0U);
  EXPECT_EQ(opened->value->lock, kFirstLock + 1);
  const FileInfoAnswer created = DiskInfo(Disk("w/c"));
  EXPECT_EQ(*opened->value, (TestClient::ExtendedOpenAnswer{kFirstLock + 1, created.time_ms, 0,
                                                            created.second_size}));
  EXPECT_EQ(TestClient::UnlockFile(client, "w::c", "", kFirstLock + 1), std::optional<uint32_t>(0));

  // SwapFiles, RenameFile and DeleteFile without locks.
  EXPECT_EQ(TestClient::SwapFiles(client, {"w::a", "", 0}, {"w::c", "", 0}),
            std::optional<uint32_t>(0));
  EXPECT_EQ(Testing::ReadDisk(Disk("w/a")), "");
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("w/c"), expected, expected), "");
  EXPECT_EQ(TestClient::RenameFile(client, "w::c", "w::d", "", "", 0), std::optional<uint32_t>(0));
  EXPECT_FALSE(std::filesystem::exists(Disk("w/c")));
  // A name that is gone is missing, not "File exists" from the destination's folder.
  EXPECT_EQ(TestClient::RenameFile(client, "w::c", "w::e", "", "", 0),
            std::optional<uint32_t>(kNoSuchFile));
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("w/d"), expected, expected), "");
  EXPECT_EQ(TestClient::DeleteFile(client, "w::copies::b", "", 0), std::optional<uint32_t>(0));
  EXPECT_FALSE(std::filesystem::exists(Disk("w/copies/b")));
  // A file that is not there counts as deleted.
  EXPECT_EQ(TestClient::DeleteFile(client, "w::copies::b", "", 0), std::optional<uint32_t>(0));

  // GetFileInfoList and GetQuota of the folder: a, the now empty copies folder, d; the quota
  // counts the folder itself too.
  const FileInfoAnswer a = DiskInfo(Disk("w/a"));
  const FileInfoAnswer d = DiskInfo(Disk("w/d"));
  const auto list = TestClient::GetFileInfoList(client, "w");
  ASSERT_TRUE(list && list->value) << client.LastError();
  EXPECT_EQ(*list->value, (TestClient::FileInfoList{{"a", a}, {"copies", {0, 0, 0}}, {"d", d}}));
  const auto quota = TestClient::GetQuota(client, "w");
  ASSERT_TRUE(quota && quota->value) << client.LastError();
  EXPECT_EQ(*quota->value,
            (TestClient::QuotaAnswer{kOwnerQuota, kOwnerQuota / 2, a.second_size + d.second_size,
                                     kMinusTwo, kMinusTwo, 4}));

  ExpectCleanEnd();
  EXPECT_EQ(Testing::ReadDisk(Disk("w/a")), "");
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("w/d"), expected, expected), "");
}

void WireTest::PipelinedShortAndLong() {
  Client& client = *client_;
  std::map<std::string, std::string> files;
  for (int k = 0; k < 8; ++k) {
    const std::string name = "p" + std::to_string(k);
    files[name] = Testing::Pattern(static_cast<std::size_t>(k) * 1000 + 1, 10U + k);
    server_->WriteFile("owner2/pipe/" + name, files[name]);
  }
  const std::string big = Testing::Pattern(2 * kServerSample + 123, 20);
  server_->WriteFile("owner2/pipe/big", big);

  // Sends `count` size requests (every fourth for a missing file) and returns what each must
  // answer: the size, or nullopt for the missing file's code.
  const auto send_sizes = [&](int count) {
    std::map<uint64_t, std::optional<uint64_t>> want;
    for (int k = 0; k < count; ++k) {
      const std::string name = k % 4 == 3 ? "none" : "p" + std::to_string(k % 8);
      const auto id = TestClient::SendGetFileSize(client, "pipe::" + name, "");
      EXPECT_TRUE(id) << client.LastError();
      if (!id) {
        return want;
      }
      want[*id] = name == "none" ? std::nullopt : std::optional<uint64_t>(files[name].size());
    }
    return want;
  };
  const auto check_sizes = [&](const std::map<uint64_t, std::optional<uint64_t>>& want) {
    const auto answers = client.ReceiveAll();
    ASSERT_TRUE(answers) << client.LastError();
    ASSERT_EQ(answers->size(), want.size());
    for (const auto& [id, size] : want) {
      const Response& answer = answers->at(id);
      if (size) {
        EXPECT_EQ(answer.code, 0U) << "invoke id " << id;
        EXPECT_EQ(TestClient::DecodeFileSizeAnswer(answer.body), size) << "invoke id " << id;
      } else {
        EXPECT_EQ(answer.code, kNoSuchFile) << "invoke id " << id;
      }
    }
  };

  // 64 sizes, then a read of four samples.
  auto want = send_sizes(64);
  ASSERT_TRUE(client.SendRaw(TestClient::LongRequestStart(
      TestClient::kReadFileRequestId,
      TestClient::ReadFileParameters("pipe::big", "", 0, big.size()))));
  check_sizes(want);
  const auto read = TestClient::ReceiveReadFile(client);
  ASSERT_TRUE(read) << client.LastError();
  EXPECT_EQ(read->code, 0U);
  EXPECT_EQ(read->samples.size(), 3U);
  EXPECT_EQ(read->final_code, std::optional<uint32_t>(0));
  EXPECT_TRUE(read->data == big);

  // 32 sizes, then a whole CreateFile: parameters and samples written before any answer.
  const uint64_t lock = Testing::TakeLock(client, "pipe::new", 1);
  const std::string data = Testing::Pattern(5 * 65536 + 7, 21);
  want = send_sizes(32);
  std::string create = TestClient::LongRequestStart(
      TestClient::kCreateFileRequestId, TestClient::FileLockParameters("pipe::new", "", lock));
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    create += TestClient::SampleFrame(data.substr(at, 65536), at + 65536 >= data.size());
  }
  ASSERT_TRUE(client.SendRaw(create));
  check_sizes(want);
  const auto start = TestClient::ReceiveWriteFileStart(client, false);
  ASSERT_TRUE(start) << client.LastError();
  EXPECT_EQ(start->code, 0U);
  EXPECT_EQ(start->start_offset, 0U);
  EXPECT_EQ(client.ReadU32(), std::optional<uint32_t>(0));
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("pipe/new"), data, data), "");

  // Short requests again on the same connection, then an append stream behind eight more.
  check_sizes(send_sizes(16));
  EXPECT_EQ(TestClient::UnlockFile(client, "pipe::new", "", lock), std::optional<uint32_t>(0));
  const std::string more = Testing::Pattern(10'000, 22);
  want = send_sizes(8);
  ASSERT_TRUE(client.SendRaw(
      TestClient::LongRequestStart(TestClient::kAppendFileRequestId,
                                   TestClient::AppendFileParameters("", "pipe::new", 0, 0)) +
      TestClient::AppendDataMessage(more) + TestClient::AppendFlushMessage()));
  check_sizes(want);
  EXPECT_EQ(client.ReadU32(), std::optional<uint32_t>(0));
  const std::optional<std::string> offsets = client.ReadBytes(16);
  ASSERT_TRUE(offsets) << client.LastError();
  TestClient::Reader begun(*offsets);
  uint64_t pad = 1;
  uint64_t offset = 0;
  ASSERT_TRUE(begun.U64(&pad) && begun.U64(&offset));
  EXPECT_EQ(pad, 0U);
  EXPECT_EQ(offset, data.size());
  // Answers until the flush's: each one an offset, none past the end.
  uint64_t answered = 0;
  while (answered < data.size() + more.size()) {
    const auto message = client.ReceiveMessage();
    ASSERT_TRUE(message) << client.LastError();
    ASSERT_EQ(message->type, 1U);
    TestClient::Reader value(message->payload);
    ASSERT_TRUE(value.U64(&answered));
    ASSERT_LE(answered, data.size() + more.size());
  }
  client.Close();
  EXPECT_EQ(Testing::FileHoldsAcknowledged(Disk("pipe/new"), data + more, data + more), "");
  ExpectCleanEnd();
}

TEST_F(WireTest, EveryRequestTypeIsAnsweredFieldByFieldAndTheFilesHoldWhatWasAcknowledged) {
  for (const TlsVersion version : kVersions) {
    SCOPED_TRACE(VersionName(version));
    ASSERT_TRUE(Start(version));
    EveryRequestType();
  }
}

// Short requests sent back to back with a long request right behind them, on one connection:
// every short answer comes first, whole, then the long request's exchange, and the connection
// then takes short requests again.
TEST_F(WireTest, PipelinedShortRequestsWithLongOnesBehindThemAreAnsweredInTurn) {
  for (const TlsVersion version : kVersions) {
    SCOPED_TRACE(VersionName(version));
    ASSERT_TRUE(Start(version));
    PipelinedShortAndLong();
  }
}

}  // namespace
}  // namespace Kestrova
