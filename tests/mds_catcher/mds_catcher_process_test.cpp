// The catcher from outside: its demo program (the server's modules up to the catcher and a
// relay of metadata-server requests) and the server itself, against stand-in metadata servers
// started as processes, read from their log lines, journals and statistics dumps.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/free_port_helper.h"
#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "mds_catcher/mds_requests.h"
#include "mds_standin/standin_process_helper.h"
#include "ssl/test_pki_helper.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using TestClient::Field;
using TestClient::Reader;
using TestClient::Response;
using TestClient::Writer;
using Testing::CountLines;
using Testing::SpawnedProgram;
using Testing::StandinProcess;

constexpr auto kBound = std::chrono::seconds(60);
constexpr uint64_t kRelayId = 0x00000000DE380001;
constexpr unsigned long kFirstLock = 0x1122334400000001;
constexpr uint32_t kTargetUnknown = 0x980034;

constexpr char kStartSearch[] = "MdsCatcher: Start search mds. List size: ";
constexpr char kNotFound[] = "MdsCatcher: Target server not found. Wait before next try.";
constexpr char kWithoutTarget[] =
    "MdsCatcher: MDS catcher started without known target MDS address.";
constexpr char kRequestFailed[] = "MdsCatcher: Client request fail with error: {";

std::string MainFound(const std::string& address) {
  return "MdsCatcher: Main server found: '" + address + "'.";
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The outcome of one relayed request: its code, and the value and text of a success.
struct Relayed {
  uint32_t code = 0xFFFFFFFF;
  uint64_t value = 0;
  std::string text;
};

class MdsCatcherProcessTest : public ::testing::Test {
 protected:
  // Starts `program` (the catcher's demo by default) listing `servers`, searching every
  // `period_ms`, and waits until it logged `ready`.
  void StartCatcher(const std::vector<std::string>& servers, int period_ms,
                    const std::string& program = "mds_catcher_demo",
                    const std::string& ready = "Relay: Relay ready.") {
    std::string list;
    for (const std::string& server : servers) {
      list += "<Item>" + server + "</Item>";
    }
    const std::string keys = "<MetadataServers>" + list +
                             "</MetadataServers><MdsCatchingPeriod><Milliseconds>" +
                             std::to_string(period_ms) + "</Milliseconds></MdsCatchingPeriod>";
    const std::string path = directory_.PathOf("catcher.xml");
    const bool listens = program == "mds_catcher_demo";
    // The real server also mounts its file system: the stand-in plug-in over a folder here.
    std::string plugin;
    if (program == "front_end_server") {
      const std::string root = directory_.PathOf("root");
      std::filesystem::create_directories(root);
      plugin = "<FesfsPluginPath>" + Testing::BinaryDirectory() +
               "/../lib/libfesfs_standin.so</FesfsPluginPath><FesfsParams>root=" + root +
               "</FesfsParams>";
    }
    catcher_ = Testing::StartListening(
        program, path,
        [&](uint16_t port) {
          Testing::WriteConfiguration(
              path, "FrontEndServer",
              Testing::CommonKeys(listens ? port : 0, DumpPath()) + keys + plugin);
        },
        ready, &port_);
    ASSERT_NE(catcher_, nullptr);
  }

  std::string DumpPath() const { return directory_.PathOf("catcher_statistics.txt"); }

  // One request through the relay, on a TLS connection kept for the test.
  Relayed Relay(uint64_t type, const std::string& name, unsigned long lock = 0,
                unsigned char level = 0) {
    Relayed relayed;
    if (client_ == nullptr) {
      client_ = std::make_unique<Client>();
      TestClient::TlsOptions options;
      options.certificate_file = Testing::TestPkiPath("client_owner1.crt");
      options.key_file = Testing::TestPkiPath("client_owner1.key");
      if (!client_->ConnectTls("127.0.0.1", port_, options)) {
        ADD_FAILURE() << client_->LastError();
        return relayed;
      }
    }
    const std::string body = Writer().U64(type).String(name).U64(lock).U8(level).Bytes();
    std::optional<Response> response;
    if (client_->Send(kRelayId, body, {Field::U64, Field::String})) {
      response = client_->Receive();
    }
    if (!response) {
      ADD_FAILURE() << client_->LastError() << "\n" << catcher_->Output();
      return relayed;
    }
    relayed.code = response->code;
    if (response->code == 0) {
      Reader reader(response->body);
      EXPECT_TRUE(reader.U64(&relayed.value) && reader.String(&relayed.text) && reader.AtEnd());
    }
    return relayed;
  }

  // Waits until the catcher's output holds `count` lines with `part`.
  bool WaitForLines(const std::string& part, std::size_t count) {
    return catcher_->WaitForOutput(
        [&](const std::string& output) { return CountLines(output, part) >= count; }, kBound);
  }

  // SIGTERM; the whole output once the catcher has exited 0.
  std::string StopCatcher() {
    client_.reset();
    catcher_->Signal(SIGTERM);
    const bool stopped = catcher_->WaitForLine("... ; --- Logging system stopping. ---", kBound);
    EXPECT_TRUE(stopped) << catcher_->Output();
    if (!stopped) {
      // A stop that hangs fails here rather than holding the test until its time limit.
      catcher_->Signal(SIGKILL);
    }
    EXPECT_EQ(catcher_->Wait(), 0) << catcher_->Errors();
    return catcher_->Output();
  }

  ScratchDir directory_;
  uint16_t port_ = 0;
  std::unique_ptr<SpawnedProgram> catcher_;
  std::unique_ptr<Client> client_;
};

TEST_F(MdsCatcherProcessTest, TheOneServerInState4BecomesTheTarget) {
  StandinProcess standin(directory_, "a", "<State>4</State>");
  ASSERT_TRUE(standin.Started());
  StartCatcher({standin.Address()}, 20);
  EXPECT_NE(catcher_->Output().find("MdsCatcher: MDS catcher started with target server '" +
                                    standin.Address() + "'."),
            std::string::npos)
      << catcher_->Output();
  const Relayed locked = Relay(MdsRequests::kLockFileId, "a::b", 0, 1);
  EXPECT_EQ(locked.code, 0u);
  EXPECT_EQ(locked.value, kFirstLock);
  const std::string output = StopCatcher();
  EXPECT_EQ(CountLines(output, kStartSearch), 1u) << output;
  EXPECT_EQ(CountLines(output, kNotFound), 0u) << output;
}

TEST_F(MdsCatcherProcessTest, WithoutAMainServerPassesRepeatEveryPeriod) {
  // State 4 is main only for the one configured server.
  StandinProcess sole(directory_, "a", "<State>4</State>");
  StandinProcess secondary(directory_, "b", "<State>1</State>");
  ASSERT_TRUE(sole.Started() && secondary.Started());
  StartCatcher({sole.Address(), secondary.Address()}, 20);
  EXPECT_NE(catcher_->Output().find(kWithoutTarget), std::string::npos) << catcher_->Output();
  EXPECT_TRUE(WaitForLines(kNotFound, 3)) << catcher_->Output();
  EXPECT_TRUE(WaitForLines(kStartSearch, 3)) << catcher_->Output();
  EXPECT_EQ(Relay(MdsRequests::kGetLockInfoId, "a::b", 1).code, kTargetUnknown);
  const std::string output = StopCatcher();
  EXPECT_EQ(CountLines(output, "MdsCatcher: Main server found"), 0u) << output;
}

TEST_F(MdsCatcherProcessTest, ALateMainAnswerStillBecomesTheTargetAndTheScheduledPassIsStale) {
  // The secondary answers at once and closes the pass; the main answers half a second later
  // (time enough for the secondary's answer to come first even on a slow machine), before the
  // next pass is due (a second). Its locks are answered 1.2 s late, so that by the time one
  // is, the next pass has come due.
  StandinProcess secondary(directory_, "a", "<State>1</State>");
  StandinProcess main(directory_, "b",
                      "<State>2</State><Delay>GetState:500</Delay><Delay>LockFile:1200</Delay>");
  ASSERT_TRUE(secondary.Started() && main.Started());
  StartCatcher({secondary.Address(), main.Address()}, 1000);
  EXPECT_NE(catcher_->Output().find("MdsCatcher: MDS catcher started with target server '" +
                                    main.Address() + "'."),
            std::string::npos)
      << catcher_->Output();
  EXPECT_EQ(Relay(MdsRequests::kLockFileId, "a::b", 0, 1).code, 0u);
  const std::string output = StopCatcher();
  EXPECT_EQ(CountLines(output, kNotFound), 1u) << output;
  EXPECT_EQ(CountLines(output, kStartSearch), 1u) << output;
  EXPECT_EQ(CountLines(output, MainFound(main.Address())), 1u) << output;
  EXPECT_EQ(secondary.JournalLines(), std::vector<std::string>{"GetState -> 0x0 state=1"});
}

TEST_F(MdsCatcherProcessTest, WithNoServerReachableStartGoesOnAndALaterServerIsFound) {
  const uint16_t port = Testing::FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  StartCatcher({address}, 50);
  const std::string& started = catcher_->Output();
  const std::size_t failed =
      started.find("MdsCatcher: Catching request to server '" + address + "' failed with error: {");
  const std::size_t closed = started.find(kNotFound);
  const std::size_t without = started.find(kWithoutTarget);
  ASSERT_NE(failed, std::string::npos) << started;
  ASSERT_NE(without, std::string::npos) << started;
  EXPECT_LT(failed, closed);
  EXPECT_LT(closed, without);

  EXPECT_EQ(Relay(MdsRequests::kGetLockInfoId, "a::b", 1).code, kTargetUnknown);

  StandinProcess late(directory_, "a", "<State>2</State>", port);
  ASSERT_TRUE(late.Started());
  EXPECT_TRUE(WaitForLines(MainFound(address), 1)) << catcher_->Output();
  const Relayed locked = Relay(MdsRequests::kLockFileId, "a::b", 0, 1);
  EXPECT_EQ(locked.code, 0u);
  EXPECT_EQ(locked.value, kFirstLock);
  StopCatcher();
}

TEST_F(MdsCatcherProcessTest, AnAnswer0x980097ClearsTheTargetAtOnce) {
  // The search it starts takes half a second: its state answer is late.
  StandinProcess standin(directory_, "a",
                         "<State>2</State><Fail>GetLockInfo:0x980097:1</Fail>"
                         "<Delay>GetState:500</Delay>");
  ASSERT_TRUE(standin.Started());
  StartCatcher({standin.Address()}, 20);
  EXPECT_EQ(Relay(MdsRequests::kGetLockInfoId, "a::b", 1).code, 0x980097u);
  EXPECT_EQ(Relay(MdsRequests::kGetLockInfoId, "a::b", 1).code, kTargetUnknown);
  EXPECT_TRUE(WaitForLines(MainFound(standin.Address()), 2)) << catcher_->Output();
  EXPECT_EQ(Relay(MdsRequests::kGetLockInfoId, "a::b", 1).code, 0x9800A1u);
  const std::string output = StopCatcher();
  EXPECT_EQ(CountLines(output, kStartSearch), 2u) << output;
  EXPECT_EQ(CountLines(output, kRequestFailed), 1u) << output;
}

TEST_F(MdsCatcherProcessTest, SevenOtherFailuresInARowStartOneSearchAndAnAnswerResetsTheCount) {
  StandinProcess standin(directory_, "a", "<State>2</State><Fail>LockFile:0x980123</Fail>");
  ASSERT_TRUE(standin.Started());
  StartCatcher({standin.Address()}, 20);
  const auto fail_locks = [this](int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(Relay(MdsRequests::kLockFileId, "a::b", 0, 1).code, 0x980123u);
    }
  };
  fail_locks(6);
  // An answer about the file counts as an answer.
  EXPECT_EQ(Relay(MdsRequests::kGetLockInfoId, "a::b", 1).code, 0x9800A1u);
  fail_locks(6);
  fail_locks(1);
  EXPECT_TRUE(WaitForLines(kStartSearch, 2)) << catcher_->Output();
  EXPECT_TRUE(WaitForLines(MainFound(standin.Address()), 2)) << catcher_->Output();
  const std::string output = StopCatcher();
  // Without the reset the seventh failure would have started a search, and the thirteenth
  // another.
  EXPECT_EQ(CountLines(output, kStartSearch), 2u) << output;
  EXPECT_EQ(CountLines(output, kRequestFailed), 13u) << output;
}

TEST_F(MdsCatcherProcessTest, FileOperationErrorsAreTimedAnswersAndStartNoSearch) {
  StandinProcess standin(directory_, "a", "<State>2</State>");
  ASSERT_TRUE(standin.Started());
  StartCatcher({standin.Address()}, 20);
  EXPECT_EQ(Relay(MdsRequests::kGetFileXInfoId, "a::none").code, 0x980028u);
  EXPECT_EQ(Relay(MdsRequests::kGetLockInfoId, "a::b", 1).code, 0x9800A1u);
  // The dump is rewritten every second; the flow's last value is a latency above 0.
  const std::string line = Testing::WaitForFileLine(DumpPath(), "MetadataResponseTime=");
  ASSERT_NE(line, "") << ReadFile(DumpPath());
  EXPECT_NE(line, "MetadataResponseTime=0");
  const std::string output = StopCatcher();
  EXPECT_EQ(CountLines(output, kStartSearch), 1u) << output;
  EXPECT_EQ(CountLines(output, kRequestFailed), 0u) << output;
}

TEST_F(MdsCatcherProcessTest, WhenTheMainServerStopsTheTargetIsKeptUntilThePromotedOneIsFound) {
  StandinProcess main(directory_, "a", "<State>2</State>");
  StandinProcess secondary(directory_, "b",
                           "<State>1</State><FirstLockId>0x7700000000000001</FirstLockId>");
  ASSERT_TRUE(main.Started() && secondary.Started());
  StartCatcher({main.Address(), secondary.Address()}, 20);
  EXPECT_EQ(Relay(MdsRequests::kLockFileId, "a::b", 0, 1).value, kFirstLock);

  EXPECT_EQ(main.Stop(), 0);
  // A connection failure starts a search and keeps the target: the next request still goes
  // to the stopped server instead of failing with 0x980034.
  for (int i = 0; i < 2; ++i) {
    const uint32_t code = Relay(MdsRequests::kLockFileId, "a::b", 0, 1).code;
    EXPECT_TRUE(code == 0x9800DE || code == 0x9800E0 || code == 0x9800E1) << std::hex << code;
  }
  EXPECT_TRUE(WaitForLines(kNotFound, 1)) << catcher_->Output();

  ASSERT_TRUE(secondary.Reload("<State>2</State><FirstLockId>0x7700000000000001</FirstLockId>"));
  EXPECT_TRUE(WaitForLines(MainFound(secondary.Address()), 1)) << catcher_->Output();
  const Relayed locked = Relay(MdsRequests::kLockFileId, "a::b", 0, 1);
  EXPECT_EQ(locked.code, 0u);
  EXPECT_EQ(locked.value, 0x7700000000000001u);
  StopCatcher();
}

// With a period of 0 and no server to answer, passes follow one another without pause; the
// stop must still end them, or the thread pool's stop, which runs what its tasks post, never
// returns.
TEST_F(MdsCatcherProcessTest, TheServerStopsOnSigtermWhilePassesFollowWithoutPause) {
  const std::string nobody = "127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
  StartCatcher({nobody}, 0, "front_end_server", kWithoutTarget);
  EXPECT_TRUE(WaitForLines(kNotFound, 3)) << catcher_->Output();
  StopCatcher();
}

}  // namespace
}  // namespace Kestrova
