// The server program over TLS from outside: front_end_server_demo started as a process, its
// demo request types driven by the independent test client, and its refusals read from its own
// log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/free_port_helper.h"
#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "ssl/test_pki_helper.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using TestClient::Field;
using TestClient::Reader;
using TestClient::Response;
using TestClient::TlsOptions;
using TestClient::TlsVersion;
using TestClient::Writer;
using Testing::BinaryDirectory;
using Testing::SpawnedProgram;
using Testing::TestPkiPath;

constexpr auto kBound = std::chrono::seconds(60);
// The demo request types (tests/connection_manager/demo_server_helper.h), written here again
// as the independent client knows them.
constexpr uint64_t kEchoRequestId = 0x00000000DE300001;
constexpr uint64_t kFailRequestId = 0x00000000DE300003;
// The demo's long sample type: parameters u32 capacity, echo flag, zero-suppression flag.
constexpr uint64_t kSampleStreamRequestId = 0x00000000DE300011;
constexpr const char* kRefusal = "Error on incoming connection: {";
// How a Minor line starts on the standard output.
constexpr const char* kMinorMark = "!!  ; ";

// A TCP connection to 127.0.0.1:`port` (-1 when it cannot be made), blocking.
int ConnectTcp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that sent its hello and then neither reads nor writes: the server's handshake
// waits for the rest of it. The hello is written through memory and sent by hand, so that the
// client can never read the server's answer and finish the handshake on its own, however soon
// that answer comes.
class StalledHandshake {
 public:
  StalledHandshake(SSL_CTX* context, uint16_t port) : fd_(ConnectTcp(port)) {
    if (fd_ < 0) {
      return;
    }
    connection_ = SSL_new(context);
    BIO* input = BIO_new(BIO_s_mem());
    BIO* output = BIO_new(BIO_s_mem());
    // An empty input is "try again", not the end of the stream.
    BIO_set_mem_eof_return(input, -1);
    SSL_set_bio(connection_, input, output);
    // The thread's error queue is emptied first: a stale entry would make SSL_get_error report
    // it instead of the wait.
    ERR_clear_error();
    const int result = SSL_connect(connection_);
    error_ = SSL_get_error(connection_, result);
    char* hello = nullptr;
    const long size = BIO_get_mem_data(output, &hello);
    started_ = result == -1 && error_ == SSL_ERROR_WANT_READ && size > 0 &&
               ::send(fd_, hello, static_cast<std::size_t>(size), MSG_NOSIGNAL) == size;
  }

  StalledHandshake(const StalledHandshake&) = delete;
  StalledHandshake& operator=(const StalledHandshake&) = delete;

  ~StalledHandshake() {
    SSL_free(connection_);
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  bool Started() const { return started_; }

  // What the first step ended with, for a failure's message.
  int Error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = SSL_ERROR_NONE;
  SSL* connection_ = nullptr;
  bool started_ = false;
};

TlsOptions ClientOptions(const std::string& name, TlsVersion version) {
  TlsOptions options;
  options.version = version;
  if (!name.empty()) {
    options.certificate_file = TestPkiPath(name + ".crt");
    options.key_file = TestPkiPath(name + ".key");
  }
  return options;
}

std::string EchoBody(const std::string& text) {
  return Writer().String(text).Bytes();
}

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

class FrontEndServerDemoTest : public ::testing::Test {
 protected:
  // Starts the demo on a port from the kernel, its clients checked against CA 1 and its
  // revocation list, or against nothing when `check_pairs` is false. Another process may take
  // the port between the look and the bind (0x9800DC): then a new port is tried.
  void StartServer(bool check_pairs = true) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = Testing::FreeLoopbackPort();
      ASSERT_NE(port_, 0);
      WriteConfiguration(check_pairs);
      server_ = std::make_unique<SpawnedProgram>(
          BinaryDirectory() + "/front_end_server_demo",
          std::vector<std::string>{"--config-file=" + directory_.PathOf("config.xml")});
      const std::string listening = "Listen on 127.0.0.1:" + std::to_string(port_) + ".";
      const bool listens = server_->WaitForOutput(
          [&](const std::string& output) { return output.find(listening) != std::string::npos; },
          kBound);
      if (listens) {
        // Without a CA the server refuses every client: there is nothing to wait for.
        if (check_pairs) {
          WaitUntilServing();
        }
        return;
      }
      // Ended, or hanging without a listener: a child not yet reaped, so the signal reaches
      // no other process.
      server_->Signal(SIGKILL);
      const int status = server_->Wait();
      const std::string said = server_->Output() + server_->Errors();
      server_.reset();
      // A failed start is reported on the standard error stream.
      if (said.find("E:9800DC") == std::string::npos) {
        FAIL() << "the demo server did not start (status " << status << "):\n" << said;
      }
    }
    FAIL() << "no free port after five tries";
  }

  void WriteConfiguration(bool check_pairs) const {
    std::string pairs;
    if (check_pairs) {
      pairs = "<Pair><Certificate>" + TestPkiPath("ca1.crt") + "</Certificate><RevocationList>" +
              TestPkiPath("ca1.crl") + "</RevocationList></Pair>";
    }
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
           "<CheckFiles>"
        << pairs
        << "</CheckFiles></Security>"
           "<Statistic><DumpFileName>"
        << directory_.PathOf("statistics.txt")
        << "</DumpFileName><DumpPeriod><Minutes>10</Minutes></DumpPeriod>"
           "<Filter><Chain><Last/></Chain></Filter></Statistic>"
           "</FrontEndServer></KestrovaSystemConfiguration>\n";
  }

  // The demo types are registered by the module after the listener's, and no line says when:
  // until then a request ends its connection. The first echo answered says they are there.
  void WaitUntilServing() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      Client client;
      if (client.ConnectTls("127.0.0.1", port_,
                            ClientOptions("client_owner1", TlsVersion::Tls13)) &&
          client.Send(kEchoRequestId, EchoBody("ready"), {Field::String}) && client.Receive()) {
        return;
      }
    }
    FAIL() << "the demo server never answered an echo:\n" << server_->Output();
  }

  // Waits until the server logged `count` refusals in all, and returns them.
  std::vector<std::string> WaitForRefusals(std::size_t count) {
    server_->WaitForOutput(
        [count](const std::string& output) { return LinesWith(output, kRefusal).size() >= count; },
        kBound);
    return LinesWith(server_->Output(), kRefusal);
  }

  // One echo over a fresh TLS 1.3 connection of owner1: the listener still accepts.
  void ExpectAnEchoAnswered() {
    Client client;
    ASSERT_TRUE(
        client.ConnectTls("127.0.0.1", port_, ClientOptions("client_owner1", TlsVersion::Tls13)))
        << client.LastError();
    ASSERT_TRUE(client.Send(kEchoRequestId, EchoBody("still here"), {Field::String}));
    const std::optional<Response> response = client.Receive();
    ASSERT_TRUE(response) << client.LastError() << "\n" << server_->Output();
    EXPECT_EQ(response->body, EchoBody("still here"));
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->Output() << server_->Errors();
      EXPECT_EQ(server_->Errors(), "");
    }
  }

  ScratchDir directory_;
  uint16_t port_ = 0;
  std::unique_ptr<SpawnedProgram> server_;
};

TEST_F(FrontEndServerDemoTest, ServesPipelinedRequestsOfTheFirstCaClientAtEachVersion) {
  ASSERT_NO_FATAL_FAILURE(StartServer());

  struct Row {
    const char* name;
    TlsVersion version;
    const char* cipher_list;
    const char* want_protocol;
  };

  const Row rows[] = {
      {"TLS 1.0, AES128-SHA", TlsVersion::Tls10, "AES128-SHA", "TLSv1"},
      {"TLS 1.2", TlsVersion::Tls12, "", "TLSv1.2"},
      {"TLS 1.3", TlsVersion::Tls13, "", "TLSv1.3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client;
    TlsOptions options = ClientOptions("client_owner1", row.version);
    options.cipher_list = row.cipher_list;
    ASSERT_TRUE(client.ConnectTls("127.0.0.1", port_, options)) << client.LastError();
    EXPECT_EQ(client.TlsProtocol(), row.want_protocol);
    if (row.version == TlsVersion::Tls10) {
      EXPECT_EQ(client.TlsCipher(), "AES128-SHA");
    }
    // Echoes of growing size around a failure with a chosen code, all written before any
    // answer is read.
    std::map<uint64_t, std::string> echoes;
    uint64_t failed = 0;
    for (int k = 0; k < 40; ++k) {
      const std::string text(static_cast<std::size_t>(k * 97), static_cast<char>('a' + k % 26));
      if (k == 20) {
        const std::optional<uint64_t> id =
            client.Send(kFailRequestId, Writer().U32(0x98006A).Bytes(), {});
        ASSERT_TRUE(id) << client.LastError();
        failed = *id;
      }
      const std::optional<uint64_t> id =
          client.Send(kEchoRequestId, EchoBody(text), {Field::String});
      ASSERT_TRUE(id) << client.LastError();
      echoes[*id] = text;
    }
    const std::optional<std::map<uint64_t, Response>> answers = client.ReceiveAll();
    ASSERT_TRUE(answers) << client.LastError() << "\n" << server_->Output();
    ASSERT_EQ(answers->size(), echoes.size() + 1);
    for (const auto& [id, text] : echoes) {
      const Response& answer = answers->at(id);
      EXPECT_EQ(answer.code, 0U);
      Reader reader(answer.body);
      std::string echoed;
      ASSERT_TRUE(reader.String(&echoed));
      EXPECT_EQ(echoed, text) << "invoke id " << id;
    }
    EXPECT_EQ(answers->at(failed).code, 0x98006AU);
    EXPECT_TRUE(answers->at(failed).body.empty());

    // Then the long sample type on the same connection, echoed: its frames cross TLS records
    // both ways, and the kept connection serves a short request after its final code.
    constexpr uint32_t kCapacity = 40000;
    ASSERT_TRUE(client.SendRaw(TestClient::LongRequestStart(
        kSampleStreamRequestId, Writer().U32(kCapacity).Bool(true).Bool(false).Bytes())));
    ASSERT_EQ(client.ReadU32(), std::optional<uint32_t>(0)) << client.LastError();
    std::string large(kCapacity, '\0');
    for (std::size_t k = 0; k < large.size(); ++k) {
      large[k] = static_cast<char>(k * 31 + 5);
    }
    for (const std::string& payload : {std::string("x"), large, std::string(7, '\0')}) {
      ASSERT_TRUE(client.SendRaw(TestClient::SampleFrame(payload)));
      const std::optional<TestClient::Sample> echoed = client.ReceiveSample();
      ASSERT_TRUE(echoed) << client.LastError();
      EXPECT_EQ(echoed->payload, payload);
    }
    ASSERT_TRUE(client.SendRaw(TestClient::SampleFrame("")));
    EXPECT_EQ(client.ReadU32(), std::optional<uint32_t>(0)) << client.LastError();
    const std::optional<uint64_t> after =
        client.Send(kEchoRequestId, EchoBody("after"), {Field::String});
    ASSERT_TRUE(after) << client.LastError();
    const std::optional<std::map<uint64_t, Response>> last = client.ReceiveAll();
    ASSERT_TRUE(last) << client.LastError();
    EXPECT_EQ(last->at(*after).code, 0U);
  }
  EXPECT_TRUE(LinesWith(server_->Output(), kRefusal).empty()) << server_->Output();
}

TEST_F(FrontEndServerDemoTest, RefusesClientsItCannotTrustAndKeepsAccepting) {
  ASSERT_NO_FATAL_FAILURE(StartServer());

  struct Row {
    const char* name;
    const char* certificate;
    TlsVersion version;
    // The reason in the server's line.
    const char* reason;
  };

  // At TLS 1.3 the client has finished its handshake before the server judges its
  // certificate: it learns of the refusal at its first read. Before 1.3 its handshake fails.
  const Row rows[] = {
      {"another CA's client", "client_ca2", TlsVersion::Tls13, "certificate verify failed"},
      {"a revoked client", "client_revoked", TlsVersion::Tls13, "certificate verify failed"},
      {"an expired client", "client_expired", TlsVersion::Tls13, "certificate verify failed"},
      {"no certificate", "", TlsVersion::Tls13, "peer did not return a certificate"},
      {"a revoked client at TLS 1.0", "client_revoked", TlsVersion::Tls10,
       "certificate verify failed"},
  };
  std::size_t refusals = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client;
    const bool connected =
        client.ConnectTls("127.0.0.1", port_, ClientOptions(row.certificate, row.version));
    if (row.version == TlsVersion::Tls13) {
      ASSERT_TRUE(connected) << client.LastError();
      EXPECT_TRUE(client.WaitForClose()) << client.LastError();
    } else {
      EXPECT_FALSE(connected);
    }
    const std::vector<std::string> lines = WaitForRefusals(++refusals);
    ASSERT_EQ(lines.size(), refusals) << server_->Output();
    // A Minor line; the handshake's failure folded into it with OpenSSL's reason.
    EXPECT_EQ(lines.back().rfind(kMinorMark, 0), 0U) << lines.back();
    EXPECT_NE(lines.back().find("SSL_accept"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(row.reason), std::string::npos) << lines.back();
    ExpectAnEchoAnswered();
  }
}

TEST_F(FrontEndServerDemoTest, WithoutCheckFilesEveryClientIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServer(/*check_pairs=*/false));
  const TlsVersion versions[] = {TlsVersion::Tls12, TlsVersion::Tls13};
  std::size_t refusals = 0;
  for (const TlsVersion version : versions) {
    SCOPED_TRACE(version == TlsVersion::Tls12 ? "TLS 1.2" : "TLS 1.3");
    Client client;
    // Without a CA the server asks for no certificate: the handshake passes, and the
    // connection ends at the check that follows it.
    ASSERT_TRUE(client.ConnectTls("127.0.0.1", port_, ClientOptions("client_owner1", version)))
        << client.LastError();
    EXPECT_TRUE(client.WaitForClose()) << client.LastError();
    const std::vector<std::string> lines = WaitForRefusals(++refusals);
    ASSERT_EQ(lines.size(), refusals) << server_->Output();
    EXPECT_EQ(lines.back().rfind(kMinorMark, 0), 0U) << lines.back();
    EXPECT_NE(lines.back().find("No peer certificate was presented"), std::string::npos)
        << lines.back();
  }
}

// A client that connects and says nothing, or stalls in its handshake, holds a socket that the
// handshake keeps until its time-out (30 s here): the stop shuts those sockets instead of
// waiting for them.
TEST_F(FrontEndServerDemoTest, StallingClientsCannotHoldTheStopUp) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr int kEach = 100;
  std::vector<int> silent;
  for (int k = 0; k < kEach; ++k) {
    const int fd = ConnectTcp(port_);
    ASSERT_GE(fd, 0) << "connection " << k;
    silent.push_back(fd);
  }
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  &SSL_CTX_free);
  ASSERT_TRUE(context);
  std::vector<std::unique_ptr<StalledHandshake>> stalled;
  for (int k = 0; k < kEach; ++k) {
    stalled.push_back(std::make_unique<StalledHandshake>(context.get(), port_));
    ASSERT_TRUE(stalled.back()->Started())
        << "handshake " << k << ": SSL error " << stalled.back()->Error() << ", errno " << errno;
  }
  // The listener accepts in order: once a later client is served, all of these were
  // accepted and are in their handshakes.
  ASSERT_NO_FATAL_FAILURE(ExpectAnEchoAnswered());

  const auto signalled = std::chrono::steady_clock::now();
  server_->Signal(SIGTERM);
  const int status = server_->Wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  const std::unique_ptr<SpawnedProgram> server = std::move(server_);
  EXPECT_EQ(status, 0) << server->Output() << server->Errors();
  EXPECT_EQ(server->Errors(), "");
  // Nothing holds the stop up: it waits only for the multiplexer's units to notice it (one
  // interrupt time-out) and for the process to end; a few hundred milliseconds under a
  // sanitizer on a loaded machine, against the 30 s that one stalled handshake held it for. The
  // bound leaves room for a machine far slower than that.
  EXPECT_LT(took, std::chrono::seconds(10))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (const int fd : silent) {
    ::close(fd);
  }
}

TEST_F(FrontEndServerDemoTest, TheCommandLineClientLoadsItOverTls) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SpawnedProgram load(BinaryDirectory() + "/test_client_cli",
                      {"--tls", "1.3", "--certificate", TestPkiPath("client_owner1.crt"), "--key",
                       TestPkiPath("client_owner1.key"), "load",
                       "127.0.0.1:" + std::to_string(port_), "3", "8", "0.3"});
  EXPECT_EQ(load.Wait(), 0) << load.Output() << load.Errors();
  EXPECT_EQ(load.Output().rfind("requests=", 0), 0U) << load.Output();
  EXPECT_EQ(load.Output().find("requests=0 "), std::string::npos) << load.Output();
}

}  // namespace
}  // namespace Kestrova
