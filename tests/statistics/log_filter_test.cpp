/*
 * Checks the Log filter by running tickets through small filter trees and comparing two results:
 * the messages that reach a captured system log and the counters the tree writes out. The fixture
 * swaps the syslog function for a recorder before each test and puts the old one back afterwards.
 * A test builds its tree, starts the writer if it has one, feeds the tickets, and stops the writer
 * before reading the captured lines, because the closing message is among those expected.
 */
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_config_helper.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/section_builder_helper.h"
#include "logging_lib/syslog_capture_helper.h"
#include "statistics/filters.h"
#include "statistics/ticket.h"

namespace Kestrova::StatisticLib::Filters {
namespace {

using LoggingLib::LogWriter;
using TestSupport::SyslogCapture;

constexpr char kStarting[] = "--- Logging system starting. ---";
constexpr char kStopping[] = "--- Logging system stopping. ---";

// A log writer whose one output is the captured system log, passing `normal` and above.
class StatisticLogFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Get().Reset();
    previous_syslog_ = LoggingLib::SetSyslogFunctionForTest(&SyslogCapture::Record);
  }

  void TearDown() override {
    // The writer is empty in tests that never made one. Stopping here also covers a test that a
    // failed ASSERT ended early.
    if (writer_) {
      writer_->Stop();
      writer_.reset();
    }
    // Restored only after the writer is gone, so that nothing it logs while stopping bypasses the
    // capture.
    LoggingLib::SetSyslogFunctionForTest(previous_syslog_);
  }

  // The returned reference stays valid until TearDown or another call, since the fixture owns the
  // writer.
  LogWriter& MakeWriter(const char* normal) {
    writer_ = std::make_unique<LogWriter>();
    writer_->LoadConfiguration(*TestSupport::BuildSection(
        {"FrontEndServer",
         "",
         {{"LoggingSettings",
           "",
           {{"Syslog",
             "",
             {{"WithHeader", "1"},
              {"Filter",
               "",
               {{"Severity", "", {{"Normal", normal}, {"Errors", "Warning"}}}}}}}}}}}));
    return *writer_;
  }

  static std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const TestSupport::SyslogLine& line : SyslogCapture::Get().Lines()) {
      texts.push_back(line.text);
    }
    return texts;
  }

  std::unique_ptr<LogWriter> writer_;

 private:
  LoggingLib::SyslogFunction previous_syslog_ = nullptr;
};

// Feeds `tickets` as the statistics thread does and returns what `root` passed on, counted by
// a Last behind the Log filters.
std::string FeedAndDump(Filter& root, std::vector<std::unique_ptr<Ticket>> tickets) {
  for (std::unique_ptr<Ticket>& ticket : tickets) {
    // Whatever the tree hands back is destroyed at the end of each pass, so the totals must come
    // from the counting filter's own state.
    const std::unique_ptr<Ticket> passed = root.Process(std::move(ticket));
  }
  std::ostringstream dump;
  root.Write(dump);
  return dump.str();
}

// The Add and Subtract cancel out, 0 + 1 - 1 = 0, while the Set leaves -42, so each ticket type
// shows in the result.
std::vector<std::unique_ptr<Ticket>> ThreeTickets() {
  std::vector<std::unique_ptr<Ticket>> tickets;
  tickets.push_back(MakeTicket<Type::Add>("TCP_Inbound", 1));
  tickets.push_back(MakeTicket<Type::Subtract>("TCP_Inbound", 1));
  tickets.push_back(MakeTicket<Type::Set>("MetadataResponseTime", -42));
  return tickets;
}

// With Debug enabled every ticket becomes one message, under the filter's text as its context
// (none for an empty text), and goes on to the counting filter behind it.
TEST_F(StatisticLogFilterTest, LogsEveryTicketAtDebugAndPassesItOn) {
  LogWriter& writer = MakeWriter("Debug");
  // Two Log filters in a row make each ticket produce two messages, first with the context and
  // then without. Both come before the next ticket's, as tickets are fed one at a time.
  const std::shared_ptr<Filter> root = CreateFilter(*BuildSection(
      Element("Chain", {TextElement("Log", "Sockets"), TextElement("Log", ""), Element("Last")})));
  ASSERT_NE(root, nullptr);

  writer.Start();
  EXPECT_EQ(FeedAndDump(*root, ThreeTickets()), "MetadataResponseTime=-42\nTCP_Inbound=0\n");
  writer.Stop();

  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         kStarting,
                         "Sockets: TCP_Inbound:+1",
                         "TCP_Inbound:+1",
                         "Sockets: TCP_Inbound:-1",
                         "TCP_Inbound:-1",
                         "Sockets: MetadataResponseTime:=-42",
                         "MetadataResponseTime:=-42",
                         kStopping,
                     }));
}

// Without Debug at any output, or before the log writer is configured, nothing is logged and
// the tickets still go on.
TEST_F(StatisticLogFilterTest, WithoutDebugNothingIsLoggedAndTicketsGoOn) {
  {
    // This case has to run first: a writer made by the fixture would live on until TearDown.
    SCOPED_TRACE("no log writer");
    const std::shared_ptr<Filter> root =
        CreateFilter(*BuildSection(Element("Chain", {TextElement("Log", "S"), Element("Last")})));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(FeedAndDump(*root, ThreeTickets()), "MetadataResponseTime=-42\nTCP_Inbound=0\n");
  }
  {
    SCOPED_TRACE("Debug not passed");
    LogWriter& writer = MakeWriter("Info");
    const std::shared_ptr<Filter> root =
        CreateFilter(*BuildSection(Element("Chain", {TextElement("Log", "S"), Element("Last")})));
    ASSERT_NE(root, nullptr);
    writer.Start();
    EXPECT_EQ(FeedAndDump(*root, ThreeTickets()), "MetadataResponseTime=-42\nTCP_Inbound=0\n");
    writer.Stop();
    // The writer's own start and stop messages still pass at Info, which shows that the capture
    // works and only the ticket messages were held back.
    EXPECT_EQ(Texts(), (std::vector<std::string>{kStarting, kStopping}));
  }
}

TEST_F(StatisticLogFilterTest, TakesEveryNameAndWritesNothing) {
  const std::shared_ptr<Filter> log = CreateFilter(*BuildSection(TextElement("Log", "S")));
  ASSERT_NE(log, nullptr);
  std::string name = "Anything";
  EXPECT_TRUE(log->Match(name));
  EXPECT_EQ(name, "Anything");
  // A null ticket must come back as null, without being dereferenced for its text.
  EXPECT_EQ(log->Process(nullptr), nullptr);
  std::ostringstream dump;
  log->Write(dump);
  EXPECT_EQ(dump.str(), "");
}

}  // namespace
}  // namespace Kestrova::StatisticLib::Filters
