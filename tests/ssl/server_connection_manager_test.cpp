// The TLS connection manager: its configuration, and the connection manager as the server
// builds it (both certificate managers over the test certificates, the demo request types)
// with its accepted and outgoing connections in this process.
#include "ssl/server_connection_manager.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "certificates_manager_helper.h"
#include "common/exception.h"
#include "connection_manager/demo_server_helper.h"
#include "connection_manager/raw_connection_helper.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/syslog_capture_helper.h"
#include "network/end_point.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"
#include "ssl/certificates_manager.h"
#include "statistics/dump_directory_helper.h"
#include "statistics/filter_config_helper.h"
#include "test_pki_helper.h"
#include "tls_pair_helper.h"

namespace Kestrova::Ssl {
namespace {

using ::testing::HasSubstr;
using Testing::kEventTimeout;
using Testing::ParamsOf;
using Testing::ProgramSection;
using Testing::TestPkiPair;
using Testing::TestPkiPath;

constexpr char kRefused[] = "Error on incoming connection: ";

std::string Element(const std::string& name, const std::string& inner) {
  return "<" + name + ">" + inner + "</" + name + ">";
}

std::string Seconds(int seconds) {
  return Element("Seconds", std::to_string(seconds));
}

// The two required durations, 30 s each unless given.
std::string Durations(const std::string& keep = Seconds(30),
                      const std::string& request = Seconds(30)) {
  return Element("KeepConnectionTime", keep) + Element("RequestTimeout", request);
}

// The server's certificate (which outgoing connections present as well) and the pairs its
// peers are checked against, as the certificate managers read them.
std::string SecurityKeys(const std::string& pairs) {
  return Element("CertificatePath", TestPkiPath("server.pem")) +
         Element("CheckFilesReloadPeriod", Element("Minutes", "1")) + Element("CheckFiles", pairs);
}

std::string Ca1() {
  return TestPkiPair("ca1.crt", "ca1.crl");
}

// Resolves numeric hosts only, so that a name never leaves the machine and
// "nowhere.invalid" fails at once.
int NumericOnly(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
  addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  return getaddrinfo(host, service, &numeric, result);
}

const Network::AddressLookup kNumericLookup{&NumericOnly, &freeaddrinfo};

class NumericLookupScope {
 public:
  NumericLookupScope() { Network::SetAddressLookupForTest(&kNumericLookup); }

  NumericLookupScope(const NumericLookupScope&) = delete;
  NumericLookupScope& operator=(const NumericLookupScope&) = delete;

  ~NumericLookupScope() { Network::SetAddressLookupForTest(nullptr); }
};

TEST(ServerConnectionManagerConfigurationTest, ReadsTheListenListAndTheDurations) {
  const NumericLookupScope lookup;

  struct Row {
    const char* name;
    std::string inner;
    uint32_t code;                       // 0: accepted
    std::string element;                 // named by the error
    std::vector<std::string> endpoints;  // the listen list afterwards
  };

  const std::string minimum_keep = Element("Milliseconds", "100");
  const Row rows[] = {
      {"items in order, then the single interface; other children ignored",
       Element("InternetInterfaces", Element("Item", "127.0.0.1:4000") +
                                         Element("Other", "127.0.0.9:1") +
                                         Element("Item", "127.0.0.2:4001")) +
           Element("InternetInterface", "127.0.0.3:4002") + Durations(),
       0,
       "",
       {"127.0.0.1:4000", "127.0.0.2:4001", "127.0.0.3:4002"}},
      {"an item's first word",
       Element("InternetInterfaces", Element("Item", " 127.0.0.1:4000 x")) + Durations(),
       0,
       "",
       {"127.0.0.1:4000"}},
      {"no interface at all", Durations(), 0, "", {}},
      {"keep 100 ms", Durations(minimum_keep), 0, "", {}},
      {"keep 99 ms", Durations(Element("Milliseconds", "99")), 0x9801FF, "KeepConnectionTime", {}},
      {"request 1000 s", Durations(Seconds(30), Seconds(1000)), 0, "", {}},
      {"request 1001 s", Durations(Seconds(30), Seconds(1001)), 0x9801FF, "RequestTimeout", {}},
      // A default timeout of 0 would end every waiting operation at once.
      {"request 0 s", Durations(Seconds(30), Seconds(0)), 0x9801FF, "RequestTimeout", {}},
      {"request below 0", Durations(Seconds(30), Seconds(-1)), 0x9801FF, "RequestTimeout", {}},
      {"both durations missing", "", 0x98001B, "KeepConnectionTime", {}},
      {"request missing",
       Element("KeepConnectionTime", Seconds(1)),
       0x98001B,
       "RequestTimeout",
       {}},
      {"an empty item; the endpoints before it stay",
       Element("InternetInterfaces",
               Element("Item", "127.0.0.1:4000") + "<Item/>" + Element("Item", "127.0.0.2:4001")) +
           Durations(),
       0x9801FF,
       "InternetInterfaces",
       {"127.0.0.1:4000"}},
      {"an item whose host does not resolve",
       Element("InternetInterfaces", Element("Item", "nowhere.invalid:4000")) + Durations(),
       0x9801FF,
       "InternetInterfaces",
       {}},
      // Read modulo 2^16, 99999 would listen on 34463.
      {"an item whose port is above 65535",
       Element("InternetInterfaces", Element("Item", "127.0.0.1:99999")) + Durations(),
       0x9801FF,
       "InternetInterfaces",
       {}},
      {"an interface whose port is above 65535",
       Element("InternetInterface", "127.0.0.1:65536") + Durations(),
       0x9801FF,
       "InternetInterface",
       {}},
      {"port 65535",
       Element("InternetInterface", "127.0.0.1:65535") + Durations(),
       0,
       "",
       {"127.0.0.1:65535"}},
      {"an empty interface",
       "<InternetInterface/>" + Durations(),
       0x9801FF,
       "InternetInterface",
       {}},
      {"an interface whose host does not resolve",
       Element("InternetInterfaces", Element("Item", "127.0.0.1:4000")) +
           Element("InternetInterface", "nowhere.invalid:4000") + Durations(),
       0x9801FF,
       "InternetInterface",
       {"127.0.0.1:4000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerConnectionManager manager;
    const Error error =
        InvokeCatchingError([&] { manager.LoadConfiguration(*ProgramSection(row.inner)); });
    EXPECT_EQ(error.GetCode(), row.code) << error.ToString();
    if (row.code != 0) {
      const Testing::ErrorParams params = ParamsOf(error);
      EXPECT_EQ(params.strings, std::vector<std::string>{row.element}) << error.ToString();
    }
    std::vector<std::string> endpoints;
    for (const Network::EndPoint& endpoint : manager.GetListenListForTest()) {
      endpoints.push_back(endpoint.ToString());
    }
    EXPECT_EQ(endpoints, row.endpoints);
  }
  ServerConnectionManager manager;
  manager.LoadConfiguration(*ProgramSection(Durations(Element("Milliseconds", "250"))));
  EXPECT_EQ(ConnectionManagerImpl::GetKeepConnectionTime(), 250'000'000);
}

// Records whether each accepted TCP stream has TCP_NODELAY before the handshake starts.
class ObservedManager : public ServerConnectionManager {
 public:
  void OnIncomingConnection(const std::shared_ptr<Network::AsyncStream>& stream,
                            const Error& error) override {
    if (!error && stream) {
      accepted_no_delay_.set_value(NoDelayOf(*stream));
    }
    ServerConnectionManager::OnIncomingConnection(stream, error);
  }

  static int NoDelayOf(Network::AsyncStream& stream) {
    int value = -1;
    socklen_t length = sizeof(value);
    if (getsockopt(stream.GetHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) {
      return -1;
    }
    return value != 0 ? 1 : 0;
  }

  std::promise<int> accepted_no_delay_;
};

TEST(ServerConnectionManagerConfigurationTest, TcpNoDelayFollowsTheFlags) {
  struct Row {
    const char* flags;
    int incoming;
    int outgoing;
  };

  const Row rows[] = {
      {"", 1, 1},
      {"<DisableIncomingTCPNoDelay/>", 0, 1},
      {"<DisableOutgoingTCPNoDelay/>", 1, 0},
      {"<DisableIncomingTCPNoDelay/><DisableOutgoingTCPNoDelay/>", 0, 0},
  };
  const Network::Testing::NetworkEnvironment environment;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    ObservedManager manager;
    manager.LoadConfiguration(*ProgramSection(
        std::string(row.flags) + Element("InternetInterface", "127.0.0.1:0") + Durations()));
    manager.Start();
    manager.StartServing();
    std::future<int> accepted = manager.accepted_no_delay_.get_future();
    std::promise<int> connected;
    // Without the certificate managers the connection is plain TCP, and the accepted one
    // fails its handshake at once.
    manager.Connect(
        manager.GetLocalEndPointsForTest().at(0),
        [&connected](const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
          connected.set_value(error ? -2 : ObservedManager::NoDelayOf(*stream));
        });
    std::future<int> outgoing = connected.get_future();
    ASSERT_EQ(outgoing.wait_for(kEventTimeout), std::future_status::ready);
    ASSERT_EQ(accepted.wait_for(kEventTimeout), std::future_status::ready);
    EXPECT_EQ(accepted.get(), row.incoming);
    EXPECT_EQ(outgoing.get(), row.outgoing);
    manager.Stop();
  }
  Network::TcpSocket::SetIncomingNoDelay(true);
  Network::TcpSocket::SetOutgoingNoDelay(true);
}

// Holds the certificate manager's first reload pass until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return open_; });
  }

  void Open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    condition_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
};

// The log writer (every severity to the captured system log), the statistics module dumping
// every flow's last value each second, the pool and the multiplexer; then the certificate
// managers and the connection manager, configured from one program section and started in
// the server's order, with the demo request types registered; stopped in reverse.
class ServerModulesTest : public TestSupport::CapturedSyslogTest {
 protected:
  void SetUp() override {
    CapturedSyslogTest::SetUp();
    StartEverySeverityWriter();
    using StatisticLib::Filters::Element;
    statistic_.LoadConfiguration(
        *StatisticLib::Testing::ProgramSection({StatisticLib::Testing::StatisticElement(
            dumps_.PathOf("dump"), 1, {Element("Filter", {Element("Last")})})}));
    statistic_.Start();
    environment_ =
        std::make_unique<Network::Testing::NetworkEnvironment>(std::chrono::seconds(30), 4);
  }

  void TearDown() override {
    gate_.Open();
    if (manager_) {
      manager_->Stop();
    }
    if (client_certificates_) {
      client_certificates_->Stop();
    }
    if (server_certificates_) {
      server_certificates_->Stop();
    }
    // The client manager's reload tasks end with the pool, before the manager goes.
    environment_.reset();
    manager_.reset();
    client_certificates_.reset();
    server_certificates_.reset();
    statistic_.Stop();
    CapturedSyslogTest::TearDown();
  }

  // Modules 7 to 9 over the program section holding `inner` and a listen endpoint on a port
  // the system chooses, serving the demo requests; with `first_pass_hook` (run at the start of
  // every pass of the server's certificates) the manager only listens, and the test calls
  // StartServing itself.
  void StartModules(const std::string& inner, std::function<void()> first_pass_hook = nullptr) {
    const std::shared_ptr<Xml::Section> section =
        ProgramSection(Element("InternetInterface", "127.0.0.1:0") + inner);
    server_certificates_ = std::make_unique<ServerCertificatesManager>();
    client_certificates_ = std::make_unique<UniversalCertificatesManager>();
    manager_ = std::make_unique<ServerConnectionManager>();
    published_ = std::make_unique<Testing::PublishedContexts>(*server_certificates_);
    const bool serve = !first_pass_hook;
    if (first_pass_hook) {
      server_certificates_->SetPassHookForTest(std::move(first_pass_hook));
    }
    server_certificates_->LoadConfiguration(*section);
    client_certificates_->LoadConfiguration(*section);
    manager_->LoadConfiguration(*section);
    server_certificates_->Start();
    client_certificates_->Start();
    manager_->Start();
    Kestrova::Testing::RegisterDemoRequests(*manager_);
    endpoint_ = manager_->GetLocalEndPointsForTest().at(0);
    if (serve) {
      manager_->StartServing();
    }
  }

  // An echo request sent through the connection manager to `endpoint`: its outcome and the
  // text answered.
  std::pair<Error, std::string> Echo(const Network::EndPoint& endpoint, const std::string& text) {
    auto request = std::make_shared<Kestrova::Testing::EchoRequest>();
    request->payload = text;
    std::promise<Error> done;
    manager_->ExecuteClientRequest(endpoint, std::shared_ptr<BasicRequest>(request),
                                   [&done](const Error& error) { done.set_value(error); });
    std::future<Error> outcome = done.get_future();
    if (outcome.wait_for(kEventTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {Error(), ""};
    }
    return {outcome.get(), request->payload};
  }

  // The first captured line that starts with `head`, waited for.
  static std::string LineStarting(const std::string& head) {
    EXPECT_TRUE(TestSupport::SyslogCapture::Get().WaitForTextStarting(head)) << head;
    for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
      if (line.text.rfind(head, 0) == 0) {
        return line.text;
      }
    }
    return "";
  }

  // Waits for a dump that holds the line `line`.
  bool WaitForDumpLine(const std::string& line) {
    for (;;) {
      if (!dumps_.WaitForRenameOnto("dump")) {
        return false;
      }
      const std::string content = StatisticLib::Testing::ReadFile(dumps_.PathOf("dump"));
      if (("\n" + content).find("\n" + line + "\n") != std::string::npos) {
        return true;
      }
    }
  }

  StatisticLib::Testing::DumpDirectory dumps_;
  StatisticLib::Testing::StatisticUnderTest statistic_;
  std::unique_ptr<Network::Testing::NetworkEnvironment> environment_;
  Gate gate_;
  std::unique_ptr<ServerCertificatesManager> server_certificates_;
  std::unique_ptr<UniversalCertificatesManager> client_certificates_;
  std::unique_ptr<ServerConnectionManager> manager_;
  std::unique_ptr<Testing::PublishedContexts> published_;
  Network::EndPoint endpoint_;
};

// A client that connects before the server's first context exists waits, in the listener's
// backlog, until the context is there and is then served; nothing is refused meanwhile.
TEST_F(ServerModulesTest, AClientConnectingBeforeTheFirstContextIsServedOnceItExists) {
  StartModules(Durations() + Element("Security", SecurityKeys(Ca1())), [this] { gate_.Wait(); });
  std::future<void> serving = std::async(std::launch::async, [this] { manager_->StartServing(); });
  std::future<std::pair<Error, std::string>> echo =
      std::async(std::launch::async, [this] { return Echo(endpoint_, "while starting"); });
  // Held by the first pass, which has not published.
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate_.Open();
  ASSERT_EQ(serving.wait_for(kEventTimeout), std::future_status::ready);
  serving.get();
  ASSERT_EQ(echo.wait_for(kEventTimeout), std::future_status::ready);
  const auto [error, answer] = echo.get();
  EXPECT_EQ(error.GetCode(), 0U) << error.ToString();
  EXPECT_EQ(answer, "while starting");
  for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
    EXPECT_NE(line.text.rfind(kRefused, 0), 0U) << line.text;
  }
}

// A first pass that leaves no context fails the start instead of serving nobody; a client
// that connected meanwhile is let go when the manager stops, not left waiting.
TEST_F(ServerModulesTest, AStartWithoutAnyContextFailsAndLetsWaitingClientsGo) {
  StartModules(Durations() + Element("Security", SecurityKeys(Ca1())),
               [] { KESTROVA_THROW(0x9800C8, "Can't create SSL context."); });
  Kestrova::Testing::RawConnection client(endpoint_);
  const Error error = InvokeCatchingError([this] { manager_->StartServing(); });
  EXPECT_EQ(error.GetCode(), 0x9800C8U) << error.ToString();
  manager_->Stop();
  manager_.reset();
  EXPECT_TRUE(client.WaitForCloseWithoutBytes());
}

// A client that goes away in the middle of its handshake: the handshake's error is reported,
// and the TLS socket it had is gone from "TLS_Incoming".
TEST_F(ServerModulesTest, AClientClosingMidHandshakeLeavesNoTlsSocket) {
  StartModules(Durations() + Element("Security", SecurityKeys(Ca1())));
  ASSERT_TRUE(published_->WaitFor(1));
  {
    Kestrova::Testing::RawConnection client(endpoint_);
    // A handshake record's header announcing 512 bytes, and only 4 of them.
    ASSERT_TRUE(client.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)));
    ASSERT_TRUE(WaitForDumpLine("TLS_Incoming=1"));
  }
  EXPECT_THAT(LineStarting(kRefused), HasSubstr("SSL_accept"));
  EXPECT_TRUE(WaitForDumpLine("TLS_Incoming=0"));
}

// A TCP client that never starts its handshake is closed once "RequestTimeout" has passed.
TEST_F(ServerModulesTest, ASilentClientIsClosedAfterTheRequestTimeout) {
  StartModules(Durations(Seconds(30), Seconds(1)) + Element("Security", SecurityKeys(Ca1())));
  ASSERT_TRUE(published_->WaitFor(1));
  Kestrova::Testing::RawConnection client(endpoint_);
  EXPECT_TRUE(client.WaitForCloseWithoutBytes()) << client.Received().size();
  EXPECT_THAT(LineStarting(kRefused), HasSubstr("timeout"));
}

// A client's TCP connection made at once and its TLS handshake and echo driven later, by hand,
// on the blocking descriptor.
class QueuedTlsClient {
 public:
  QueuedTlsClient(SSL_CTX* context, const Network::EndPoint& endpoint)
      : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), ssl_(SSL_new(context)) {
    // A server that never answers fails the test instead of hanging it.
    const timeval bound{static_cast<time_t>(kEventTimeout.count()), 0};
    connected_ = descriptor_ >= 0 && ssl_ != nullptr &&
                 ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
                 ::connect(descriptor_, endpoint.GetSockAddr(), endpoint.GetLength()) == 0 &&
                 SSL_set_fd(ssl_, descriptor_) == 1;
  }

  QueuedTlsClient(const QueuedTlsClient&) = delete;
  QueuedTlsClient& operator=(const QueuedTlsClient&) = delete;

  ~QueuedTlsClient() {
    SSL_free(ssl_);
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }

  bool Connected() const { return connected_; }

  // The handshake, then one echo of `text`: the echoed text, or "" on any failure.
  std::string Echo(const std::string& text) {
    ERR_clear_error();
    const std::string frame = Kestrova::Testing::EchoFrame(1, text);
    if (SSL_connect(ssl_) != 1 || SSL_write(ssl_, frame.data(), static_cast<int>(frame.size())) !=
                                      static_cast<int>(frame.size())) {
      return "";
    }
    // Code u32, invoke id u64, then the echoed string: u32 length and bytes.
    std::string answer;
    const std::size_t size = 12 + 4 + text.size();
    char buffer[256];
    while (answer.size() < size) {
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got <= 0) {
        return "";
      }
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    return Kestrova::Testing::GetLittle(answer, 0, 4) == 0 ? answer.substr(16) : "";
  }

 private:
  int descriptor_;
  SSL* ssl_;
  bool connected_ = false;
};

// Clients connecting together, with one pool worker: every connection queued at the listener
// is accepted, its handshake run and its request answered, none lost between the accepts and
// the handshakes that share the worker.
TEST_F(ServerModulesTest, ConnectionsArrivingTogetherAreAllServedByOneWorker) {
  // The fixture's pool and multiplexer go first: one of each may exist at a time.
  environment_.reset();
  environment_ =
      std::make_unique<Network::Testing::NetworkEnvironment>(std::chrono::seconds(30), 1);
  StartModules(Durations() + Element("Security", SecurityKeys(Ca1())));
  ASSERT_TRUE(published_->WaitFor(1));
  const std::shared_ptr<SSL_CTX> context =
      Testing::MakeTestContext("client_owner1.crt", "client_owner1.key", {{"ca1.crt", "ca1.crl"}});
  // More than the pool's run of back-to-back tasks, fewer than the listen backlog.
  constexpr int kClients = 48;
  std::vector<std::unique_ptr<QueuedTlsClient>> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.push_back(std::make_unique<QueuedTlsClient>(context.get(), endpoint_));
    ASSERT_TRUE(clients.back()->Connected()) << k;
  }
  for (int k = 0; k < kClients; ++k) {
    SCOPED_TRACE(k);
    const std::string text = "client " + std::to_string(k);
    EXPECT_EQ(clients[static_cast<std::size_t>(k)]->Echo(text), text);
  }
  EXPECT_TRUE(WaitForDumpLine("TLS_Incoming=" + std::to_string(kClients)));
}

// Outgoing requests: TLS to the process's own listener when the client certificate manager
// has a CA to check the server with.
TEST_F(ServerModulesTest, OutgoingRequestsGoOverTlsWhenEnabled) {
  StartModules(Durations() + Element("Security", SecurityKeys(Ca1())));
  ASSERT_TRUE(published_->WaitFor(1));
  for (const std::string text : {"one", "two"}) {
    const auto [error, answer] = Echo(endpoint_, text);
    EXPECT_EQ(error.GetCode(), 0U) << error.ToString();
    EXPECT_EQ(answer, text);
  }
  // One connection carries both, and it is a TLS one.
  EXPECT_TRUE(WaitForDumpLine("TLS_Outgoing=1"));
}

// Enabled without a CA, the client refuses every server.
TEST_F(ServerModulesTest, OutgoingRequestsWithoutACaAreRefused) {
  StartModules(Durations() + Element("Security", SecurityKeys("")));
  ASSERT_TRUE(published_->WaitFor(1));
  const auto [error, answer] = Echo(endpoint_, "refused");
  EXPECT_NE(error.GetCode(), 0U);
  EXPECT_THAT(error.ToString(), HasSubstr("certificate verify failed"));
}

// Without "Security" the client certificate manager is disabled (the server's keys stand in
// the program's section itself): outgoing connections are plain TCP, here to a plain demo
// server of this process.
TEST_F(ServerModulesTest, OutgoingRequestsArePlainTcpWhenDisabled) {
  StartModules(Durations() + SecurityKeys(Ca1()));
  ASSERT_FALSE(client_certificates_->IsEnabled());
  Kestrova::Testing::DemoConnectionManager plain(
      {Network::Testing::LoopbackEndPoint(AF_INET, 0)},
      std::chrono::nanoseconds(std::chrono::seconds(30)).count());
  plain.Listen();
  Kestrova::Testing::RegisterDemoRequests(plain);
  const auto [error, answer] = Echo(plain.GetLocalEndPointsForTest().at(0), "plain");
  EXPECT_EQ(error.GetCode(), 0U) << error.ToString();
  EXPECT_EQ(answer, "plain");
  EXPECT_TRUE(WaitForDumpLine("TCP_Outbound=1"));
  const std::string dump = StatisticLib::Testing::ReadFile(dumps_.PathOf("dump"));
  EXPECT_THAT(dump, ::testing::Not(HasSubstr("TLS_Outgoing=1")));
  plain.Stop();
}

}  // namespace
}  // namespace Kestrova::Ssl
