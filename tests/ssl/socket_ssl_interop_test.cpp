#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "common/thread_pool_helper.h"
#include "network/buffers.h"
#include "network/end_point.h"
#include "network/tcp_socket.h"
#include "ssl/socket_ssl.h"
#include "test_pki_helper.h"
#include "tls_stream_helper.h"

namespace Kestrova::Ssl {
namespace {

using Testing::Completion;
using Testing::MakeTestContext;
using Testing::SpawnedProgram;
using Testing::TestPkiPath;

std::string OpensslPath() {
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin";
  std::size_t begin = 0;
  while (begin <= directories.size()) {
    const std::size_t end = std::min(directories.find(':', begin), directories.size());
    std::string candidate = directories.substr(begin, end - begin) + "/openssl";
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  return "/usr/bin/openssl";
}

struct VersionRow {
  const char* name;
  int version;
  std::vector<std::string> tool_args;
};

const VersionRow kVersions[] = {
    {"TLS 1.0", TLS1_VERSION, {"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"}},
    {"TLS 1.2", TLS1_2_VERSION, {"-tls1_2"}},
    {"TLS 1.3", TLS1_3_VERSION, {"-tls1_3"}},
};

// Bytes the tool's command letters never start a read with, so that it passes them on.
std::string ToolSafeBytes(std::size_t size, unsigned seed) {
  static const char kAlphabet[] = "0123456789abdefghijlmnotuvwxyz-_=+";
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (char& byte : bytes) {
    state = state * 1103515245U + 12345U;
    byte = kAlphabet[(state >> 16) % (sizeof kAlphabet - 1)];
  }
  return bytes;
}

std::shared_ptr<Network::Buffers> BuffersOver(const std::string& bytes) {
  return std::make_shared<Network::BuffersImpl>(ConstBuffer(bytes.data(), bytes.size()));
}

class TlsInteropTest : public ::testing::Test {
 protected:
  TlsInteropTest() {
    Network::AsyncStream::SetDefaultTimeout(30'000'000'000);
    // The tools read no machine-wide configuration either.
    std::ofstream(scratch_.PathOf("empty.cnf")).close();
    environment_ = {"OPENSSL_CONF=" + scratch_.PathOf("empty.cnf")};
  }

  ~TlsInteropTest() override {
    if (listening_ >= 0) {
      close(listening_);
    }
  }

  // A non-blocking listening socket on 127.0.0.1 and an ephemeral port; returns the port.
  int Listen() {
    listening_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listening_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listening_, 1), 0);
    EXPECT_EQ(getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return ntohs(address.sin_port);
  }

  // The TCP connection the tool opened to Listen's socket.
  std::shared_ptr<Network::TcpSocket> AcceptTcp() const {
    auto accepted = std::make_shared<Network::TcpSocket>(nullptr);
    const Completion done;
    accepted->Accept(listening_, done.Callback());
    const Error result = done.Wait();
    EXPECT_EQ(result.GetCode(), 0U) << result.ToString();
    return accepted;
  }

  static std::shared_ptr<Network::TcpSocket> ConnectTcp(const std::string& port) {
    auto connecting = std::make_shared<Network::TcpSocket>(nullptr);
    const Completion done;
    connecting->BeginConnect(Network::EndPoint("127.0.0.1:" + port), done.Callback());
    const Error result = done.Wait();
    EXPECT_EQ(result.GetCode(), 0U) << result.ToString();
    return connecting;
  }

  std::vector<std::string> ClientArgs(int port, const VersionRow& row, bool with_certificate) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-quiet"};
    if (with_certificate) {
      args.insert(args.end(), {"-cert", TestPkiPath("client_owner1.crt"), "-key",
                               TestPkiPath("client_owner1.key")});
    }
    args.insert(args.end(), row.tool_args.begin(), row.tool_args.end());
    return args;
  }

  std::vector<std::string> ServerArgs(const VersionRow& row, const std::string& certificate,
                                      const std::string& key) {
    std::vector<std::string> args = {"s_server",
                                     "-accept",
                                     "127.0.0.1:0",
                                     "-naccept",
                                     "1",
                                     "-cert",
                                     TestPkiPath(certificate),
                                     "-key",
                                     TestPkiPath(key),
                                     "-Verify",
                                     "3",
                                     "-CAfile",
                                     TestPkiPath("ca1.crt"),
                                     "-CRL",
                                     TestPkiPath("ca1.crl"),
                                     "-crl_check"};
    args.insert(args.end(), row.tool_args.begin(), row.tool_args.end());
    return args;
  }

  static std::shared_ptr<SSL_CTX> OurClientContext() {
    return MakeTestContext("client_owner1.crt", "client_owner1.key", {{"ca1.crt", "ca1.crl"}},
                           true);
  }

  Testing::StartedNetwork network_{2};
  ScratchDir scratch_;
  std::vector<std::string> environment_;
  int listening_ = -1;
};

TEST_F(TlsInteropTest, ToolClientExchangesBytesWithOurAccept) {
  constexpr std::size_t kBytes = 1 << 20;
  for (const VersionRow& row : kVersions) {
    SCOPED_TRACE(row.name);
    const int port = Listen();
    SpawnedProgram tool(OpensslPath(), ClientArgs(port, row, true), "", environment_, true);
    auto server = std::make_shared<Socket>(
        AcceptTcp(), MakeTestContext("server.pem", "server.pem", {{"ca1.crt", "ca1.crl"}}));
    close(listening_);
    listening_ = -1;
    const Completion accepted;
    server->Accept(accepted.Callback());
    const Error handshake = accepted.Wait();
    ASSERT_EQ(handshake.GetCode(), 0U) << handshake.ToString();
    EXPECT_EQ(server->GetUserData().commonName, "owner1");

    const std::string ours = ToolSafeBytes(kBytes, 1);
    const std::string theirs = ToolSafeBytes(kBytes, 2);
    std::string received(kBytes, '\0');
    const Completion written;
    const Completion read;
    server->Write(BuffersOver(ours), written.Callback(), Clock::time_point::min());
    server->Read(std::make_shared<Network::BuffersImpl>(MutableBuffer(received.data(), kBytes)),
                 read.Callback(), Clock::time_point::min());
    EXPECT_TRUE(tool.WriteInput(theirs));
    EXPECT_TRUE(
        tool.WaitForOutput([](const std::string& output) { return output.size() >= kBytes; }));
    const Error write_result = written.Wait();
    const Error read_result = read.Wait();
    EXPECT_EQ(write_result.GetCode(), 0U) << write_result.ToString();
    EXPECT_EQ(read_result.GetCode(), 0U) << read_result.ToString();
    EXPECT_TRUE(received == theirs);

    // Our close notification ends the tool cleanly.
    server->Shutdown(KESTROVA_ERROR(0x980191, "Test shutdown."));
    EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
    EXPECT_TRUE(tool.Output() == ours);
  }
}

TEST_F(TlsInteropTest, OurConnectExchangesBytesWithToolServer) {
  constexpr std::size_t kBytes = 64 << 10;
  for (const VersionRow& row : kVersions) {
    SCOPED_TRACE(row.name);
    SpawnedProgram tool(OpensslPath(), ServerArgs(row, "server.pem", "server.pem"), "",
                        environment_, true);
    const std::string port = tool.WaitForLineStarting("ACCEPT 127.0.0.1:");
    ASSERT_FALSE(port.empty()) << tool.Errors();
    auto client = std::make_shared<Socket>(ConnectTcp(port), OurClientContext());
    const Completion connected;
    client->Connect(connected.Callback());
    const Error handshake = connected.Wait();
    ASSERT_EQ(handshake.GetCode(), 0U) << handshake.ToString();

    const std::string ours = ToolSafeBytes(kBytes, 3);
    const std::string theirs = ToolSafeBytes(kBytes, 4);
    std::string received(kBytes, '\0');
    const Completion written;
    const Completion read;
    client->Write(BuffersOver(ours), written.Callback(), Clock::time_point::min());
    client->Read(std::make_shared<Network::BuffersImpl>(MutableBuffer(received.data(), kBytes)),
                 read.Callback(), Clock::time_point::min());
    EXPECT_TRUE(tool.WriteInput(theirs));
    // The tool prints its own lines around what it received; its output pipe is drained
    // meanwhile, or the tool would stop on a full pipe.
    EXPECT_TRUE(tool.WaitForOutput(
        [&ours](const std::string& output) { return output.find(ours) != std::string::npos; }));
    const Error write_result = written.Wait();
    const Error read_result = read.Wait();
    EXPECT_EQ(write_result.GetCode(), 0U) << write_result.ToString();
    EXPECT_EQ(read_result.GetCode(), 0U) << read_result.ToString();
    EXPECT_TRUE(received == theirs);

    client->Shutdown(KESTROVA_ERROR(0x980191, "Test shutdown."));
    EXPECT_EQ(tool.Wait(), 0) << tool.Errors();
  }
}

TEST_F(TlsInteropTest, RefusalsAreSeenWhereTheyHappen) {
  for (const VersionRow& row : kVersions) {
    SCOPED_TRACE(row.name);
    {
      // A client without a certificate: our accepting side refuses it.
      const int port = Listen();
      SpawnedProgram tool(OpensslPath(), ClientArgs(port, row, false), "", environment_, true);
      auto server = std::make_shared<Socket>(
          AcceptTcp(), MakeTestContext("server.pem", "server.pem", {{"ca1.crt", "ca1.crl"}}));
      close(listening_);
      listening_ = -1;
      const Completion accepted;
      server->Accept(accepted.Callback());
      const Error refused = accepted.Wait();
      EXPECT_NE(refused.GetCode(), 0U);
      EXPECT_NE(refused.ToString().find("SSL_accept"), std::string::npos) << refused.ToString();
      server->Shutdown(KESTROVA_ERROR(0x980191, "Test shutdown."));
    }
    {
      // A server whose certificate comes from a CA we do not trust: our connecting side
      // refuses it.
      SpawnedProgram tool(OpensslPath(), ServerArgs(row, "client_ca2.crt", "client_ca2.key"), "",
                          environment_, true);
      const std::string port = tool.WaitForLineStarting("ACCEPT 127.0.0.1:");
      ASSERT_FALSE(port.empty()) << tool.Errors();
      auto client = std::make_shared<Socket>(ConnectTcp(port), OurClientContext());
      const Completion connected;
      client->Connect(connected.Callback());
      const Error refused = connected.Wait();
      EXPECT_NE(refused.GetCode(), 0U);
      EXPECT_NE(refused.ToString().find("SSL_connect"), std::string::npos) << refused.ToString();
      EXPECT_NE(refused.ToString().find("certificate verify failed"), std::string::npos)
          << refused.ToString();
      client->Shutdown(KESTROVA_ERROR(0x980191, "Test shutdown."));
    }
  }
}

}  // namespace
}  // namespace Kestrova::Ssl
