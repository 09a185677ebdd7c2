// The write command against the fake plug-in table, in process: a loopback connection manager
// serves CreateFile with its real start function, the module's lock table holds the lock's
// handle, and the fake's append reports the counts a faulty plug-in might. A count that is not
// the bytes handed over must never be answered 0.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_fesfs_helper.h"
#include "gateway/command.h"
#include "gateway/create_file.h"
#include "gateway/front_end_server.h"
#include "gateway/long_requests.h"
#include "gateway/user_data_manager.h"
#include "lock_fixture_helper.h"
#include "long_command_fixture_helper.h"
#include "ssl/socket_ssl.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using Testing::FakeFesfs;

constexpr uint64_t kLock = 0x1122334400000007;
constexpr uint64_t kHandle = 0x77;
constexpr char kPath[] = "/owner2/f";

class CreateFileCommandTest : public Testing::LongCommandTest {
 protected:
  void SetUp() override {
    Ssl::CertificateUserData certificate;
    certificate.commonName = "owner2";
    certificate.unstructuredAddress = "@100";
    StartServing<FesRequests::CreateFile>(
        {{"SampleSize", "", {{"K", "4"}}}, {"LocksTimeout", "", {{"Seconds", "600"}}}},
        &FesRequests::StartCreateFile, certificate, "127.0.0.1:1");

    // The lock holds its handle: the write is admitted on it without a metadata server.
    Testing::Answers added;
    server_->AddFile(FileName(kPath), kLock, LOCK_EXCLUSIVE, kHandle, added.Make("lock"));
    ASSERT_TRUE(added.WaitForTotal(1));
    ASSERT_EQ(added.Text("lock"), "");
  }
};

TEST_F(CreateFileCommandTest, AnAppendReportingOtherThanTheBytesGivenFailsTheWrite) {
  TestClient::Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port_)) << client.LastError();

  struct Row {
    const char* name;
    uint64_t reported;  // for 10 bytes given
    uint32_t code;
  };

  const Row rows[] = {
      {"one byte less", 9, 0x980071},
      {"one byte more", 11, 0x980071},
      {"the bytes given", 10, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t syncs = Count(FakeFesfs::Slot::Fsync);
    FakeFesfs::Reply reply;
    reply.value = row.reported;
    fake_.Script(FakeFesfs::Slot::Append, reply);
    const std::optional<TestClient::WriteFileAnswer> answer =
        TestClient::CreateFile(client, "f", "", kLock, "0123456789");
    ASSERT_TRUE(answer) << client.LastError();
    EXPECT_EQ(answer->start.code, 0U);
    // The fake's stat record is all zero: the data starts at 0.
    EXPECT_EQ(answer->start.start_offset, 0U);
    // The last sample failed: the code, and the connection serves the next request.
    EXPECT_EQ(answer->final_code, std::optional<uint32_t>(row.code));
    EXPECT_EQ(Count(FakeFesfs::Slot::Fsync), syncs + (row.code == 0 ? 1 : 0));
  }
  const std::string text = "Plug-in append reported 9 bytes, 10 given.";
  EXPECT_TRUE(TestSupport::SyslogCapture::Get().WaitForTextStarting("append error: {E:980071:"));
  bool found = false;
  for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
    found = found || line.text.find(text) != std::string::npos;
  }
  EXPECT_TRUE(found);
  // Every append and the fstat ran on the lock's handle, which nothing closed.
  for (const FakeFesfs::Call& call : fake_.Calls()) {
    if (call.slot == FakeFesfs::Slot::Append || call.slot == FakeFesfs::Slot::Fstat) {
      EXPECT_EQ(call.handle, kHandle);
      EXPECT_EQ(call.fast, 0);
    }
    EXPECT_NE(call.slot, FakeFesfs::Slot::Close);
  }
}

}  // namespace
}  // namespace Kestrova
