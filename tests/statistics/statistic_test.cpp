#include "statistics/statistic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/trace.h"
#include "dump_directory_helper.h"
#include "filter_config_helper.h"
#include "statistics/flow.h"

namespace Kestrova::StatisticLib {
namespace {

using Filters::ConfigNode;
using Filters::Element;
using Filters::TextElement;
using Testing::DumpDirectory;
using Testing::ParseDump;
using Testing::ProgramSection;
using Testing::ReadFile;
using Testing::StatisticElement;
using Testing::StatisticUnderTest;

std::string ErrorText(const Error& error) {
  return error.GetCode() != 0 ? Trace::Render(error.GetMessage(), error.GetParams()) : "";
}

TEST(StatisticConfigurationTest, ChecksInOrderAndRefusesPeriodsBelowOneSecond) {
  struct Row {
    const char* name;
    std::vector<ConfigNode> program;
    uint32_t code;  // 0: accepted
    const char* text;
  };

  const auto period = [](std::vector<ConfigNode> units) {
    return Element("DumpPeriod", std::move(units));
  };
  const Row rows[] = {
      {"no Statistic element", {}, 0x98001B, "No such tag name: Statistic."},
      {"file name is looked up before the period",
       {Element("Statistic")},
       0x98001B,
       "No such tag name: DumpFileName."},
      {"no period",
       {Element("Statistic", {TextElement("DumpFileName", "dump")})},
       0x98001B,
       "No such tag name: DumpPeriod."},
      {"period without a unit",
       {Element("Statistic",
                {TextElement("DumpFileName", "dump"), period({TextElement("Weeks", "1")})})},
       0x9801FF,
       "Invalid duration period '' specified in section DumpPeriod. Use "
       "Seconds/Milliseconds/... tags."},
      {"999 ms",
       {Element("Statistic", {TextElement("DumpFileName", "dump"),
                              period({TextElement("Milliseconds", "999")})})},
       0x9801FF,
       "The check parameter DumpPeriod ended with error."},
      {"one nanosecond short",
       {Element("Statistic",
                {TextElement("DumpFileName", "dump"),
                 period({TextElement("Milliseconds", "999"), TextElement("Microseconds", "999"),
                         TextElement("Nanoseconds", "999")})})},
       0x9801FF,
       "The check parameter DumpPeriod ended with error."},
      {"exactly one second",
       {Element("Statistic", {TextElement("DumpFileName", "dump"),
                              period({TextElement("Milliseconds", "1000")})})},
       0,
       ""},
      {"empty file name and no filter",
       {Element("Statistic",
                {TextElement("DumpFileName", ""), period({TextElement("Seconds", "1")})})},
       0,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Statistic statistic;
    const std::shared_ptr<Xml::Section> program = ProgramSection(row.program);
    const Error error = InvokeCatchingError([&] { statistic.LoadConfiguration(*program); });
    EXPECT_EQ(error.GetCode(), row.code);
    EXPECT_EQ(ErrorText(error), row.text);
    EXPECT_EQ(Statistic::IsConfigured(), row.code == 0);
    if (row.code == 0x9801FF && std::string(row.text).find("check") != std::string::npos) {
      EXPECT_STREQ(error.GetFile().GetText(), "common/xmlloader");
      EXPECT_STREQ(error.GetFunction().GetText(), "Do");
    }
  }
  EXPECT_FALSE(Statistic::IsConfigured());
}

// A watched directory of the test's own for the dump files.
class StatisticTest : public ::testing::Test {
 protected:
  // Loads a configuration whose dump file is "dump" in the directory.
  void Configure(Statistic& statistic, std::vector<ConfigNode> more, int period_seconds = 1) {
    const std::shared_ptr<Xml::Section> program = ProgramSection(
        {StatisticElement(directory_.PathOf("dump"), period_seconds, std::move(more))});
    statistic.LoadConfiguration(*program);
  }

  // Waits for dumps until one holds `lines` besides its timestamp; returns that dump's text.
  std::string WaitForDumpWith(const std::string& lines) {
    return directory_.WaitForDumpWith("dump", lines);
  }

  static bool Exists(const std::string& path) {
    struct stat status {};

    return lstat(path.c_str(), &status) == 0;
  }

  DumpDirectory directory_;
};

TEST_F(StatisticTest, DumpsSortedLinesWithTheTimestampAndReplacesTheFileByRename) {
  StatisticUnderTest statistic;
  Configure(statistic, {Element("Filter", {Element("Last")})});
  ASSERT_TRUE(Statistic::IsConfigured());
  statistic.Start();
  const int64_t started = Testing::WallClockMilliseconds();

  // Posted out of order; "Zulu" sorts after "Timestamp", the others before it.
  const std::shared_ptr<Flow> zulu = MakeFlow("Zulu");
  const std::shared_ptr<Flow> beta = MakeFlow("Beta");
  const std::shared_ptr<Flow> alpha = MakeFlow("Alpha");
  zulu->Set(7);
  beta->Subtract(3);
  alpha->Add(2);
  alpha->Add(2);
  const std::string first = WaitForDumpWith("Alpha=4\nBeta=-3\nZulu=7\n");
  const Testing::Dump parsed = ParseDump(first);
  EXPECT_GE(parsed.timestamp, started - 1);
  EXPECT_LE(parsed.timestamp, Testing::WallClockMilliseconds());
  EXPECT_NE(first.find("Beta=-3\nTimestamp="), std::string::npos) << first;
  EXPECT_EQ(first.back(), '\n');

  // The next dump is a new file moved into place: a reader holding the old one keeps it whole.
  std::ifstream reader(directory_.PathOf("dump"));

  struct stat before {};

  ASSERT_EQ(stat(directory_.PathOf("dump").c_str(), &before), 0);
  alpha->Add(1);
  WaitForDumpWith("Alpha=5\nBeta=-3\nZulu=7\n");

  struct stat after {};

  ASSERT_EQ(stat(directory_.PathOf("dump").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string old_content((std::istreambuf_iterator<char>(reader)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(old_content, first);
  EXPECT_FALSE(Exists(directory_.PathOf("dump.tmp")));
}

TEST_F(StatisticTest, StopDrainsTheQueueAndForcesNoDump) {
  StatisticUnderTest statistic;
  Configure(statistic, {Element("Filter", {Element("Last")})}, 10);
  statistic.Start();
  ASSERT_TRUE(directory_.WaitForRenameOnto("dump"));
  const std::string before_stop = ReadFile(directory_.PathOf("dump"));
  // The first dump is done and the next is ten seconds away: these tickets are counted but never
  // written, and the stop does not wait for the rest of the thread's idle poll.
  const std::shared_ptr<Flow> flow = MakeFlow("Late");
  for (int i = 0; i < 1000; ++i) {
    flow->Add(1);
  }
  statistic.Stop();
  EXPECT_EQ(statistic.QueuedForTest(), 0U);
  EXPECT_FALSE(Statistic::IsConfigured());
  EXPECT_EQ(ReadFile(directory_.PathOf("dump")), before_stop);
  // Declined now, and deleted by the flow (the sanitizer's leak check watches).
  flow->Add(1);
  EXPECT_EQ(statistic.QueuedForTest(), 0U);
}

TEST_F(StatisticTest, WithoutAUsableFilterNothingIsCountedOrWritten) {
  struct Row {
    const char* name;
    std::vector<ConfigNode> more;
  };

  const Row rows[] = {
      {"no Filter element", {}},
      {"Filter without a child", {Element("Filter")}},
      {"Filter with two children", {Element("Filter", {Element("Last"), Element("Delta")})}},
      {"Filter of an unknown element", {Element("Filter", {Element("Maximum")})}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StatisticUnderTest statistic;
    Configure(statistic, row.more);
    EXPECT_TRUE(Statistic::IsConfigured());
    std::string name = "Anything";
    EXPECT_FALSE(statistic.IsFlowEnabled(name));
    statistic.Start();
    const std::shared_ptr<Flow> flow = MakeFlow("Anything");
    flow->Add(1);
    EXPECT_EQ(statistic.QueuedForTest(), 0U);
    // The thread's first pass finds a dump due (the last one is at time 0) before it looks at
    // the stop, so stopping now has given it its chance to write.
    statistic.Stop();
    EXPECT_FALSE(Exists(directory_.PathOf("dump")));
    EXPECT_FALSE(Exists(directory_.PathOf("dump.tmp")));
  }
}

// A dump whose temporary file cannot be opened, or cannot be written, must leave the previous
// dump as it was and take its temporary file away.
TEST_F(StatisticTest, AFailedDumpKeepsThePreviousOne) {
  struct Row {
    const char* name;
    const char* link_target;  // what the temporary name points to
  };

  const std::string missing = directory_.PathOf("missing/dump.tmp");
  const Row rows[] = {
      {"temporary file cannot be created", missing.c_str()},
      {"every write fails (disk full)", "/dev/full"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(directory_.PathOf("dump")) << "Old=1\n";
    ASSERT_EQ(symlink(row.link_target, directory_.PathOf("dump.tmp").c_str()), 0);
    StatisticUnderTest statistic;
    Configure(statistic, {Element("Filter", {Element("Last")})}, 10);
    statistic.Start();
    // The first dump is due at once; the next one only ten seconds later.
    EXPECT_TRUE(directory_.WaitForRemoval("dump.tmp"));
    statistic.Stop();

    struct stat status {};

    ASSERT_EQ(lstat(directory_.PathOf("dump").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(ReadFile(directory_.PathOf("dump")), "Old=1\n");
    EXPECT_FALSE(Exists(directory_.PathOf("dump.tmp")));
  }
}

TEST_F(StatisticTest, ADirectoryOnTheTemporaryNameIsLeftAlone) {
  std::ofstream(directory_.PathOf("dump")) << "Old=1\n";
  ASSERT_EQ(mkdir(directory_.PathOf("dump.tmp").c_str(), 0700), 0);
  StatisticUnderTest statistic;
  Configure(statistic, {Element("Filter", {Element("Last")})});
  statistic.Start();
  // See WithoutAUsableFilterNothingIsCountedOrWritten: the first pass has tried its dump.
  statistic.Stop();
  EXPECT_EQ(ReadFile(directory_.PathOf("dump")), "Old=1\n");

  struct stat status {};

  ASSERT_EQ(lstat(directory_.PathOf("dump.tmp").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
}

}  // namespace
}  // namespace Kestrova::StatisticLib
