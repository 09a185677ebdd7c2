/*
 * Builds filters from configuration elements and checks which severities they let through. A
 * filter answers in two ways: Check judges one message, and LevelsFor returns a mask of all
 * severities accepted for a context. AcceptedSeverities rebuilds that mask by calling Check once
 * per severity, so the two answers can be compared. Elements are given as nested name, text and
 * children or as XML, and reach the filters through CreateFilter or through
 * OutputSettings::LoadFilter, which also supplies the default.
 */
#include "logging_lib/log_filter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logging_lib/log_context.h"
#include "logging_lib/log_message.h"
#include "logging_lib/log_settings.h"
#include "logging_lib/section_builder_helper.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib::Filters {
namespace {

using TestSupport::BuildSection;
using TestSupport::Element;
using ContextPtr = std::shared_ptr<LogContextBase>;

// Each severity is one bit, rising in this order from Debug 0x01 to Critical 0x80. A severity left
// out here would never appear in the mask that AcceptedSeverities builds.
constexpr uint8_t kSeverities[] = {kDebug,   kInfo,  kEvent, kRaredump,
                                   kWarning, kMinor, kMajor, kCritical};

// Gives null when the element's name is no filter kind, so a caller that is not sure of the name
// has to test the result before using it.
std::shared_ptr<Filter> FilterOf(const Element& element) {
  return CreateFilter(*BuildSection(element));
}

ContextPtr MakeContext(const char* text) {
  return std::make_shared<LogContext>(Trace::Text(text), Trace::ParamsFeeder());
}

// The severities `filter` accepts for messages carrying `context`, asked one by one.
uint8_t AcceptedSeverities(const Filter& filter, const ContextPtr& context) {
  // Starts from no severity and gains a bit for each accepted message; a filter that accepts
  // everything ends at 0xFF.
  uint8_t accepted = 0;
  for (const uint8_t severity : kSeverities) {
    // Text and parameters are the same each time, so the answer can differ only by severity and
    // context.
    const LogMessage message(severity, Trace::Text("m"), context, nullptr);
    if (filter.Check(message)) {
      accepted = static_cast<uint8_t>(accepted | severity);
    }
  }
  return accepted;
}

// An element of a name that no filter kind has.
Element Unknown() {
  // The child is valid on purpose of contrast: under the right name it would give 0x0F, so a
  // different result comes from the name alone.
  return {"Severty", "", {{"Normal", "Debug"}}};
}

TEST(LogFilterTest, SeverityMasksAndCompositions) {
  struct Row {
    const char* name = "";
    Element element;
    uint8_t want = 0;
  };

  // A word under Normal accepts from that severity up to Raredump, and one under Errors up to
  // Critical: Event gives 0x04 + 0x08 = 0x0C, Minor gives 0x20 + 0x40 + 0x80 = 0xE0. Not inverts
  // the mask, 0x0F to 0xF0, but accepts nothing unless it has exactly one usable child. The And
  // row intersects 0xFF with 0xCC and gets 0xCC; the Or row unites 0x08 and 0x80 into 0x88.
  const Row rows[] = {
      {"Normal Debug", {"Severity", "", {{"Normal", "Debug"}}}, 0x0F},
      {"Normal Info", {"Severity", "", {{"Normal", "Info"}}}, 0x0E},
      {"Normal Event", {"Severity", "", {{"Normal", "Event"}}}, 0x0C},
      {"Normal Raredump", {"Severity", "", {{"Normal", "Raredump"}}}, 0x08},
      {"Errors Warning", {"Severity", "", {{"Errors", "Warning"}}}, 0xF0},
      {"Errors Minor", {"Severity", "", {{"Errors", "Minor"}}}, 0xE0},
      {"Errors Major", {"Severity", "", {{"Errors", "Major"}}}, 0xC0},
      {"Errors Critical", {"Severity", "", {{"Errors", "Critical"}}}, 0x80},
      {"Info and Warning", {"Severity", "", {{"Normal", "Info"}, {"Errors", "Warning"}}}, 0xFE},
      {"no children", {"Severity"}, 0x00},
      {"own text ignored", {"Severity", "Debug"}, 0x00},
      {"word in lower case", {"Severity", "", {{"Normal", "info"}}}, 0x00},
      {"error word under Normal", {"Severity", "", {{"Normal", "Major"}}}, 0x00},
      {"first Normal counts", {"Severity", "", {{"Normal", "Event"}, {"Normal", "Debug"}}}, 0x0C},
      {"Not of Normal Debug", {"Not", "", {{"Severity", "", {{"Normal", "Debug"}}}}}, 0xF0},
      {"Not of unknown", {"Not", "", {Unknown()}}, 0x00},
      {"Not without child", {"Not"}, 0x00},
      {"Not with two children",
       {"Not", "", {{"Severity", "", {{"Normal", "Debug"}}}, {"Severity"}}},
       0x00},
      {"And of unknowns is empty: all", {"And", "", {Unknown(), Unknown()}}, 0xFF},
      {"Or of unknowns is empty: none", {"Or", "", {Unknown()}}, 0x00},
      {"And intersects",
       {"And",
        "",
        {{"Severity", "", {{"Normal", "Debug"}, {"Errors", "Warning"}}},
         {"Severity", "", {{"Normal", "Event"}, {"Errors", "Major"}}}}},
       0xCC},
      {"Or unites, unknown skipped",
       {"Or",
        "",
        {{"Severity", "", {{"Normal", "Raredump"}}},
         Unknown(),
         {"Severity", "", {{"Errors", "Critical"}}}}},
       0x88},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<Filter> filter = FilterOf(row.element);
    // Even a composition whose children are all unknown must give a filter object; it is the
    // outermost name that decides about null.
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->LevelsFor(nullptr), row.want);
    EXPECT_EQ(AcceptedSeverities(*filter, nullptr), row.want);
  }
}

TEST(LogFilterTest, UnknownElementNamesGiveNoFilter) {
  // Names must match in full and in case, so "severity" and "AND" are as unknown as a misspelling
  // or an empty name.
  for (const char* name : {"Severty", "severity", "AND", "Filter", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FilterOf({name, "", {{"Normal", "Debug"}}}), nullptr);
  }
}

TEST(LogFilterTest, ContextMatchesTheFormatText) {
  // The element's own text is the pattern, unlike Severity, which ignores its own text and reads
  // its children.
  const std::shared_ptr<Filter> filter = FilterOf({"Context", "Read file"});
  const ContextPtr file = std::make_shared<LogContext>(Trace::Text("Read file '%1%'"),
                                                       Trace::MakeFeeder(std::string("x.dat")));
  // One matching member is enough for the whole set, here the second.
  const ContextPtr combined = MakeContext("Low Level")->Combine(file);
  const ContextPtr other = MakeContext("Write file");

  // A message without context matches no pattern like this one, and the null pointer has to be
  // accepted as an argument.
  EXPECT_EQ(filter->LevelsFor(nullptr), 0x00);
  EXPECT_EQ(filter->LevelsFor(file), 0xFF);
  EXPECT_EQ(filter->LevelsFor(combined), 0xFF);
  EXPECT_EQ(filter->LevelsFor(other), 0x00);
  // The format holds only '%1%' where the file name is printed, so a search for the parameter's
  // value finds nothing.
  EXPECT_EQ(FilterOf({"Context", "x.dat"})->LevelsFor(file), 0x00);
  EXPECT_EQ(AcceptedSeverities(*filter, nullptr), 0x00);
  EXPECT_EQ(AcceptedSeverities(*filter, file), 0xFF);
}

TEST(LogFilterTest, OrOverAVectorDropsEmptyFilters) {
  // Null entries stand between the real filters, so dropping them must not lose a neighbour. What
  // remains is 0x30 | 0x01 = 0x31.
  std::vector<std::shared_ptr<Filter>> filters = {nullptr, std::make_shared<Levels>(0x30), nullptr,
                                                  std::make_shared<Levels>(0x01)};
  const Or combined(std::move(filters));
  EXPECT_EQ(combined.GetChildren().size(), 2U);
  EXPECT_EQ(combined.LevelsFor(nullptr), 0x31);
  std::vector<std::shared_ptr<Filter>> none = {nullptr, nullptr};
  // With nothing left the Or is still usable and accepts nothing, the same as an Or element
  // without usable children.
  EXPECT_EQ(Or(std::move(none)).LevelsFor(nullptr), 0x00);
}

// The cached masks of logging objects are only right if LevelsFor agrees with Check for every
// severity and context; this walks trees that mix every kind.
TEST(LogFilterTest, LevelsForEqualsWhatCheckAccepts) {
  // Accepts 0xF8: Raredump 0x08 together with the four error severities 0xF0.
  const Element warning_minor = {"Severity", "", {{"Normal", "Raredump"}, {"Errors", "Warning"}}};
  // Accepts 0x3F, the complement of Major and Critical (0xC0).
  const Element not_major = {"Not", "", {{"Severity", "", {{"Errors", "Major"}}}}};
  // Most of these masks change with the context. The Not over And, for example, gives 0x07 when
  // the context contains "Read", the inverse of 0xF8, and 0xFF when it does not, because the And
  // is then 0x00. The childless elements cover the fixed answers of empty compositions.
  const Element filters[] = {
      {"And",
       "",
       {{"Severity", "", {{"Errors", "Warning"}}},
        {"Not", "", {{"Severity", "", {{"Errors", "Major"}}}}},
        {"Context", "Read"}}},
      {"Or", "", {{"Context", "Low"}, {"Severity", "", {{"Errors", "Critical"}}}}},
      {"Not", "", {{"Context", "Read"}}},
      {"Not", "", {{"And", "", {{"Context", "Read"}, warning_minor}}}},
      {"Or",
       "",
       {{"And", "", {{"Context", "Write"}, not_major}},
        {"Not", "", {{"Or", "", {{"Context", "Low"}, warning_minor}}}}}},
      {"And"},
      {"Or"},
      {"Not"},
      {"Context", ""},
  };
  const ContextPtr read = MakeContext("Read file '%1%'");
  // Covers no context, one pattern at a time, and a set in which both "Read" and "Low" are found.
  const ContextPtr contexts[] = {
      nullptr,
      read,
      MakeContext("Low Level"),
      MakeContext("Write file"),
      read->Combine(MakeContext("Low Level")),
  };
  for (const Element& element : filters) {
    const std::shared_ptr<Filter> filter = FilterOf(element);
    ASSERT_NE(filter, nullptr);
    for (std::size_t i = 0; i < std::size(contexts); ++i) {
      SCOPED_TRACE(element.name + " with context #" + std::to_string(i));
      // No expected mask is written down: the test demands only that both ways of asking agree, so
      // a new row needs just an element.
      EXPECT_EQ(filter->LevelsFor(contexts[i]), AcceptedSeverities(*filter, contexts[i]));
    }
  }
}

TEST(LogFilterTest, AndOfSeverityAndContext) {
  const std::shared_ptr<Filter> filter =
      FilterOf({"And",
                "",
                {{"Severity", "", {{"Errors", "Warning"}}},
                 {"Not", "", {{"Severity", "", {{"Errors", "Major"}}}}},
                 {"Context", "X"}}});
  // Warning and above is 0xF0, the Not leaves 0x3F, and their intersection is 0x30, Warning and
  // Minor. The context then decides between all of that and nothing.
  EXPECT_EQ(filter->LevelsFor(MakeContext("an X here")), 0x30);
  EXPECT_EQ(filter->LevelsFor(MakeContext("none")), 0x00);
  EXPECT_EQ(filter->LevelsFor(nullptr), 0x00);
}

TEST(LogFilterTest, OutputFilterFromItsFilterElement) {
  struct Row {
    const char* name = "";
    Element output;
    // False when LoadFilter must leave the filter pointer null; the expected mask of such a row is
    // not looked at.
    bool has_filter = false;
    uint8_t want = 0;
  };

  // The default 0xFE applies when Filter is absent or does not hold exactly one element. A single
  // element of unknown name is different: it leaves no filter instead of falling back to the
  // default. With several Filter elements the later ones are ignored, so the last row stays at
  // 0x00 and does not become 0x0F.
  const Row rows[] = {
      {"no Filter: all but Debug", {"Cout"}, true, 0xFE},
      {"empty Filter: all but Debug", {"Cout", "", {{"Filter"}}}, true, 0xFE},
      {"two elements: all but Debug",
       {"Cout", "", {{"Filter", "", {{"Severity"}, {"Severity"}}}}},
       true,
       0xFE},
      {"Errors Major",
       {"Cout", "", {{"Filter", "", {{"Severity", "", {{"Errors", "Major"}}}}}}},
       true,
       0xC0},
      {"Severity without children", {"Cout", "", {{"Filter", "", {{"Severity"}}}}}, true, 0x00},
      {"misspelt element: nothing", {"Cout", "", {{"Filter", "", {Unknown()}}}}, false, 0x00},
      {"first Filter counts",
       {"Cout",
        "",
        {{"Filter", "", {{"Severity"}}},
         {"Filter", "", {{"Severity", "", {{"Normal", "Debug"}}}}}}},
       true,
       0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh settings for each row, so that no filter from an earlier row can be taken for the
    // result of this one.
    OutputSettings settings;
    settings.LoadFilter(*BuildSection(row.output));
    // Stops the test on a mismatch, so the mask is compared only where a filter was expected and
    // found.
    ASSERT_EQ(settings.filter != nullptr, row.has_filter);
    if (settings.filter) {
      EXPECT_EQ(settings.filter->LevelsFor(nullptr), row.want);
    }
  }
}

// Output elements as a configuration file writes them, read through the XML parser: blanks and
// line ends around the words, flags and misspelt names as operators leave them.
TEST(LogFilterTest, OutputFiltersFromConfigurationSnippets) {
  struct Row {
    const char* name;
    const char* xml;
    bool has_filter;
    // The two masks are those for a message without context and for one carrying the "Read file"
    // context; they differ only where a Context element takes part.
    uint8_t without_context;
    uint8_t with_read_context;
  };

  // Blanks around a word must not count: " Major " gives 0xC0 and " Read " finds the context.
  // Unknown names inside And or Or are skipped and leave the composition empty, 0xFF or 0x00,
  // while one directly under Filter gives no filter at all.
  const Row rows[] = {
      {"no Filter: all but Debug", "<Cout><WithHeader>1</WithHeader></Cout>", true, 0xFE, 0xFE},
      {"Normal Info, Errors Warning",
       "<Cout><Filter><Severity><Normal>Info</Normal><Errors>Warning</Errors></Severity>"
       "</Filter></Cout>",
       true, 0xFE, 0xFE},
      {"Errors Major, indented",
       "<Cout>\n  <Filter>\n    <Severity>\n      <Errors> Major </Errors>\n    </Severity>\n"
       "  </Filter>\n</Cout>",
       true, 0xC0, 0xC0},
      {"Filter holding two elements", "<Cout><Filter><Severity/><Severity/></Filter></Cout>", true,
       0xFE, 0xFE},
      {"Severity without children", "<Cout><Filter><Severity/></Filter></Cout>", true, 0x00, 0x00},
      {"misspelt Severity: writes nothing",
       "<Cout><Filter><Severty><Normal>Debug</Normal></Severty></Filter></Cout>", false, 0x00,
       0x00},
      {"Not of Normal Debug",
       "<Cout><Filter><Not><Severity><Normal>Debug</Normal></Severity></Not></Filter></Cout>", true,
       0xF0, 0xF0},
      {"empty And accepts all", "<Cout><Filter><And><Severty/><Contxt/></And></Filter></Cout>",
       true, 0xFF, 0xFF},
      {"empty Or accepts nothing", "<Cout><Filter><Or><Severty/></Or></Filter></Cout>", true, 0x00,
       0x00},
      {"empty Not accepts nothing", "<Cout><Filter><Not/></Filter></Cout>", true, 0x00, 0x00},
      {"Context", "<Cout><Filter><Context> Read </Context></Filter></Cout>", true, 0x00, 0xFF},
      {"Warning and Minor of a context",
       "<Cout><Filter><And>\n"
       "  <Severity><Errors>Warning</Errors></Severity>\n"
       "  <Not><Severity><Errors>Major</Errors></Severity></Not>\n"
       "  <Context>file</Context>\n"
       "</And></Filter></Cout>",
       true, 0x00, 0x30},
      {"Or of a context and Critical",
       "<Cout><Filter><Or><Context>Low</Context><Severity><Errors>Critical</Errors></Severity>"
       "</Or></Filter></Cout>",
       true, 0x80, 0x80},
  };
  // The parameter's value "Low" is also the pattern in the last row. Were parameters searched,
  // that row would give 0xFF for this context; it must stay at 0x80, from Critical alone.
  const ContextPtr read = std::make_shared<LogContext>(Trace::Text("Read file '%1%'"),
                                                       Trace::MakeFeeder(std::string("Low")));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<Xml::Section> output = TestSupport::ParseSection(row.xml, "Cout");
    ASSERT_NE(output, nullptr);
    OutputSettings settings;
    settings.LoadFilter(*output);
    ASSERT_EQ(settings.filter != nullptr, row.has_filter);
    if (!settings.filter) {
      // Nothing more can be asked of a row without a filter, and the calls below would dereference
      // null.
      continue;
    }
    EXPECT_EQ(settings.filter->LevelsFor(nullptr), row.without_context);
    EXPECT_EQ(settings.filter->LevelsFor(read), row.with_read_context);
    // Asks Check as well, so that filters read from XML are held to the same agreement with
    // LevelsFor as those built from elements.
    EXPECT_EQ(AcceptedSeverities(*settings.filter, nullptr), row.without_context);
    EXPECT_EQ(AcceptedSeverities(*settings.filter, read), row.with_read_context);
  }
}

}  // namespace
}  // namespace Kestrova::LoggingLib::Filters
