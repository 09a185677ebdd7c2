#include "gateway/command.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"
#include "gateway/file_info.h"
#include "gateway/front_end_server.h"
#include "gateway/handshake.h"
#include "logging_lib/severity.h"
#include "logging_lib/syslog_capture_helper.h"

namespace Kestrova {
namespace {

using TestSupport::SyslogCapture;

TEST(FeatureBitmapTest, SetsBitNModEightOfByteNDivEight) {
  struct Row {
    const char* name;
    std::vector<uint16_t> numbers;
    std::vector<unsigned char> want;
  };

  const Row rows[] = {
      {"the server's features", {2, 3, 4}, {0x1C}},
      {"none", {}, {}},
      {"bit 0", {0}, {0x01}},
      {"bit 7 fills one byte", {7}, {0x80}},
      {"bit 8 needs a second byte", {8}, {0x00, 0x01}},
      {"repeated and unordered", {9, 1, 9}, {0x02, 0x02}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FesRequests::MakeFeatureBitmap(row.numbers), row.want);
  }
}

std::shared_ptr<FesUserDataManager> UserData() {
  Ssl::CertificateUserData certificate;
  certificate.commonName = "owner";
  certificate.unstructuredAddress = "@1";
  certificate.emailAddress = "owner@example.org";
  certificate.serialNumber = "1F2E";
  return std::make_shared<FesUserDataManager>(certificate, "127.0.0.1");
}

// A pool and a writer sending every severity to the capture; no plug-in is mounted, so a
// command that reached the plug-in would call through an empty table.
class CommandFrameTest : public TestSupport::CapturedSyslogTest {
 protected:
  void SetUp() override {
    CapturedSyslogTest::SetUp();
    StartEverySeverityWriter();
    pool_ = std::make_unique<Testing::StartedThreadPool>(2);
  }

  void TearDown() override {
    FesRequests::GetCommandGate().Close();
    pool_.reset();
    CapturedSyslogTest::TearDown();
  }

  // Runs the request's handler and returns the code it completed with.
  static uint32_t Run(BasicRequest& request) {
    Testing::CountDown finished(1);
    uint32_t code = 0xFFFFFFFF;
    request.TakeHandler()([&](const Error& error) {
      code = error.GetCode();
      finished.Arrive();
    });
    EXPECT_TRUE(finished.Wait());
    return code;
  }

  std::unique_ptr<Testing::StartedThreadPool> pool_;
};

TEST_F(CommandFrameTest, ACommandAfterTheStopBeganOrWithARefusedNameCallsNothing) {
  struct Row {
    const char* name;
    bool open;
    std::string path;
    std::string sub;
    uint32_t want;
  };

  const Row rows[] = {
      {"stopping: canceled", false, "a", "", 0x980009},
      {"'..' in the path", true, "../a", "", 0x98005C},
      {"'..' in the sub", true, "a", "..", 0x98005C},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.open) {
      FesRequests::GetCommandGate().Open();
    } else {
      FesRequests::GetCommandGate().Close();
    }
    auto size = std::make_shared<FesRequests::GetFileSizeCommand>(UserData());
    size->path = row.path;
    size->sub = row.sub;
    EXPECT_EQ(Run(*size), row.want);
    auto info = std::make_shared<FesRequests::GetFileInfoCommand>(UserData());
    info->path = row.path;
    info->sub = row.sub;
    EXPECT_EQ(Run(*info), row.want);
  }
  // A command holds its place until it is destroyed: none is left.
  EXPECT_EQ(FesRequests::GetCommandGate().GetCallsInPlugin(), 0U);
}

TEST_F(CommandFrameTest, ACommandKeepsItsCompletionUncopiedAndLetsItGoWithTheAnswer) {
  // Counts the copies of what the completion captured: the dispatcher's completion holds the
  // connection's whole chain of them, each copy an allocation and a round of reference counts.
  struct Captured {
    explicit Captured(int* count) : copies(count) {}

    Captured(const Captured& other) : copies(other.copies) { ++*copies; }

    Captured(Captured&& other) noexcept = default;
    Captured& operator=(const Captured&) = delete;
    Captured& operator=(Captured&&) = delete;
    ~Captured() = default;
    int* copies;
  };

  struct Row {
    const char* name;
    bool open;
    uint32_t want;
  };

  const Row rows[] = {
      {"stopping: canceled", false, 0x980009},
      {"a refused name", true, 0x98005C},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.open) {
      FesRequests::GetCommandGate().Open();
    } else {
      FesRequests::GetCommandGate().Close();
    }
    auto command = std::make_shared<FesRequests::GetFileSizeCommand>(UserData());
    command->path = "../a";
    int copies = 0;
    Testing::CountDown released(1);
    std::shared_ptr<int> held(new int(0), [&released](const int* value) {
      delete value;
      released.Arrive();
    });
    Testing::CountDown finished(1);
    uint32_t code = 0;
    command->TakeHandler()([captured = Captured(&copies), held = std::move(held), &code,
                            &finished](const Error& error) {
      code = error.GetCode();
      finished.Arrive();
    });
    ASSERT_TRUE(finished.Wait());
    EXPECT_EQ(code, row.want);
    EXPECT_EQ(copies, 0);
    // The command, still alive here, no longer holds the completion (which, in the server,
    // holds the command): answered means let go.
    EXPECT_TRUE(released.Wait());
  }
}

TEST_F(CommandFrameTest, ACommandHoldsItsPlaceUntilDestroyedSoTheStopWaitsForIt) {
  FesfsCallGate& gate = FesRequests::GetCommandGate();
  gate.Open();
  auto command = std::make_shared<FesRequests::GetFileSizeCommand>(UserData());
  command->path = "..";
  // Not started yet: it holds no place.
  EXPECT_EQ(gate.GetCallsInPlugin(), 0U);
  EXPECT_EQ(Run(*command), 0x98005CU);
  // Answered, but alive: a handle it would close at its end still counts.
  EXPECT_EQ(gate.GetCallsInPlugin(), 1U);
  gate.Close();
  EXPECT_EQ(gate.WaitForCalls(Clock::now()), 1U);
  command.reset();
  EXPECT_EQ(gate.WaitForCalls(Clock::now() + std::chrono::seconds(30)), 0U);
}

TEST_F(CommandFrameTest, AcceptorsRefuseAStreamWithoutCertificateBeforeMakingAnything) {
  FrontendServer server;
  bool made = false;
  const FrontendServer::RequestFactory factory =
      [&made](std::shared_ptr<FesUserDataManager> user_data) -> std::shared_ptr<BasicRequest> {
    made = true;
    return std::make_shared<FesRequests::GetFileSizeCommand>(std::move(user_data));
  };
  const Error short_error =
      InvokeCatchingError([&] { server.AcceptRequest(factory, nullptr, {}); });
  EXPECT_EQ(short_error.GetCode(), 0x9800C8U);
  EXPECT_FALSE(made);

  struct LongRequest {
    using Params = std::tuple<std::string, std::string, unsigned long>;
  };

  bool started = false;
  const FrontendServer::LongRequestStart<LongRequest> start =
      [&started](std::shared_ptr<LongRequestHandler>, std::shared_ptr<LongRequest::Params>,
                 std::shared_ptr<FesUserDataManager>) {
        started = true;
      };
  auto handler = std::make_shared<LongRequestHandler>([] {});
  const Error long_error = InvokeCatchingError([&] {
    server.AcceptLongRequest<LongRequest>(start, handler, std::make_shared<LongRequest::Params>());
  });
  EXPECT_EQ(long_error.GetCode(), 0x9800C8U);
  EXPECT_FALSE(started);
}

TEST_F(CommandFrameTest, TheRequestResultIsLoggedAtDebugOrAtMajor) {
  const FrontendServer server;
  server.LogRequestResult(Error());
  server.LogRequestResult(KESTROVA_ERROR(0x980009, "Canceled."));
  ASSERT_TRUE(SyslogCapture::Get().WaitForTextStarting("Client request failed"));
  bool debug = false;
  bool major = false;
  for (const TestSupport::SyslogLine& line : SyslogCapture::Get().Lines()) {
    if (line.text.find("Client request finished successfully.") != std::string::npos) {
      debug = line.priority == LoggingLib::StyleOf(LoggingLib::kDebug).syslog_priority;
    }
    if (line.text.find("Client request failed with error: E:980009") != std::string::npos) {
      major = line.priority == LoggingLib::StyleOf(LoggingLib::kMajor).syslog_priority;
    }
  }
  EXPECT_TRUE(debug);
  EXPECT_TRUE(major);
}

}  // namespace
}  // namespace Kestrova
