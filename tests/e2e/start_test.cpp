// Clients that come while the server starts: each connects as soon as the port takes
// connections, which is before the server has its TLS context and its request types. The real
// front_end_server over the stand-in plug-in, driven over TLS by the independent test client.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;

constexpr int kClients = 4;
constexpr char kContents[] = "twelve bytes";
// Each client's reads give up after this; a client left waiting by the server would reach it.
constexpr auto kClientPatience = std::chrono::seconds(30);
// How long a client tries to reach a port that does not take connections yet.
constexpr auto kConnectBound = std::chrono::seconds(60);

// What one client saw.
struct Outcome {
  // Connected over TLS.
  bool connected = false;
  // The answer's code to GetFileSize, when one came.
  std::optional<uint32_t> code;
  // The size answered.
  std::optional<uint64_t> size;
  // Why it ended otherwise.
  std::string error;
};

// A client of the server at `port` as the test PKI's owner2: connects as soon as the port takes
// connections (a refused connect is tried again at once, until `server_gone`), then asks for the
// size of "f".
Outcome AskAsSoonAsThePortAccepts(uint16_t port, const std::atomic<bool>* server_gone) {
  Outcome outcome;
  TestClient::TlsOptions options;
  options.certificate_file = FileServerProcess::PkiPath("client_owner2.crt");
  options.key_file = FileServerProcess::PkiPath("client_owner2.key");
  const auto deadline = std::chrono::steady_clock::now() + kConnectBound;
  Client client;
  for (;;) {
    if (client.ConnectTls("127.0.0.1", port, options, kClientPatience)) {
      break;
    }
    // "connect: ..." is the TCP connect's failure: nobody listens yet. Anything else is the
    // server's doing.
    if (client.LastError().rfind("connect: ", 0) != 0 || server_gone->load() ||
        std::chrono::steady_clock::now() > deadline) {
      outcome.error = client.LastError();
      return outcome;
    }
    // A short pause between tries keeps several clients from starving the starting server.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  outcome.connected = true;
  const auto answer = TestClient::GetFileSize(client, "f", "");
  if (!answer) {
    outcome.error = client.LastError();
    return outcome;
  }
  outcome.code = answer->code;
  outcome.size = answer->value;
  return outcome;
}

std::vector<std::future<Outcome>> StartClients(uint16_t port,
                                               const std::atomic<bool>& server_gone) {
  std::vector<std::future<Outcome>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(
        std::async(std::launch::async, AskAsSoonAsThePortAccepts, port, &server_gone));
  }
  return clients;
}

// Every client that connects while the server starts is answered: none meets a listener
// without its TLS context ("No context is given to socket!") or without its request types
// ("Unknown request"). Several starts, some with a metadata server that answers the start's
// search late, which keeps the server between its listen and its request types for a while.
TEST(ServerStartTest, EveryClientConnectingWhileTheServerStartsIsAnswered) {
  constexpr int kStarts = 5;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    FileServerProcess::Options options;
    options.folder_suffix = "_" + std::to_string(start);
    FileServerProcess server(options);
    if (start % 2 == 1) {
      server.UseMdsStandin("<Delay>GetState:300</Delay>");
    }
    server.WriteFile("owner2/f", kContents);
    server.Spawn();
    std::atomic<bool> server_gone{false};
    std::vector<std::future<Outcome>> clients = StartClients(server.Port(), server_gone);
    bool taken_port = false;
    const bool started = server.WaitUntilStarted(&taken_port);
    server_gone.store(!started);
    std::vector<Outcome> outcomes;
    for (std::future<Outcome>& client : clients) {
      outcomes.push_back(client.get());
    }
    if (taken_port) {
      // Another program took the port between the look and the bind: nothing to judge.
      continue;
    }
    ASSERT_TRUE(started) << server.Program().Output() << server.Program().Errors();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      EXPECT_TRUE(outcomes[i].connected) << outcomes[i].error;
      EXPECT_EQ(outcomes[i].code, std::optional<uint32_t>(0U)) << outcomes[i].error;
      EXPECT_EQ(outcomes[i].size, std::optional<uint64_t>(sizeof(kContents) - 1));
    }
    const std::string& output = server.Output();
    EXPECT_EQ(output.find("No context is given to socket!"), std::string::npos) << output;
    EXPECT_EQ(output.find("Unknown request"), std::string::npos) << output;
    EXPECT_EQ(server.Stop(), 0);
  }
}

// Clients waiting for a start that then fails, or for a server stopped while it starts, are let
// go: each sees an answer or its connection end, long before its own patience runs out, and the
// server ends.
TEST(ServerStartTest, ClientsWaitingForAStartThatFailsOrIsStoppedAreLetGo) {
  struct Row {
    const char* name;
    // The metadata server answers the start's search this late.
    const char* mds_delay_ms;
    const char* plugin_params;
    bool stop_while_starting;
    bool exits_zero;
  };

  const Row rows[] = {
      {"the mount fails", "500", "no_such_key=1", false, false},
      {"a stop comes while the search is under way", "1000", "", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileServerProcess::Options options;
    options.plugin_params = row.plugin_params;
    FileServerProcess server(options);
    server.UseMdsStandin(std::string("<Delay>GetState:") + row.mds_delay_ms + "</Delay>");
    server.WriteFile("owner2/f", kContents);
    const auto began = std::chrono::steady_clock::now();
    server.Spawn();
    std::atomic<bool> server_gone{false};
    std::vector<std::future<Outcome>> clients = StartClients(server.Port(), server_gone);
    if (row.stop_while_starting) {
      // Signals wait until the start has ended; this one is there before.
      ASSERT_TRUE(server.WaitForText("Listen on 127.0.0.1:"));
      server.BeginStop();
    }
    const int status = server.Program().Wait();
    server_gone.store(true);
    for (std::future<Outcome>& client : clients) {
      const Outcome outcome = client.get();
      // Answered, or its connection ended (an error from the server's side).
      EXPECT_TRUE(outcome.code || !outcome.error.empty());
    }
    // None of them waited for its own patience to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, kClientPatience);
    const std::string said = server.Program().Output() + server.Program().Errors();
    if (said.find("E:9800DC") != std::string::npos) {
      continue;  // the port was taken by another program
    }
    EXPECT_EQ(status == 0, row.exits_zero) << status << "\n" << said;
  }
}

}  // namespace
}  // namespace Kestrova
