// The read command over a scripted plug-in, served by a loopback connection manager and driven
// by the independent test client: the plug-in answers that the stand-in cannot give (a read
// that reports more bytes than asked, a failed open that leaves a handle behind).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/buffer.h"
#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/demo_server_helper.h"
#include "fake_fesfs_helper.h"
#include "gateway/command.h"
#include "gateway/front_end_server.h"
#include "gateway/long_requests.h"
#include "gateway/read_file.h"
#include "long_command_fixture_helper.h"
#include "ssl/socket_ssl.h"
#include "statistics/flow.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using Testing::FakeFesfs;
using TestSupport::SyslogCapture;

class ReadFileCommandTest : public Testing::LongCommandTest {
 protected:
  void SetUp() override {
    Ssl::CertificateUserData certificate;
    // The user data as a TLS connection of owner2 would give it.
    certificate.commonName = "owner2";
    certificate.emailAddress = "owner2@example.test";
    certificate.serialNumber = "0124";
    StartServing<FesRequests::ReadFile>({{"SampleSize", "", {{"K", "4"}}}},
                                        &FesRequests::StartReadFile, certificate, "127.0.0.1");
  }

  std::optional<TestClient::ReadFileAnswer> Read(const std::string& path, uint64_t offset,
                                                 uint64_t size) {
    TestClient::Client client;
    EXPECT_TRUE(client.Connect("127.0.0.1", port_)) << client.LastError();
    std::optional<TestClient::ReadFileAnswer> answer =
        TestClient::ReadFile(client, path, "", offset, size);
    EXPECT_TRUE(answer) << client.LastError();
    return answer;
  }

  // The handles the fake was asked to close, once `count` calls have been made in all.
  std::vector<uint64_t> ClosedAfter(std::size_t count) {
    EXPECT_TRUE(fake_.WaitForCalls(count));
    std::vector<uint64_t> handles;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      if (call.slot == FakeFesfs::Slot::Close) {
        handles.push_back(call.handle);
      }
    }
    return handles;
  }
};

TEST_F(ReadFileCommandTest, AReadReportingMoreBytesThanAskedFailsTheStreamInsteadOfRunningOn) {
  FakeFesfs::Reply opened;
  opened.handle = 7;
  fake_.Script(FakeFesfs::Slot::Open, opened);
  FakeFesfs::Reply first;
  first.data = std::string(4096, 'a');
  first.value = 4096;
  fake_.Script(FakeFesfs::Slot::Read, first);
  FakeFesfs::Reply over;
  over.data = std::string(4096, 'b');
  over.value = 4097;
  fake_.Script(FakeFesfs::Slot::Read, over);

  const std::optional<TestClient::ReadFileAnswer> answer = Read("f", 100, 10000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, 0U);
  ASSERT_EQ(answer->samples.size(), 2U);
  EXPECT_EQ(answer->samples[0].size, 4096U);
  EXPECT_FALSE(answer->samples[0].flag);
  EXPECT_EQ(answer->samples[1].size, 0U);
  EXPECT_TRUE(answer->samples[1].flag);
  EXPECT_EQ(answer->data, std::string(4096, 'a'));
  EXPECT_EQ(answer->final_code, std::optional<uint32_t>(0x980071));
  // The system log carries no contexts: the lines are the command's own.
  EXPECT_TRUE(SyslogCapture::Get().WaitForTextStarting(
      "Error while reading sample: {E:980071: gateway/read_file:"));
  EXPECT_TRUE(SyslogCapture::Get().WaitForText("Destroying."));
  bool named = false;
  bool succeeded = false;
  for (const TestSupport::SyslogLine& line : SyslogCapture::Get().Lines()) {
    named = named ||
            line.text.find("Plug-in read reported 4097 bytes, 4096 asked.") != std::string::npos;
    succeeded = succeeded || line.text == "Command succeeded.";
  }
  EXPECT_TRUE(named);
  EXPECT_FALSE(succeeded);
  // Open, two reads, then the close of the handle at the command's end.
  EXPECT_EQ(ClosedAfter(4), std::vector<uint64_t>{7});
  const std::vector<FakeFesfs::Call> calls = fake_.Calls();
  ASSERT_GE(calls.size(), 3U);
  EXPECT_EQ(calls[0].flags, 0x101U);
  EXPECT_EQ(calls[1].offset, 100U);
  EXPECT_EQ(calls[2].offset, 4196U);
  EXPECT_EQ(calls[2].size, 4096U);
}

TEST_F(ReadFileCommandTest, AFailedOpenAnswersItsCodeAndClosesNothing) {
  FakeFesfs::Reply refused;
  refused.status = FESFS_STATUS_NO_ENTRY;
  // What a plug-in leaves in the handle of a failed open is not a handle.
  refused.handle = 9;
  fake_.Script(FakeFesfs::Slot::Open, refused);
  const std::optional<TestClient::ReadFileAnswer> answer = Read("missing", 0, 10);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, 0x980028U);
  EXPECT_TRUE(SyslogCapture::Get().WaitForTextStarting("Error while opening file: {E:980028:"));
  EXPECT_TRUE(SyslogCapture::Get().WaitForText("Destroying."));
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_EQ(fake_.Calls().size(), 1U);
}

std::shared_ptr<MemoryBuffer> RefuseBuffer(uint64_t /*size*/) {
  KESTROVA_THROW(0x98003F, "Memory allocation error: out of memory");
}

// A buffer the heap refuses (a large SampleSize on a loaded host) ends that read alone, in the
// frame the client expects: its initial answer, an empty last sample and the code; the server
// reads nothing into the missing buffer and serves the next read on the same connection.
TEST_F(ReadFileCommandTest, ABufferThatCannotBeAllocatedEndsTheReadWithItsCode) {
  FakeFesfs::Reply opened;
  opened.handle = 7;
  fake_.Script(FakeFesfs::Slot::Open, opened);
  FakeFesfs::Reply again;
  again.handle = 8;
  fake_.Script(FakeFesfs::Slot::Open, again);
  FakeFesfs::Reply read;
  read.data = "abc";
  read.value = 3;
  fake_.Script(FakeFesfs::Slot::Read, read);

  TestClient::Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port_)) << client.LastError();
  FesRequests::SetReadBufferAllocatorForTest(&RefuseBuffer);
  std::optional<TestClient::ReadFileAnswer> answer =
      TestClient::ReadFile(client, "f", "", 0, 10000);
  FesRequests::SetReadBufferAllocatorForTest(nullptr);
  ASSERT_TRUE(answer) << client.LastError();
  EXPECT_EQ(answer->code, 0U);
  EXPECT_EQ(answer->sample_size, 4096U);
  ASSERT_EQ(answer->samples.size(), 1U);
  EXPECT_EQ(answer->samples[0].size, 0U);
  EXPECT_TRUE(answer->samples[0].flag);
  EXPECT_EQ(answer->final_code, std::optional<uint32_t>(0x98003F));
  EXPECT_TRUE(
      SyslogCapture::Get().WaitForTextStarting("Error while allocating sample buffer: {E:98003F:"));

  // The connection carries on: the next read gets its bytes.
  answer = TestClient::ReadFile(client, "f", "", 0, 3);
  ASSERT_TRUE(answer) << client.LastError();
  EXPECT_EQ(answer->data, "abc");
  EXPECT_EQ(answer->final_code, std::optional<uint32_t>(0));
  // Both opens, the one read of the second request, and both handles closed.
  std::vector<uint64_t> closed = ClosedAfter(5);
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<uint64_t>{7, 8}));
  std::size_t reads = 0;
  for (const FakeFesfs::Call& call : fake_.Calls()) {
    reads += call.slot == FakeFesfs::Slot::Read ? 1 : 0;
  }
  EXPECT_EQ(reads, 1U);
}

}  // namespace
}  // namespace Kestrova
