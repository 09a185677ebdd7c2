// The "TCP_Inbound" flow is process-wide and decides once, at its first count, whether it posts:
// this test has its program to itself, with a statistics configuration loaded before the first
// accept.
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "multiplexer_fixture_helper.h"
#include "network/listener.h"
#include "statistics/dump_directory_helper.h"
#include "statistics/filter_config_helper.h"
#include "statistics/flow_names.h"
#include "tcp_pair_helper.h"

namespace Kestrova::Network {
namespace {

using StatisticLib::Filters::Element;
using StatisticLib::Testing::DumpDirectory;
using StatisticLib::Testing::ProgramSection;
using StatisticLib::Testing::StatisticElement;
using StatisticLib::Testing::StatisticUnderTest;

TEST(TcpInboundStatisticsTest, CountsAcceptedSocketsWhileTheyLive) {
  DumpDirectory directory;
  StatisticUnderTest statistic;
  statistic.LoadConfiguration(*ProgramSection(
      {StatisticElement(directory.PathOf("dump"), 1, {Element("Filter", {Element("Last")})})}));
  statistic.Start();
  Testing::NetworkEnvironment environment(std::chrono::seconds(30));

  const std::string name = StatisticLib::FlowNames::kTcpInbound;
  {
    // Only the accepted side is counted; the connecting socket is a plain one.
    Testing::TcpPair pair = Testing::MakeConnectedPair();
    ASSERT_TRUE(pair.accepted && pair.connecting);
    directory.WaitForDumpWith("dump", name + "=1\n");
  }
  directory.WaitForDumpWith("dump", name + "=0\n");
}

}  // namespace
}  // namespace Kestrova::Network
