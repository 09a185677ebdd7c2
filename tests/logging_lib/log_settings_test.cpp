/*
 * Loads settings objects from small configuration trees and compares the resulting fields, or the
 * code and rendered message of the thrown error, with expected values. Most trees are built in
 * memory with BuildSection; one test goes through the XML parser so that whitespace and nesting
 * are covered too. The table-driven tests construct a fresh settings object per row, and several
 * of them inspect its fields even after Load threw, which fixes the order in which elements are
 * read. Terminal detection is tested apart from loading, with a pseudo-terminal, a pipe and a
 * child process.
 */
#include "logging_lib/log_settings.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "logging_lib/section_builder_helper.h"

namespace Kestrova::LoggingLib {
namespace {

using TestSupport::BuildSection;
using TestSupport::Element;

// Sizes are written in MiB in the configuration but held in bytes by the settings, so expected
// values are multiplied by this: "64" becomes 67108864.
constexpr uint64_t kMiB = uint64_t{1} << 20;
// Expected result when a size in MiB does not fit into 64 bits as bytes: it is clamped here
// instead of wrapping round to a small number.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kNoSuchTag = 0x98001B;
constexpr uint32_t kCheckFailed = 0x9801FF;

// The code and rendered message of what `body` threw; code 0 when it threw nothing.
template <class Body>
std::pair<uint32_t, std::string> Outcome(Body body) {
  // The returned Error tests false when the body ran to its end, so success and failure can be
  // compared in one table without a try block in the tests.
  const Error error = InvokeCatchingError(body);
  if (!error) {
    return {0, ""};
  }
  // Rendering puts the parameters into the message template, so a row can name the exact tag, as
  // in "No such tag name: Size."
  return {error.GetCode(), Trace::Render(error.GetMessage(), error.GetParams())};
}

// Nests Size inside Limits inside RetentionPolicy, the path that Load looks through. The size
// stays text, in MiB, because parsing it is part of what is tested.
Element Retention(const char* size) {
  return {"RetentionPolicy", "", {{"Limits", "", {{"Size", size}}}}};
}

// A retention size must be at least twice the file size limit: with a limit of 64, 127 is refused
// and 128 accepted. The comparison uses the default limit of 128 when none is given, so 200 fails
// and 256 passes, and 0 against 0 passes as well. Failing rows also state what the settings hold
// after the throw.
TEST(BinaryOutputSettingsTest, SizesRetentionAndErrors) {
  struct Row {
    const char* name;
    std::vector<Element> children;
    uint32_t code;
    std::string message;
    // In bytes, and checked for failing rows too. Without a prefix the given limit of 64 is not
    // taken over and the default of 128 MiB remains, whereas a refused retention size leaves the
    // new limit in place.
    uint64_t size_limit;
    uint64_t retention;
  };

  // The saturation rows sit on both sides of 2^44 MiB, which is 2^64 bytes: 17592186044416
  // overflows and yields kMax, while 17592186044415 gives 2^64 - 2^20 and still fits. "-1" counts
  // as the largest unsigned number and therefore saturates instead of being refused.
  const Row rows[] = {
      {"defaults", {{"LogFilePrefix", "/var/log/fes"}}, 0, "", 128 * kMiB, 0},
      {"no prefix",
       {{"LogFileSizeLimit", "64"}},
       kNoSuchTag,
       "No such tag name: LogFilePrefix.",
       kMiB * 128,
       0},
      {"size one below twice the limit",
       {{"LogFilePrefix", "p"}, {"LogFileSizeLimit", "64"}, Retention("127")},
       kCheckFailed,
       "The check parameter Size ended with error.",
       64 * kMiB,
       0},
      {"size exactly twice the limit",
       {{"LogFilePrefix", "p"}, {"LogFileSizeLimit", "64"}, Retention("128")},
       0,
       "",
       64 * kMiB,
       128 * kMiB},
      {"minimum from the default limit",
       {{"LogFilePrefix", "p"}, Retention("200")},
       kCheckFailed,
       "The check parameter Size ended with error.",
       128 * kMiB,
       0},
      {"default limit, size 256",
       {{"LogFilePrefix", "p"}, Retention("256")},
       0,
       "",
       128 * kMiB,
       256 * kMiB},
      {"zero limit and zero size",
       {{"LogFilePrefix", "p"}, {"LogFileSizeLimit", "0"}, Retention("0")},
       0,
       "",
       0,
       0},
      {"policy without Limits",
       {{"LogFilePrefix", "p"}, {"RetentionPolicy"}},
       0,
       "",
       128 * kMiB,
       0},
      {"Limits without Size",
       {{"LogFilePrefix", "p"}, {"RetentionPolicy", "", {{"Limits"}}}},
       kNoSuchTag,
       "No such tag name: Size.",
       128 * kMiB,
       0},
      {"limit too large for bytes saturates",
       {{"LogFilePrefix", "p"}, {"LogFileSizeLimit", "17592186044416"}},
       0,
       "",
       kMax,
       0},
      {"largest limit that fits",
       {{"LogFilePrefix", "p"}, {"LogFileSizeLimit", "17592186044415"}},
       0,
       "",
       17592186044415 * kMiB,
       0},
      {"minus one is the largest count and saturates",
       {{"LogFilePrefix", "p"}, {"LogFileSizeLimit", "-1"}},
       0,
       "",
       kMax,
       0},
      {"retention too large for bytes saturates",
       {{"LogFilePrefix", "p"}, {"LogFileSizeLimit", "1"}, Retention("99999999999999999")},
       0,
       "",
       kMiB,
       kMax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared outside the lambda so that the fields can still be read after Load has thrown, and
    // inside the loop so that no row sees values from the row before.
    BinaryOutputSettings settings;
    const auto [code, message] = Outcome([&] {
      settings.Load(*BuildSection({"Binary", "", row.children}));
    });
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(settings.LogFileSizeLimit, row.size_limit);
    EXPECT_EQ(settings.retention_size, row.retention);
  }
}

TEST(BinaryOutputSettingsTest, PrefixFilterAndLocalTimeFlag) {
  BinaryOutputSettings settings;
  settings.Load(*BuildSection({"Binary", "", {{"LogFilePrefix", "/logs/fes_"}}}));
  EXPECT_EQ(settings.LogFilePrefix, "/logs/fes_");
  EXPECT_FALSE(settings.UseLocalTime);
  ASSERT_NE(settings.filter, nullptr);
  // Without a Filter element the output still gets a filter, whose mask has all eight bits set but
  // the lowest.
  EXPECT_EQ(settings.filter->LevelsFor(nullptr), 0xFE);

  // A flag: its presence counts, whatever it holds.
  BinaryOutputSettings flagged;
  // The prefix element has to be present, but its text may be empty; here it holds nothing and
  // loading succeeds.
  flagged.Load(*BuildSection({"Binary", "", {{"LogFilePrefix"}, {"UseLocalTime", "0"}}}));
  EXPECT_EQ(flagged.LogFilePrefix, "");
  EXPECT_TRUE(flagged.UseLocalTime);
}

TEST(TextOutputSettingsTest, SwitchesAreNumbers) {
  struct Row {
    const char* name;
    const char* text;
    bool want;
  };

  // The leading number decides, and anything but zero is true. Leading blanks are skipped and
  // trailing junk is ignored, so " 1" and "1x" are true; "true" and the empty text have no leading
  // number and count as zero.
  const Row rows[] = {
      {"one", "1", true},           {"zero", "0", false},
      {"other number", "7", true},  {"negative", "-1", true},
      {"word true", "true", false}, {"empty", "", false},
      {"blank first", " 1", true},  {"digits then junk", "1x", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TextOutputSettings settings;
    // The same text goes to all three switches because their defaults differ: a "0" that was
    // ignored would go unnoticed in WithHeader, which starts false, but not in the other two,
    // which start true.
    settings.Load(*BuildSection(
        {"Cout",
         "",
         {{"WithHeader", row.text}, {"WithContexts", row.text}, {"WithTimestamp", row.text}}}));
    EXPECT_EQ(settings.WithHeader, row.want);
    EXPECT_EQ(settings.WithContexts, row.want);
    EXPECT_EQ(settings.WithTimestamp, row.want);
  }

  TextOutputSettings defaults;
  // An element without children still turns the output on: it receives the default filter, unlike
  // an output whose element is absent.
  defaults.Load(*BuildSection({"Syslog"}));
  EXPECT_FALSE(defaults.WithHeader);
  EXPECT_TRUE(defaults.WithContexts);
  EXPECT_TRUE(defaults.WithTimestamp);
  // Load leaves the colour off; SetColourFromTerminal and DetectTerminals decide it.
  EXPECT_FALSE(defaults.colour);
  ASSERT_NE(defaults.filter, nullptr);
  EXPECT_EQ(defaults.filter->LevelsFor(nullptr), 0xFE);
}

TEST(QueueSettingsTest, BothThresholdsRequiredWhenQueueIsPresent) {
  struct Row {
    const char* name;
    std::vector<Element> children;
    std::string message;
    uint64_t overload;
    uint64_t high_load;
  };

  // The fields after a failure show that OverloadThreshold is read first. With it alone, 1000 is
  // stored before the other tag is missed; with HighLoadThreshold alone, the 5 is never reached
  // and both defaults, 0x80000 and 0x40000, remain.
  const Row rows[] = {
      {"both", {{"OverloadThreshold", "1000"}, {"HighLoadThreshold", "2000"}}, "", 1000, 2000},
      {"only overload",
       {{"OverloadThreshold", "1000"}},
       "No such tag name: HighLoadThreshold.",
       1000,
       0x40000},
      {"only high load",
       {{"HighLoadThreshold", "5"}},
       "No such tag name: OverloadThreshold.",
       0x80000,
       0x40000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QueueSettings settings;
    const auto [code, message] = Outcome([&] {
      settings.Load(*BuildSection({"Queue", "", row.children}));
    });
    // The rows carry no code of their own: an empty message stands for success, any other text for
    // a missing tag.
    EXPECT_EQ(code, row.message.empty() ? 0U : kNoSuchTag);
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(settings.OverloadThreshold, row.overload);
    EXPECT_EQ(settings.HighLoadThreshold, row.high_load);
  }
}

// A null filter marks an output that is not configured. CombinedFilter must nevertheless return an
// object when no output has a filter, one that lets no level through, since the result is
// dereferenced at once.
TEST(LoggingSettingsTest, EmptySettingsWriteNothing) {
  LoggingSettings settings;
  settings.Load(*BuildSection({"FrontEndServer", "", {{"LoggingSettings"}}}));
  for (const TextOutputSettings* output :
       {&settings.clog, &settings.cout, &settings.cerr, &settings.syslog}) {
    EXPECT_EQ(output->filter, nullptr);
  }
  EXPECT_EQ(settings.binary.filter, nullptr);
  EXPECT_EQ(settings.queue.OverloadThreshold, 0x80000U);
  EXPECT_EQ(settings.queue.HighLoadThreshold, 0x40000U);
  EXPECT_EQ(settings.CombinedFilter()->LevelsFor(nullptr), 0x00);

  // An empty LoggingSettings element is accepted, but leaving the element out altogether is an
  // error.
  LoggingSettings missing;
  EXPECT_EQ(Outcome([&] { missing.Load(*BuildSection({"FrontEndServer"})); }).second,
            "No such tag name: LoggingSettings.");
}

// Covers three rules besides the routing: of two Cerr elements the first counts, so WithHeader
// stays true despite the later "0"; an unknown element is ignored; and a high-load threshold below
// the overload threshold is accepted.
TEST(LoggingSettingsTest, EachOutputLoadsFromItsOwnElement) {
  const Element severity_major = {"Filter", "", {{"Severity", "", {{"Errors", "Major"}}}}};
  const Element severity_debug = {"Filter", "", {{"Severity", "", {{"Normal", "Debug"}}}}};
  LoggingSettings settings;
  settings.Load(*BuildSection(
      {"FrontEndServer",
       "",
       {{"LoggingSettings",
         "",
         {{"Cerr", "", {severity_major, {"WithHeader", "1"}}},
          {"Syslog", "", {severity_debug, {"WithContexts", "0"}}},
          {"Cerr", "", {{"WithHeader", "0"}}},
          {"Unknown"},
          {"Queue", "", {{"OverloadThreshold", "10"}, {"HighLoadThreshold", "5"}}}}}}}));
  EXPECT_EQ(settings.clog.filter, nullptr);
  EXPECT_EQ(settings.cout.filter, nullptr);
  ASSERT_NE(settings.cerr.filter, nullptr);
  EXPECT_EQ(settings.cerr.filter->LevelsFor(nullptr), 0xC0);
  EXPECT_TRUE(settings.cerr.WithHeader);
  ASSERT_NE(settings.syslog.filter, nullptr);
  EXPECT_FALSE(settings.syslog.WithContexts);
  EXPECT_EQ(settings.queue.OverloadThreshold, 10U);
  EXPECT_EQ(settings.queue.HighLoadThreshold, 5U);
  // The combined mask is the union of the outputs' masks: 0xC0 from Cerr's "Major" together with
  // the low four bits from Syslog's "Debug" gives 0xCF. Outputs without a filter add no child,
  // hence two children.
  EXPECT_EQ(settings.CombinedFilter()->LevelsFor(nullptr), 0xCF);
  EXPECT_EQ(settings.CombinedFilter()->GetChildren().size(), 2U);
}

// A section as a configuration file holds it, read through the XML parser.
TEST(LoggingSettingsTest, LoadsAConfigurationDocument) {
  const std::shared_ptr<Xml::Section> program = TestSupport::ParseSection(
      "<KestrovaSystemConfiguration><FrontEndServer>\n"
      "  <LoggingSettings>\n"
      "    <Cout>\n"
      "      <WithHeader> 1 </WithHeader>\n"
      "      <WithTimestamp>true</WithTimestamp>\n"
      "    </Cout>\n"
      "    <Syslog><Filter><Severity><Errors>Minor</Errors></Severity></Filter></Syslog>\n"
      "    <Binary>\n"
      "      <LogFilePrefix>/var/log/fes/frontend_</LogFilePrefix>\n"
      "      <LogFileSizeLimit> 16 </LogFileSizeLimit>\n"
      "      <RetentionPolicy><Limits><Size>1024</Size></Limits></RetentionPolicy>\n"
      "      <UseLocalTime/>\n"
      "    </Binary>\n"
      "    <Queue>\n"
      "      <OverloadThreshold>2000</OverloadThreshold>\n"
      "      <HighLoadThreshold>1000</HighLoadThreshold>\n"
      "    </Queue>\n"
      "  </LoggingSettings>\n"
      "</FrontEndServer></KestrovaSystemConfiguration>\n",
      "FrontEndServer");
  // Stops the test here if the parser did not find the section, because the pointer is
  // dereferenced below.
  ASSERT_NE(program, nullptr);
  LoggingSettings settings;
  settings.Load(*program);

  EXPECT_EQ(settings.clog.filter, nullptr);
  ASSERT_NE(settings.cout.filter, nullptr);
  EXPECT_EQ(settings.cout.filter->LevelsFor(nullptr), 0xFE);
  EXPECT_TRUE(settings.cout.WithHeader);
  EXPECT_TRUE(settings.cout.WithContexts);
  // The word has always read as false; configurations in use rely on it.
  EXPECT_FALSE(settings.cout.WithTimestamp);
  ASSERT_NE(settings.syslog.filter, nullptr);
  // "Minor" reaches one level lower than the "Major" of the previous test, which adds one bit:
  // 0xC0 becomes 0xE0.
  EXPECT_EQ(settings.syslog.filter->LevelsFor(nullptr), 0xE0);

  ASSERT_NE(settings.binary.filter, nullptr);
  EXPECT_EQ(settings.binary.LogFilePrefix, "/var/log/fes/frontend_");
  EXPECT_EQ(settings.binary.LogFileSizeLimit, 16 * kMiB);
  // Accepted because 1024 is at least twice the limit of 16. The blanks around " 16 " do not
  // disturb the number.
  EXPECT_EQ(settings.binary.retention_size, 1024 * kMiB);
  EXPECT_TRUE(settings.binary.UseLocalTime);

  EXPECT_EQ(settings.queue.OverloadThreshold, 2000U);
  EXPECT_EQ(settings.queue.HighLoadThreshold, 1000U);
  // Cout and Binary have no Filter element and bring the default 0xFE, which already contains
  // Syslog's 0xE0.
  EXPECT_EQ(settings.CombinedFilter()->LevelsFor(nullptr), 0xFE);
}

// Uses a pseudo-terminal so that the result does not depend on where the test runner's own output
// goes. The child detects twice with the two descriptors swapped, so a flag left set from the
// first round would be caught; syslog must stay without colour in both.
TEST(TextOutputSettingsTest, ColourOnlyOnATerminal) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);

  TextOutputSettings settings;
  settings.SetColourFromTerminal(terminal);
  EXPECT_TRUE(settings.colour);
  // The same object is used again on purpose: a descriptor that is no terminal has to clear the
  // flag, not merely leave it alone.
  settings.SetColourFromTerminal(pipe_ends[1]);
  EXPECT_FALSE(settings.colour);

  // Cout follows descriptor 1, Cerr and Clog descriptor 2; checked in a child so the test
  // runner keeps its own streams.
  EXPECT_EXIT(
      {
        dup2(terminal, STDOUT_FILENO);
        dup2(pipe_ends[1], STDERR_FILENO);
        LoggingSettings logging;
        logging.DetectTerminals();
        const bool stdout_only = logging.cout.colour && !logging.cerr.colour &&
                                 !logging.clog.colour && !logging.syslog.colour;
        dup2(terminal, STDERR_FILENO);
        dup2(pipe_ends[1], STDOUT_FILENO);
        logging.DetectTerminals();
        const bool stderr_only = !logging.cout.colour && logging.cerr.colour &&
                                 logging.clog.colour && !logging.syslog.colour;
        std::_Exit(stdout_only && stderr_only ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");

  // The child worked on inherited copies and has ended by now, so these calls concern the test
  // process alone.
  close(master);
  close(terminal);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
}  // namespace Kestrova::LoggingLib
