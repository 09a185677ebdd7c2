// The sweep counter of the incoming connections is process-wide: this file serves streams in
// one test only, so the counter starts at 0 when the test does.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_manager/connection_manager.h"
#include "demo_server_helper.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"
#include "raw_connection_helper.h"
#include "statistics/dump_directory_helper.h"
#include "statistics/filter_config_helper.h"
#include "statistics/flow_names.h"

namespace Kestrova {
namespace {

using StatisticLib::Filters::Element;
using StatisticLib::Testing::DumpDirectory;
using StatisticLib::Testing::ProgramSection;
using StatisticLib::Testing::StatisticElement;
using StatisticLib::Testing::StatisticUnderTest;
using Testing::EchoFrame;
using Testing::RawConnection;

// Waits for a dump that holds `line`; false after a generous bound.
bool WaitForDumpLine(DumpDirectory& directory, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string content;
  while (std::chrono::steady_clock::now() < deadline && directory.WaitForRenameOnto("dump")) {
    content = "\n" + StatisticLib::Testing::ReadFile(directory.PathOf("dump"));
    if (content.find("\n" + line + "\n") != std::string::npos) {
      return true;
    }
  }
  ADD_FAILURE() << "no dump with " << line << "; the last one:" << content;
  return false;
}

void Echo(RawConnection& connection, uint64_t invoke_id) {
  ASSERT_TRUE(connection.Send(EchoFrame(invoke_id, "e")));
  std::optional<RawConnection::Response> response = connection.ReadResponse(4 + 1);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->invoke_id, invoke_id);
}

TEST(ConnectionManagerGaugeTest, CountsGoneConnectionsUntilEvery256thServeAndZeroAfterStop) {
  DumpDirectory directory;
  StatisticUnderTest statistic;
  statistic.LoadConfiguration(*ProgramSection(
      {StatisticElement(directory.PathOf("dump"), 1, {Element("Filter", {Element("Last")})})}));
  statistic.Start();
  Network::Testing::NetworkEnvironment environment(std::chrono::seconds(30), 4);
  Testing::DemoConnectionManager manager(
      {Network::Testing::LoopbackEndPoint(AF_INET, 0)},
      std::chrono::nanoseconds(std::chrono::seconds(30)).count());
  manager.Listen();
  Testing::RegisterDemoRequests(manager);
  const Network::EndPoint endpoint = manager.GetLocalEndPointsForTest().at(0);
  const std::string gauge = StatisticLib::FlowNames::kIncomingConnections;
  const std::string inbound = StatisticLib::FlowNames::kTcpInbound;

  // Serves 1 and 2: the accept, then the read armed after the request's body.
  {
    RawConnection gone(endpoint);
    Echo(gone, 1);
  }
  // Its socket is destroyed once the server sees the end of the connection; the listener's
  // next accept waits without a socket (one is made for a connection handed out).
  EXPECT_TRUE(WaitForDumpLine(directory, inbound + "=0"));

  RawConnection live(endpoint);  // serve 3
  // Serves 4 to 255.
  for (uint64_t k = 0; k < 252; ++k) {
    Echo(live, 100 + k);
  }
  // The gone connection is still counted.
  EXPECT_TRUE(WaitForDumpLine(directory, gauge + "=2"));

  Echo(live, 1000);  // serve 256: the sweep
  EXPECT_TRUE(WaitForDumpLine(directory, gauge + "=1"));

  manager.Stop();
  EXPECT_TRUE(live.WaitForCloseWithoutBytes());
  EXPECT_TRUE(WaitForDumpLine(directory, gauge + "=0"));
}

}  // namespace
}  // namespace Kestrova
