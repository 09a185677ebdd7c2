// The server's reads take everything a client has sent in one go and serve the following
// requests from what they took. Bursts of requests are cut into pieces at every kind of
// boundary (inside a type id, a header, a field, between requests, one byte at a time) and
// sent to the demo servers over plain TCP and over TLS, where each piece is a record of its
// own: every request must be answered once, with the right bytes, and the long and stream
// requests that follow a short one must find their first bytes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/free_port_helper.h"
#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "ssl/test_pki_helper.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using TestClient::Writer;
using Testing::BinaryDirectory;
using Testing::SpawnedProgram;
using Testing::TestPkiPath;

constexpr auto kBound = std::chrono::seconds(60);
// The demo request types as the independent client knows them.
constexpr uint64_t kEchoRequestId = 0x00000000DE300001;
constexpr uint64_t kEchoStreamRequestId = 0x00000000DE300004;
constexpr uint64_t kSampleStreamRequestId = 0x00000000DE300011;

std::string U32(uint32_t value) {
  return Writer().U32(value).Bytes();
}

std::string U64(uint64_t value) {
  return Writer().U64(value).Bytes();
}

std::string Str(const std::string& text) {
  return Writer().String(text).Bytes();
}

std::string Echo(uint64_t invoke_id, const std::string& text) {
  return TestClient::ShortRequestFrame(kEchoRequestId, invoke_id, Str(text));
}

std::string EchoAnswer(uint64_t invoke_id, const std::string& text) {
  return TestClient::ResponseFrame(0, invoke_id, Str(text));
}

// An echo stream request with the portions "ab" and "cde" and an ask of 50, and all that the
// server answers to it: the count, the echoes, the total 5, the ask + 1.
std::string EchoStream() {
  return U64(kEchoStreamRequestId) + U64(0) + U32(2) + std::string(1, '\1') + U32(0) + U32(0) +
         Str("ab") + Str("cde") + U64(50);
}

std::string EchoStreamAnswer() {
  return U32(0) + U32(2) + Str("ab") + Str("cde") + U32(0) + U64(5) + U32(0) + U64(51);
}

// What a burst is answered with, in order: bytes exactly as given, or the answers of short
// requests, which may leave in any order among themselves.
struct Block {
  std::string exact;
  std::map<uint64_t, std::string> answers;
};

struct Burst {
  const char* name;
  std::string bytes;
  std::vector<Block> blocks;
  // Cut in two at every offset as well, not only at the offsets chosen below.
  bool every_offset;
};

std::vector<Burst> Bursts() {
  std::vector<Burst> bursts;
  {
    const std::string long_text(300, 'q');
    bursts.push_back(
        {"three echoes",
         Echo(1, "abc") + Echo(2, "") + Echo(3, long_text),
         {Block{
             "",
             {{1, EchoAnswer(1, "abc")}, {2, EchoAnswer(2, "")}, {3, EchoAnswer(3, long_text)}}}},
         true});
  }
  {
    Burst burst{"64 echoes", "", {Block{}}, false};
    for (uint64_t id = 1; id <= 64; ++id) {
      const std::string text(id % 7 * 5, static_cast<char>('a' + id % 26));
      burst.bytes += Echo(id, text);
      burst.blocks[0].answers[id] = EchoAnswer(id, text);
    }
    bursts.push_back(burst);
  }
  {
    // The long request waits for the echo's answer; its parameters and frames were read
    // ahead with the echo, and so was the echo behind its final code.
    const std::string parameters = U32(64) + std::string(1, '\1') + std::string(1, '\0');
    const std::string frame = TestClient::SampleFrame("sample bytes");
    bursts.push_back(
        {"an echo, then a long request, then an echo",
         Echo(1, "before") + TestClient::LongRequestStart(kSampleStreamRequestId, parameters) +
             frame + TestClient::SampleFrame("") + Echo(2, "after"),
         {Block{"", {{1, EchoAnswer(1, "before")}}}, Block{U32(0) + frame + U32(0), {}},
          Block{"", {{2, EchoAnswer(2, "after")}}}},
         true});
  }
  {
    // Ends with a stream request, so the next burst may start with one as well.
    bursts.push_back({"a stream request, then another",
                      EchoStream() + EchoStream(),
                      {Block{EchoStreamAnswer() + EchoStreamAnswer(), {}}},
                      true});
  }
  return bursts;
}

// The ways a burst is cut: whole, one byte at a time, and in two at each offset of
// `offsets`.
std::vector<std::vector<std::string>> Cuts(const std::string& bytes,
                                           const std::vector<std::size_t>& offsets) {
  std::vector<std::vector<std::string>> cuts;
  cuts.push_back({bytes});
  std::vector<std::string> bytewise;
  for (const char byte : bytes) {
    bytewise.emplace_back(1, byte);
  }
  cuts.push_back(bytewise);
  for (const std::size_t offset : offsets) {
    if (offset > 0 && offset < bytes.size()) {
      cuts.push_back({bytes.substr(0, offset), bytes.substr(offset)});
    }
  }
  return cuts;
}

TestClient::TlsOptions OwnerOptions() {
  TestClient::TlsOptions options;
  options.version = TestClient::TlsVersion::Tls13;
  options.certificate_file = TestPkiPath("client_owner1.crt");
  options.key_file = TestPkiPath("client_owner1.key");
  return options;
}

class ReadAheadTest : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }

  void SetUp() override {
    if (Tls()) {
      StartTlsServer();
    } else {
      StartTcpServer();
    }
  }

  void StartTcpServer() {
    server_ = std::make_unique<SpawnedProgram>(BinaryDirectory() + "/rpc_demo_server",
                                               std::vector<std::string>{"127.0.0.1:0", "2"});
    const std::string listening = server_->WaitForLineStarting("Listening on ");
    ASSERT_FALSE(listening.empty()) << server_->Output() << server_->Errors();
    port_ = static_cast<uint16_t>(std::stoul(listening.substr(listening.rfind(':') + 1)));
  }

  // Another process may take the port between the look and the bind (0x9800DC): then a new
  // port is tried.
  void StartTlsServer() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = Testing::FreeLoopbackPort();
      ASSERT_NE(port_, 0);
      std::ofstream(directory_.PathOf("config.xml"))
          << "<KestrovaSystemConfiguration><FrontEndServer>"
             "<ThreadCount>2</ThreadCount>"
             "<LoggingSettings><Cout><WithTimestamp>0</WithTimestamp></Cout></LoggingSettings>"
             "<InternetInterface>127.0.0.1:"
          << port_
          << "</InternetInterface>"
             "<KeepConnectionTime><Seconds>60</Seconds></KeepConnectionTime>"
             "<RequestTimeout><Seconds>30</Seconds></RequestTimeout>"
             "<Security><CertificatePath>"
          << TestPkiPath("server.pem")
          << "</CertificatePath>"
             "<CheckFilesReloadPeriod><Minutes>10</Minutes></CheckFilesReloadPeriod>"
             "<CheckFiles><Pair><Certificate>"
          << TestPkiPath("ca1.crt") << "</Certificate><RevocationList>" << TestPkiPath("ca1.crl")
          << "</RevocationList></Pair></CheckFiles></Security>"
             "<Statistic><DumpFileName>"
          << directory_.PathOf("statistics.txt")
          << "</DumpFileName><DumpPeriod><Minutes>10</Minutes></DumpPeriod>"
             "<Filter><Chain><Last/></Chain></Filter></Statistic>"
             "</FrontEndServer></KestrovaSystemConfiguration>\n";
      server_ = std::make_unique<SpawnedProgram>(
          BinaryDirectory() + "/front_end_server_demo",
          std::vector<std::string>{"--config-file=" + directory_.PathOf("config.xml")});
      const std::string listening = "Listen on 127.0.0.1:" + std::to_string(port_) + ".";
      if (server_->WaitForOutput(
              [&](const std::string& output) {
                return output.find(listening) != std::string::npos;
              },
              kBound)) {
        WaitUntilServing();
        return;
      }
      server_->Signal(SIGKILL);
      server_->Wait();
      const std::string said = server_->Output() + server_->Errors();
      server_.reset();
      if (said.find("E:9800DC") == std::string::npos) {
        FAIL() << "the demo server did not start:\n" << said;
      }
    }
    FAIL() << "no free port after five tries";
  }

  // The demo types are registered after the listener, and no line says when: the first echo
  // answered says they are there.
  void WaitUntilServing() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      Client client;
      if (client.ConnectTls("127.0.0.1", port_, OwnerOptions()) &&
          client.SendRaw(Echo(1, "ready")) &&
          client.ReadBytes(EchoAnswer(1, "ready").size()) == EchoAnswer(1, "ready")) {
        return;
      }
    }
    FAIL() << "the demo server never answered an echo:\n" << server_->Output();
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->Output() << server_->Errors();
    }
  }

  bool Connect(Client& client) {
    return Tls() ? client.ConnectTls("127.0.0.1", port_, OwnerOptions())
                 : client.Connect("127.0.0.1", port_);
  }

  // Reads one block's answers; a failure names what went wrong.
  static void ExpectBlock(Client& client, const Block& block) {
    if (!block.exact.empty()) {
      EXPECT_EQ(client.ReadBytes(block.exact.size()), block.exact) << client.LastError();
      return;
    }
    std::set<uint64_t> seen;
    for (std::size_t count = 0; count < block.answers.size(); ++count) {
      // Every answer here is an echo's: code, invoke id, then the text as a string.
      const std::optional<std::string> head = client.ReadBytes(16);
      ASSERT_TRUE(head) << client.LastError();
      TestClient::Reader reader(*head);
      uint32_t code = 1;
      uint64_t invoke_id = 0;
      uint32_t length = 0;
      ASSERT_TRUE(reader.U32(&code) && reader.U64(&invoke_id) && reader.U32(&length));
      const std::optional<std::string> text = client.ReadBytes(length);
      ASSERT_TRUE(text) << client.LastError();
      ASSERT_TRUE(seen.insert(invoke_id).second) << "answered twice: " << invoke_id;
      const auto expected = block.answers.find(invoke_id);
      ASSERT_NE(expected, block.answers.end()) << "no such request: " << invoke_id;
      EXPECT_EQ(*head + *text, expected->second) << "invoke id " << invoke_id;
    }
  }

  ScratchDir directory_;
  uint16_t port_ = 0;
  std::unique_ptr<SpawnedProgram> server_;
};

TEST_P(ReadAheadTest, BurstsCutAnywhereAreAnsweredOnceWithTheirOwnBytes) {
  for (const Burst& burst : Bursts()) {
    SCOPED_TRACE(burst.name);
    // Each burst on a connection of its own, which carries every cut of it in turn.
    Client client;
    ASSERT_TRUE(Connect(client)) << client.LastError();
    std::vector<std::size_t> offsets;
    if (burst.every_offset) {
      for (std::size_t offset = 1; offset < burst.bytes.size(); ++offset) {
        offsets.push_back(offset);
      }
    } else {
      // Inside the type id, the invoke id, the length and the text of a request in the middle
      // of the burst, and on both sides of its end.
      const std::size_t middle = burst.bytes.size() / 2;
      const std::size_t start = burst.bytes.rfind(U64(kEchoRequestId), middle);
      for (const std::size_t step : {0, 3, 8, 12, 17, 20, 21}) {
        offsets.push_back(start + step);
      }
    }
    for (const std::vector<std::string>& pieces : Cuts(burst.bytes, offsets)) {
      SCOPED_TRACE(pieces.size() == 2 ? "cut at " + std::to_string(pieces[0].size())
                                      : std::to_string(pieces.size()) + " pieces");
      for (const std::string& piece : pieces) {
        ASSERT_TRUE(client.SendRaw(piece)) << client.LastError();
      }
      for (const Block& block : burst.blocks) {
        ASSERT_NO_FATAL_FAILURE(ExpectBlock(client, block));
      }
      if (HasFailure()) {
        return;
      }
    }
  }
}

// Sixteen clients at once, each burst on a fresh connection, whole or cut in two; every third
// client leaves in the middle of its burst now and then. The others get every answer once, in
// order; the server stops cleanly afterwards (TearDown: exit status 0, so no leak and no race
// reported by a sanitizer, and no connection or request left to hold the stop).
TEST_P(ReadAheadTest, SixteenClientsPipelineAndSomeVanishMidRequest) {
  constexpr int kClients = 16;
  constexpr int kRounds = 12;
  const std::vector<Burst> bursts = Bursts();
  std::vector<std::thread> threads;
  threads.reserve(kClients);
  for (int index = 0; index < kClients; ++index) {
    threads.emplace_back([&, index] {
      for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        const Burst& burst = bursts[static_cast<std::size_t>(index + round) % bursts.size()];
        const std::size_t cut =
            1 + static_cast<std::size_t>(index * 37 + round * 11) % (burst.bytes.size() - 1);
        Client client;
        ASSERT_TRUE(Connect(client)) << client.LastError();
        if (index % 3 == 0 && round % 4 == 3) {
          // Gone with a request half sent.
          ASSERT_TRUE(client.SendRaw(burst.bytes.substr(0, cut))) << client.LastError();
          continue;
        }
        if (round % 2 == 0) {
          ASSERT_TRUE(client.SendRaw(burst.bytes)) << client.LastError();
        } else {
          ASSERT_TRUE(client.SendRaw(burst.bytes.substr(0, cut))) << client.LastError();
          ASSERT_TRUE(client.SendRaw(burst.bytes.substr(cut))) << client.LastError();
        }
        for (const Block& block : burst.blocks) {
          ASSERT_NO_FATAL_FAILURE(ExpectBlock(client, block)) << burst.name;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ReadAheadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& transport) {
                           return transport.param ? std::string("Tls") : std::string("Tcp");
                         });

}  // namespace
}  // namespace Kestrova
