// The append stream against the fake plug-in table, in process: a loopback connection manager
// serves AppendFile with its real start function, the module's lock table holds the lock's
// handle, and the fake's append reports the counts a faulty plug-in might. A count that is not
// the bytes handed over ends the stream with the append's error, never with an offset.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_manager/connection_manager.h"
#include "connection_manager/demo_server_helper.h"
#include "fake_fesfs_helper.h"
#include "gateway/append_file.h"
#include "gateway/command.h"
#include "gateway/front_end_server.h"
#include "gateway/long_requests.h"
#include "gateway/user_data_manager.h"
#include "lock_fixture_helper.h"
#include "logging_lib/section_builder_helper.h"
#include "logging_lib/syslog_capture_helper.h"
#include "network/end_point.h"
#include "network/multiplexer_fixture_helper.h"
#include "ssl/socket_ssl.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using Testing::FakeFesfs;

constexpr uint64_t kLock = 0x1122334400000009;
constexpr uint64_t kHandle = 0x79;
constexpr char kPath[] = "/owner2/f";

class AppendFileCommandTest : public TestSupport::CapturedSyslogTest {
 protected:
  void SetUp() override {
    CapturedSyslogTest::SetUp();
    StartEverySeverityWriter();
    environment_ =
        std::make_unique<Network::Testing::NetworkEnvironment>(std::chrono::seconds(30), 2);
    server_ = std::make_unique<FrontendServer>();
    // FlushTimeout 0: every data message is handed to the plug-in as it comes.
    server_->LoadConfiguration(
        *TestSupport::BuildSection({"FrontEndServer",
                                    "",
                                    {{"FesfsPluginPath", "unused"},
                                     {"SampleSize", "", {{"K", "4"}}},
                                     {"FlushTimeout", "", {{"Seconds", "0"}}},
                                     {"LocksTimeout", "", {{"Seconds", "600"}}}}}));
    server_->SetFesfsForTest(fake_.GetMount());
    GetFesfsCallGate().Open();
    FesRequests::GetCommandGate().Open();

    const int64_t keep = std::chrono::nanoseconds(std::chrono::seconds(30)).count();
    ConnectionManagerImpl::SetKeepConnectionTime(keep);
    manager_ = std::make_unique<Testing::DemoConnectionManager>(
        std::vector<Network::EndPoint>{Network::EndPoint("127.0.0.1:0")}, keep);
    manager_->Listen();
    LongRequestHandlerT<FesRequests::AppendFile>::StartFunction start =
        [](std::shared_ptr<LongRequestHandler> handler,
           std::shared_ptr<FesRequests::AppendFileParams> params) {
          Ssl::CertificateUserData certificate;
          certificate.commonName = "owner2";
          certificate.unstructuredAddress = "@100";
          FesRequests::StartAppendFile(
              std::move(handler), std::move(params),
              std::make_shared<FesUserDataManager>(certificate, "127.0.0.1:1"));
        };
    manager_->AddLongRequestAcceptor<LongRequestHandlerT<FesRequests::AppendFile>>(
        std::move(start));
    port_ = static_cast<uint16_t>(
        Network::SplitPort(manager_->GetLocalEndPointsForTest().at(0).ToString()));

    // The lock holds its handle: the append is admitted on it without a metadata server.
    Testing::Answers added;
    server_->AddFile(kPath, kLock, LOCK_EXCLUSIVE, kHandle, added.Make("lock"));
    ASSERT_TRUE(added.WaitForTotal(1));
    ASSERT_EQ(added.Text("lock"), "");
  }

  void TearDown() override {
    if (manager_) {
      manager_->Stop();
      manager_.reset();
    }
    FesRequests::GetCommandGate().Close();
    server_.reset();
    GetFesfsCallGate().Close();
    environment_.reset();
    ConnectionManagerImpl::SetKeepConnectionTime(0);
    CapturedSyslogTest::TearDown();
  }

  std::size_t Count(FakeFesfs::Slot slot) {
    std::size_t count = 0;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      count += call.slot == slot ? 1 : 0;
    }
    return count;
  }

  FakeFesfs fake_;
  std::unique_ptr<Network::Testing::NetworkEnvironment> environment_;
  std::unique_ptr<FrontendServer> server_;
  std::unique_ptr<Testing::DemoConnectionManager> manager_;
  uint16_t port_ = 0;
};

TEST_F(AppendFileCommandTest, AnAppendReportingOtherThanTheBytesGivenIsAnsweredAsAnAppendError) {
  struct Row {
    const char* name;
    uint64_t reported;  // for 10 bytes given
    uint32_t code;      // the stream's final code; 0: it goes on
  };

  const Row rows[] = {
      {"one byte less", 9, 0x980071},
      {"one byte more", 11, 0x980071},
      {"the bytes given", 10, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClient::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port_)) << client.LastError();
    const std::size_t syncs = Count(FakeFesfs::Slot::Fsync);
    FakeFesfs::Reply reply;
    reply.value = row.reported;
    reply.value2 = 1000 + row.reported;  // the value the plug-in answers for the append
    fake_.Script(FakeFesfs::Slot::Append, reply);
    const std::optional<TestClient::AppendStart> begun =
        TestClient::BeginAppendFile(client, "", "f", kLock, false);
    ASSERT_TRUE(begun) << client.LastError();
    ASSERT_EQ(begun->code, 0U);
    // The fake's stat record is all zero: the file ends at 0.
    EXPECT_EQ(begun->start_offset, 0U);
    TestClient::AppendStream stream(client);
    ASSERT_TRUE(stream.Data("0123456789"));
    if (row.code != 0) {
      // The wrong count is never answered as a value: the append's error, then the close; the
      // flush that followed is not synced.
      ASSERT_TRUE(stream.WaitForEnd());
      const std::vector<TestClient::AppendAnswer> answers = stream.Answers();
      ASSERT_EQ(answers.size(), 1U);
      EXPECT_EQ(answers[0].type, 0U);
      EXPECT_EQ(answers[0].value, row.code);
      EXPECT_EQ(Count(FakeFesfs::Slot::Fsync), syncs);
    } else {
      // The plug-in's value, then the flush's sync answers the running offset.
      ASSERT_TRUE(stream.Flush());
      ASSERT_TRUE(stream.WaitUntil([](const auto& answers, bool) {
        return !answers.empty() && answers.back().type == 1 && answers.back().value == 10;
      }));
      const std::vector<TestClient::AppendAnswer> answers = stream.Answers();
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers.front().type, 1U);
      EXPECT_EQ(answers.front().value, 1010U);
      EXPECT_EQ(Count(FakeFesfs::Slot::Fsync), syncs + 1);
    }
  }
  EXPECT_TRUE(TestSupport::SyslogCapture::Get().WaitForTextStarting("append error: {E:980071:"));
  bool less = false;
  bool more = false;
  for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
    less =
        less || line.text.find("Plug-in append reported 9 bytes, 10 given.") != std::string::npos;
    more =
        more || line.text.find("Plug-in append reported 11 bytes, 10 given.") != std::string::npos;
  }
  EXPECT_TRUE(less);
  EXPECT_TRUE(more);
  // Every append ran on the lock's handle, which no command closed.
  for (const FakeFesfs::Call& call : fake_.Calls()) {
    if (call.slot == FakeFesfs::Slot::Append) {
      EXPECT_EQ(call.handle, kHandle);
    }
    EXPECT_NE(call.slot, FakeFesfs::Slot::Close);
  }
}

}  // namespace
}  // namespace Kestrova
