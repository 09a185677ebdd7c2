/*
 * Checks the filters through their three operations: Process hands a ticket on or swallows it,
 * Match tells whether a flow name is taken, and Write prints the counters. Filters are built from
 * ConfigNode trees by Create, which goes through BuildSection and CreateFilter. The scripted test
 * runs periods made of Feed and then Dump on one filter, since what a period writes depends on
 * those before it. The other tests cover name matching and rewriting, unknown elements, null
 * tickets and the choice of Select's branches.
 */
#include "statistics/filters.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_config_helper.h"
#include "statistics/ticket.h"

namespace Kestrova::StatisticLib::Filters {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Describes a ticket instead of holding one, because Process takes ownership and the rows are
// const. The name is a bare pointer, so the text must outlive the row, as string literals do.
struct Tick {
  Type type;
  const char* name;
  int64_t value;
};

Tick Set(const char* name, int64_t value) {
  return {Type::Set, name, value};
}

Tick Plus(const char* name, int64_t value) {
  return {Type::Add, name, value};
}

// The value stays positive here and the type carries the sign: Minus("A", 10) on a counter of 3
// leaves -7.
Tick Minus(const char* name, int64_t value) {
  return {Type::Subtract, name, value};
}

// MakeTicket takes the type as a template argument, so the runtime value needs a switch to select
// one. Without a default, a compiler can warn about a new Type that has no case.
std::unique_ptr<Ticket> MakeTick(const Tick& tick) {
  switch (tick.type) {
    case Type::Set:
      return MakeTicket<Type::Set>(tick.name, tick.value);
    case Type::Add:
      return MakeTicket<Type::Add>(tick.name, tick.value);
    case Type::Subtract:
      return MakeTicket<Type::Subtract>(tick.name, tick.value);
  }
  return nullptr;
}

// Feeds the tickets to `root` the way the statistics thread does (what comes back and what is
// left in the argument are both deleted) and describes what the root passed on, such as
// "A+1 B=4". Anything lost or freed twice on the way shows under the sanitizers.
std::string Feed(Filter& root, const std::vector<Tick>& ticks) {
  std::string passed;
  for (const Tick& tick : ticks) {
    std::unique_ptr<Ticket> ticket = MakeTick(tick);
    const std::unique_ptr<Ticket> result = root.Process(std::move(ticket));
    if (result) {
      // The type's value is itself the printed character, so the cast yields =, + or -; a space
      // goes before each part but the first.
      passed += (passed.empty() ? "" : " ") + result->GetName() +
                static_cast<char>(result->GetType()) + std::to_string(result->GetValue());
    }
  }
  return passed;
}

// Writing also ends the period, since it can reset or drop counters, so a second call may give
// other text: Last writes a 0 once and then forgets it.
std::string Dump(Filter& root) {
  std::ostringstream stream;
  root.Write(stream);
  return stream.str();
}

// The section tree is released when this returns, so a filter has to hold for itself whatever it
// needs from the configuration.
std::shared_ptr<Filter> Create(const ConfigNode& config) {
  return CreateFilter(*BuildSection(config));
}

// One dump period: the tickets fed in it, what the root passed on, and the dump at its end.
struct Period {
  // Empty for an idle period, in which the dump shows how a filter treats counters that nothing
  // touched.
  std::vector<Tick> ticks;
  std::string passed;
  std::string dump;
};

// Rows give each configuration a script of periods. Average adds up the counter's value after each
// ticket: three Plus("A", 1) make it 1, 2 and 3, written as 6/3; one more in the next period makes
// it 4, written as 4/1, so the counter survives while sum and count start again.
TEST(StatisticFiltersTest, ScriptedTicketsGiveTheExpectedDumps) {
  struct Row {
    const char* name;
    ConfigNode config;
    // Run in order on one filter, so counters carry over from one period to the next.
    std::vector<Period> periods;
  };

  const ConfigNode last = Element("Last");
  // Delta writes the difference from the previous dump: 10, then 25 gives 15, no ticket gives 0,
  // and Set to 0 gives -25, after which the counter is dropped. Differences and sums wrap in 64
  // bits, so kMax - kMin gives -1 and kMax + kMax gives -2. Split shows each child the ticket as
  // it came and passes that on, so a Rename in one child does not show outside, while a Chain
  // passes on the renamed ticket.
  const Row rows[] = {
      {"chain of Equal and Last counts only that flow",
       Element("Chain", {TextElement("Equal", "A"), last}),
       {{{Plus("A", 1), Plus("B", 5), Plus("A", 2)}, "A+1 A+2", "A=3\n"},
        {{Minus("A", 10)}, "A-10", "A=-7\n"}}},
      {"empty chain passes every ticket on",
       Element("Chain"),
       {{{Plus("A", 1), Set("B", 2)}, "A+1 B=2", ""}}},
      {"empty split passes every ticket on",
       Element("Split"),
       {{{Plus("A", 1), Minus("B", 2)}, "A+1 B-2", ""}}},
      {"unbuildable children of a chain are ignored",
       Element("Chain", {Element("Unknown"), Element("last"), last}),
       {{{Plus("A", 1)}, "A+1", "A=1\n"}}},
      {"split counts under the own name and under the renamed one",
       Element("Split", {last, Element("Chain", {TextElement("Rename", "T"), last})}),
       {{{Plus("A", 1), Set("B", 4)}, "A+1 B=4", "A=1\nB=4\nT=4\n"},
        {{Plus("A", 1)}, "A+1", "A=2\nB=4\nT=5\n"}}},
      {"rename inside a chain passes the renamed ticket on",
       Element("Chain", {TextElement("Rename", "T")}),
       {{{Minus("A", 3)}, "T-3", ""}}},
      {"select sends what If takes to Then and the rest to Else",
       Element("Select", {Element("If", {TextElement("Equal", "N")}), Element("Then", {last}),
                          Element("Else", {Element("Average")})}),
       {{{Plus("N", 2), Set("X", 4), Set("X", 6)}, "N+2 X=4 X=6", "N=2\nX=10/2\n"}}},
      {"select without Else passes on nothing that If rejects",
       Element("Select", {Element("If", {TextElement("Equal", "N")}), Element("Then", {last})}),
       {{{Plus("N", 1), Plus("X", 1)}, "N+1", "N=1\n"}}},
      {"select without Then passes on nothing that If takes",
       Element("Select", {Element("If", {TextElement("Equal", "N")}), Element("Else", {last})}),
       {{{Plus("N", 1), Plus("X", 1)}, "X+1", "X=1\n"}}},
      {"a chain as If deletes what it rejects, so Else gets nothing",
       Element("Select", {Element("If", {Element("Chain", {TextElement("Equal", "N")})}),
                          Element("Then", {last}), Element("Else", {last})}),
       {{{Plus("N", 1), Plus("X", 1)}, "N+1", "N=1\n"}}},
      {"a rename as If passes the renamed ticket to Then",
       Element("Select", {Element("If", {TextElement("Rename", "R")}), Element("Then", {last}),
                          Element("Else", {last})}),
       {{{Plus("A", 1)}, "R+1", "R=1\n"}}},
      {"select without If sends everything to Else",
       Element("Select", {Element("If"), Element("Then", {last}), Element("Else", {last})}),
       {{{Plus("A", 1)}, "A+1", "A=1\n"}}},
      {"last without reset keeps counters and drops one written as 0",
       last,
       {{{Plus("A", 1), Minus("A", 1), Plus("B", 5)}, "A+1 A-1 B+5", "A=0\nB=5\n"},
        {{}, "", "B=5\n"},
        {{Set("B", 0)}, "B=0", "B=0\n"},
        {{}, "", ""}}},
      {"last with reset writes an idle counter once as 0",
       Element("Last", {TextElement("Reset", "0")}),
       {{{Plus("A", 3), Minus("B", 2)}, "A+3 B-2", "A=3\nB=-2\n"},
        {{Plus("B", 1)}, "B+1", "A=0\nB=1\n"},
        {{}, "", "B=0\n"},
        {{}, "", ""}}},
      {"delta writes changes and drops a counter once it is 0",
       Element("Delta"),
       {{{Set("A", 10)}, "A=10", "A=10\n"},
        {{Set("A", 25)}, "A=25", "A=15\n"},
        {{}, "", "A=0\n"},
        {{Set("A", 0)}, "A=0", "A=-25\n"},
        {{}, "", ""}}},
      {"delta differences wrap around",
       Element("Delta"),
       {{{Set("A", kMin)}, "A=-9223372036854775808", "A=-9223372036854775808\n"},
        {{Set("A", kMax)}, "A=9223372036854775807", "A=-1\n"}}},
      {"average writes sum over count and drops an idle entry after 0/0",
       Element("Average"),
       {{{Set("A", 4), Set("A", 6)}, "A=4 A=6", "A=10/2\n"}, {{}, "", "A=0/0\n"}, {{}, "", ""}}},
      {"average sums the counter after each ticket and keeps it across periods",
       Element("Average"),
       {{{Plus("A", 1), Plus("A", 1), Plus("A", 1)}, "A+1 A+1 A+1", "A=6/3\n"},
        {{Plus("A", 1)}, "A+1", "A=4/1\n"}}},
      {"average sums wrap around",
       Element("Average"),
       {{{Set("A", kMax), Set("A", kMax)},
         "A=9223372036854775807 A=9223372036854775807",
         "A=-2/2\n"}}},
      {"contains with an empty text takes every flow",
       Element("Chain", {TextElement("Contains", ""), last}),
       {{{Plus("A", 1), Plus("B", 1)}, "A+1 B+1", "A=1\nB=1\n"}}},
      {"not contains with an empty text takes no flow",
       Element("Chain", {TextElement("NotContains", ""), last}),
       {{{Plus("A", 1)}, "", ""}}},
      {"not equal and contains select by name",
       Element("Split", {Element("Chain", {TextElement("NotEqual", "TCP_Inbound"), last}),
                         Element("Chain", {TextElement("Contains", "CP"), Element("Delta")})}),
       {{{Plus("TCP_Inbound", 1), Plus("TCP_Outbound", 2), Plus("tcp", 3)},
         "TCP_Inbound+1 TCP_Outbound+2 tcp+3",
         "TCP_Outbound=2\ntcp=3\nTCP_Inbound=1\nTCP_Outbound=2\n"}}},
      {"tables are written in byte order of the names",
       last,
       {{{Plus("b", 1), Plus("B", 2), Plus("a", 3), Plus("Timestamp", 4)},
         "b+1 B+2 a+3 Timestamp+4",
         "B=2\nTimestamp=4\na=3\nb=1\n"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<Filter> root = Create(row.config);
    ASSERT_NE(root, nullptr);
    int period_number = 0;
    for (const Period& period : row.periods) {
      SCOPED_TRACE("period " + std::to_string(++period_number));
      EXPECT_EQ(Feed(*root, period.ticks), period.passed);
      EXPECT_EQ(Dump(*root), period.dump);
    }
  }
}

// Match edits the name it is given, so a row fixes both the answer and the name left behind, also
// for a refusal. No tickets are involved, and the answer can differ from Process: an empty Split
// takes no name here but passes tickets on in the scripted rows.
TEST(StatisticFiltersTest, MatchTellsWhichFlowsAreTakenAndRewritesTheName) {
  struct Row {
    const char* name = "";
    ConfigNode config;
    const char* flow = "";
    bool want = false;
    const char* want_name = "";
  };

  const ConfigNode last = Element("Last");
  const ConfigNode equal_n = TextElement("Equal", "N");
  // Two rows need tracing. In the Split row the first child renames the shared copy of A to T and
  // then refuses it for Z; the second child sees T and takes it, while the caller still has A. In
  // the Chain that starts with Equal X, the refusal comes before the Rename, so the name stays A.
  const Row rows[] = {
      {"empty chain takes every name", Element("Chain"), "A", true, "A"},
      {"empty split takes no name", Element("Split"), "A", false, "A"},
      {"counting filters take every name", Element("Average"), "A", true, "A"},
      {"chain takes the flow of its Equal", Element("Chain", {equal_n, last}), "N", true, "N"},
      {"chain refuses other flows", Element("Chain", {equal_n, last}), "A", false, "A"},
      {"a rename in a chain is seen by later children and the caller",
       Element("Chain", {TextElement("Rename", "T"), TextElement("Equal", "T")}), "A", true, "T"},
      {"the first refusing child ends a chain's test",
       Element("Chain", {TextElement("Equal", "X"), TextElement("Rename", "T")}), "A", false, "A"},
      {"split asks its children on one copy and never changes the caller's name",
       Element("Split", {Element("Chain", {TextElement("Rename", "T"), TextElement("Equal", "Z")}),
                         TextElement("Equal", "T")}),
       "A", true, "A"},
      {"split refuses what no child takes", Element("Split", {equal_n}), "A", false, "A"},
      {"select asks Then for what If takes",
       Element("Select", {Element("If", {equal_n}), Element("Then", {TextElement("Equal", "Q")}),
                          Element("Else", {last})}),
       "N", false, "N"},
      {"select asks Else for what If refuses",
       Element("Select", {Element("If", {equal_n}), Element("Then", {TextElement("Equal", "Q")}),
                          Element("Else", {last})}),
       "A", true, "A"},
      {"select without Else refuses what If refuses",
       Element("Select", {Element("If", {equal_n}), Element("Then", {last})}), "A", false, "A"},
      {"select without If asks Else", Element("Select", {Element("Else", {last})}), "N", true, "N"},
      {"select with a renaming If asks Then with the new name",
       Element("Select", {Element("If", {TextElement("Rename", "R")}),
                          Element("Then", {TextElement("Equal", "R")})}),
       "A", true, "R"},
      {"contains with an empty text takes every name", TextElement("Contains", ""), "A", true, "A"},
      {"not contains with an empty text takes no name", TextElement("NotContains", ""), "A", false,
       "A"},
      {"contains is case-sensitive", TextElement("Contains", "cp"), "TCP_Inbound", false,
       "TCP_Inbound"},
      {"contains finds a part", TextElement("Contains", "CP_"), "TCP_Inbound", true, "TCP_Inbound"},
      {"not contains refuses a name holding the text", TextElement("NotContains", "CP_"),
       "TCP_Inbound", false, "TCP_Inbound"},
      {"not equal refuses its own text", TextElement("NotEqual", "A"), "A", false, "A"},
      {"not equal takes other names", TextElement("NotEqual", "A"), "AB", true, "AB"},
      {"equal does not take a longer name", TextElement("Equal", "A"), "AB", false, "AB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<Filter> root = Create(row.config);
    ASSERT_NE(root, nullptr);
    std::string name = row.flow;
    EXPECT_EQ(root->Match(name), row.want);
    EXPECT_EQ(name, row.want_name);
  }
}

// Names are compared with case, so "chain" is unknown although "Chain" is not, and If has a
// meaning only as a part of Select. The result is a null pointer and no exception.
TEST(StatisticFiltersTest, FactoryBuildsNothingForNamesItDoesNotKnow) {
  const char* const names[] = {"Unknown", "chain", "log", "Filter", "If", ""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // The child is one that can be built, so the null comes from the outer name alone.
    EXPECT_EQ(Create(Element(name, {Element("Last")})), nullptr);
  }
}

TEST(StatisticFiltersTest, EveryFilterPassesNothingOnForAnEmptyTicket) {
  // Equal and Contains have empty texts, which an empty name would satisfy, and NotEqual and
  // NotContains would take such a name as well; a null ticket still has to yield null.
  const ConfigNode configs[] = {
      Element("Chain"),
      Element("Split", {Element("Last")}),
      Element("Select", {Element("Else", {Element("Last")})}),
      Element("Select", {Element("If", {Element("Chain")}), Element("Then", {Element("Last")})}),
      Element("Last"),
      Element("Delta"),
      Element("Average"),
      TextElement("Equal", ""),
      TextElement("NotEqual", "x"),
      TextElement("Contains", ""),
      TextElement("NotContains", "x"),
      TextElement("Rename", "x"),
      TextElement("Log", "x"),
  };
  for (const ConfigNode& config : configs) {
    SCOPED_TRACE(config.name);
    const std::shared_ptr<Filter> filter = Create(config);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->Process(nullptr), nullptr);
    // No counter may appear for a null ticket.
    EXPECT_EQ(Dump(*filter), "");
  }
}

// A later If replaces an earlier one only when it holds exactly one child element. Each row gives
// a name that Select must take and one that it must refuse.
TEST(StatisticFiltersTest, SelectTakesOnlyUsableBranchElements) {
  struct Row {
    const char* name;
    std::vector<ConfigNode> parts;
    const char* taken;
    const char* refused;
  };

  const ConfigNode then_last = Element("Then", {Element("Last")});
  // With Equal A and then Equal B as If, B goes to Then and is taken, while A finds no Else and is
  // refused. An unbuildable Then turns this round: A passes If but has no branch, and B fails If
  // and is taken by Else.
  const Row rows[] = {
      {"the last usable If wins",
       {Element("If", {TextElement("Equal", "A")}), Element("If", {TextElement("Equal", "B")}),
        then_last},
       "B",
       "A"},
      {"an If without a child element changes nothing",
       {Element("If", {TextElement("Equal", "A")}), Element("If"), then_last},
       "A",
       "B"},
      {"an If with two child elements changes nothing",
       {Element("If", {TextElement("Equal", "A")}),
        Element("If", {TextElement("Equal", "B"), TextElement("Equal", "C")}), then_last},
       "A",
       "B"},
      {"an unbuildable Then leaves the branch missing",
       {Element("If", {TextElement("Equal", "A")}), Element("Then", {Element("Unknown")}),
        Element("Else", {TextElement("Equal", "B")})},
       "B",
       "A"},
      {"elements of other names are ignored",
       {Element("Otherwise", {Element("Last")}), Element("If", {TextElement("Equal", "A")}),
        then_last},
       "A",
       "B"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<Filter> select = Create(Element("Select", row.parts));
    ASSERT_NE(select, nullptr);
    // Match needs a string it may modify, so the literals are copied.
    std::string taken = row.taken;
    std::string refused = row.refused;
    EXPECT_TRUE(select->Match(taken));
    EXPECT_FALSE(select->Match(refused));
  }
}

}  // namespace
}  // namespace Kestrova::StatisticLib::Filters
