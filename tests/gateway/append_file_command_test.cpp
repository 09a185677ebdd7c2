// The append stream against the fake plug-in table, in process: a loopback connection manager
// serves AppendFile with its real start function, the module's lock table holds the lock's
// handle, and the fake's append reports the counts a faulty plug-in might. A count that is not
// the bytes handed over ends the stream with the append's error, never with an offset.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_fesfs_helper.h"
#include "gateway/append_file.h"
#include "gateway/command.h"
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

// One file per row, each under its own lock with its own handle: a command's admission of its
// file lasts until the command is destroyed, a moment after its connection ended.
constexpr std::size_t kFiles = 3;
constexpr uint64_t kLock = 0x1122334400000009;
constexpr uint64_t kHandle = 0x79;

std::string NameOf(std::size_t file) {
  return "f" + std::to_string(file);
}

class AppendFileCommandTest : public Testing::LongCommandTest {
 protected:
  void SetUp() override {
    Ssl::CertificateUserData certificate;
    certificate.commonName = "owner2";
    certificate.unstructuredAddress = "@100";
    // FlushTimeout 0: every data message is handed to the plug-in as it comes.
    StartServing<FesRequests::AppendFile>({{"SampleSize", "", {{"K", "4"}}},
                                           {"FlushTimeout", "", {{"Seconds", "0"}}},
                                           {"LocksTimeout", "", {{"Seconds", "600"}}}},
                                          &FesRequests::StartAppendFile, certificate,
                                          "127.0.0.1:1");

    // The lock holds its handle: the append is admitted on it without a metadata server.
    Testing::Answers added;
    for (std::size_t file = 0; file < kFiles; ++file) {
      server_->AddFile(FileName("/owner2/" + NameOf(file)), kLock + file, LOCK_EXCLUSIVE,
                       kHandle + file, added.Make(NameOf(file)));
    }
    ASSERT_TRUE(added.WaitForTotal(kFiles));
    for (std::size_t file = 0; file < kFiles; ++file) {
      ASSERT_EQ(added.Text(NameOf(file)), "");
    }
  }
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
  static_assert(std::size(rows) <= kFiles);
  for (std::size_t file = 0; file < std::size(rows); ++file) {
    const Row& row = rows[file];
    SCOPED_TRACE(row.name);
    TestClient::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port_)) << client.LastError();
    const std::size_t syncs = Count(FakeFesfs::Slot::Fsync);
    FakeFesfs::Reply reply;
    reply.value = row.reported;
    reply.value2 = 1000 + row.reported;  // the value the plug-in answers for the append
    fake_.Script(FakeFesfs::Slot::Append, reply);
    const std::optional<TestClient::AppendStart> begun =
        TestClient::BeginAppendFile(client, "", NameOf(file), kLock + file, false);
    ASSERT_TRUE(begun) << client.LastError();
    ASSERT_EQ(begun->code, 0U);
    // The fake's stat record is all zero: the file ends at 0.
    EXPECT_EQ(begun->start_offset, 0U);
    TestClient::AppendStream stream(client);
    ASSERT_TRUE(stream.Data("0123456789"));
    if (row.code != 0) {
      // The wrong count is never answered as a value: the append's error alone, then the
      // close, and nothing is synced.
      ASSERT_TRUE(stream.WaitForEnd());
      const std::vector<TestClient::AppendAnswer> answers = stream.Answers();
      ASSERT_EQ(answers.size(), 1U);
      EXPECT_EQ(answers[0].type, 0U);
      EXPECT_EQ(answers[0].value, row.code);
      EXPECT_EQ(Count(FakeFesfs::Slot::Fsync), syncs);
    } else {
      // The plug-in's value; then a flush (answers that meet merge, so it waits for that
      // value first), whose sync answers the running offset.
      ASSERT_TRUE(stream.WaitUntil([](const auto& answers, bool) {
        return !answers.empty() && answers.back().type == 1 && answers.back().value == 1010;
      }));
      ASSERT_TRUE(stream.Flush());
      ASSERT_TRUE(stream.WaitUntil([](const auto& answers, bool) {
        return !answers.empty() && answers.back().type == 1 && answers.back().value == 10;
      }));
      EXPECT_EQ(Count(FakeFesfs::Slot::Fsync), syncs + 1);
    }
  }
  // The log line of each wrong count, at the append error's priority (the lines come from the
  // log's own thread, so they are waited for).
  ASSERT_TRUE(TestSupport::SyslogCapture::Get().WaitForTextStarting("append error: {E:980071:"));
  int priority = -1;
  for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
    if (line.text.starts_with("append error: {E:980071:")) {
      priority = line.priority;
    }
  }
  for (const char* text : {"Plug-in append reported 9 bytes, 10 given.",
                           "Plug-in append reported 11 bytes, 10 given."}) {
    EXPECT_TRUE(TestSupport::SyslogCapture::Get().WaitForTextContaining(text, priority)) << text;
  }
  // Every append ran on its lock's handle, which no command closed.
  for (const FakeFesfs::Call& call : fake_.Calls()) {
    if (call.slot == FakeFesfs::Slot::Append) {
      EXPECT_GE(call.handle, kHandle);
      EXPECT_LT(call.handle, kHandle + kFiles);
    }
    EXPECT_NE(call.slot, FakeFesfs::Slot::Close);
  }
}

}  // namespace
}  // namespace Kestrova
