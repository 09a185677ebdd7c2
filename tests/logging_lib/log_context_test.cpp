/*
 * Checks how contexts combine into ordered sets, how a pattern is searched in them, and what a log
 * message hands to a record. Contexts and messages call AddText and then AddParams on a
 * RecordingRecord, which renders each entry to a string that the tests compare with literals.
 * Whether Combine returned its own object or a new one is judged by comparing pointers, separately
 * from the entries.
 */
#include "logging_lib/log_context.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/params_to_text.h"
#include "common/trace.h"
#include "logging_lib/log_message.h"

namespace Kestrova::LoggingLib {
namespace {

using ContextPtr = std::shared_ptr<LogContextBase>;

// Writes down what a message or context hands to a record: one "text|rendered" per entry.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): final, never deleted via base
class RecordingRecord final : public LogRecordBase {
 public:
  // Opens a new entry and pushes false to fed in the same step, so both vectors keep equal length
  // and an index means the same entry in each. A null text becomes "<null>", because a std::string
  // must not be built from a null pointer.
  void AddText(const Trace::Text& text) override {
    entries.emplace_back(text.GetText() != nullptr ? text.GetText() : "<null>");
    fed.push_back(false);
  }

  // Renders into the latest entry in place, so AddText must come first. An empty feeder is not
  // called: the format stays as it was, placeholders included, and fed stays false.
  void AddParams(const Trace::ParamsFeeder& params) override {
    ASSERT_FALSE(entries.empty());
    if (params) {
      Trace::ParamsToTextConverter converter(entries.back());
      params(converter);
      fed.back() = true;
    }
  }

  std::vector<std::string> entries;
  // Tells an entry with a non-empty feeder from one without, which the rendered string alone
  // cannot show when the format has no placeholders.
  std::vector<bool> fed;
};

// The feeder is empty, so the entry of such a context is its text unchanged: "A" is recorded as
// {"A"}.
std::shared_ptr<LogContext> MakeContext(const char* text) {
  return std::make_shared<LogContext>(Trace::Text(text), Trace::ParamsFeeder());
}

// Takes a fresh record for each call, so lists read before and after an operation are independent.
// The context must not be null.
std::vector<std::string> EntriesOf(const ContextPtr& context) {
  RecordingRecord record;
  context->Write(record);
  return record.entries;
}

// A context kind that Combine does not know.
class ForeignContext final : public LogContextBase {
 public:
  // Would fail the null check in the table test, so this kind appears there only as the right-hand
  // operand.
  ContextPtr Combine(const ContextPtr& /*other*/) override { return nullptr; }

  void Write(LogRecordBase& /*record*/) const override {}

  bool Contains(const char* /*pattern*/) const override { return false; }
};

TEST(LogContextTest, CombineFollowsTheTable) {
  const ContextPtr a = MakeContext("A");
  const ContextPtr b = MakeContext("B");
  const ContextPtr set_cd = MakeContext("C")->Combine(MakeContext("D"));
  const ContextPtr set_ef = MakeContext("E")->Combine(MakeContext("F"));
  const ContextPtr foreign = std::make_shared<ForeignContext>();

  struct Row {
    const char* name;
    ContextPtr self;
    ContextPtr other;
    // True when Combine must return the very object it was called on, as it does for an empty or
    // foreign operand. The entries alone would not show a needless copy.
    bool is_self;
    std::vector<std::string> entries;
  };

  // Order depends on the kinds: a set followed by a single appends it (C, D, B), but a single
  // followed by a set goes last (C, D, A). Duplicates are kept, so A with itself gives A, A.
  const Row rows[] = {
      {"single + empty", a, nullptr, true, {"A"}},
      {"single + single", a, b, false, {"A", "B"}},
      {"single + itself", a, a, false, {"A", "A"}},
      {"single + set puts the set first", a, set_cd, false, {"C", "D", "A"}},
      {"single + foreign", a, foreign, true, {"A"}},
      {"set + empty", set_cd, nullptr, true, {"C", "D"}},
      {"set + single", set_cd, b, false, {"C", "D", "B"}},
      {"set + set", set_cd, set_ef, false, {"C", "D", "E", "F"}},
      {"set + itself", set_cd, set_cd, false, {"C", "D", "C", "D"}},
      {"set + foreign", set_cd, foreign, true, {"C", "D"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same operands serve several rows, so a Combine that altered one would also spoil the
    // rows after it.
    const std::vector<std::string> self_before = EntriesOf(row.self);
    const ContextPtr result = row.self->Combine(row.other);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result == row.self, row.is_self);
    EXPECT_EQ(EntriesOf(result), row.entries);
    // Neither operand changes.
    EXPECT_EQ(EntriesOf(row.self), self_before);
  }
}

TEST(LogContextTest, AccumulatedContextsShareTheirMembers) {
  const std::shared_ptr<LogContext> a = MakeContext("A");
  const std::shared_ptr<LogContext> b = MakeContext("B");
  const ContextPtr ab = a->Combine(b);
  const ContextPtr abc = ab->Combine(MakeContext("C"));
  // Combine returns the base pointer, while GetMembers is reached through the set type. Three
  // members mean that the set ab was flattened into the new one, not nested in it.
  auto set = std::dynamic_pointer_cast<LogContextSet>(abc);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->GetMembers().size(), 3U);
  EXPECT_EQ(set->GetMembers()[0], a);
  EXPECT_EQ(set->GetMembers()[1], b);
  EXPECT_EQ(EntriesOf(ab), (std::vector<std::string>{"A", "B"}));
}

TEST(LogContextTest, ContainsSearchesTheFormatNotTheParameters) {
  const ContextPtr file = std::make_shared<LogContext>(
      Trace::Text("Read file '%1%'#%x2%"), Trace::MakeFeeder(std::string("secret.txt"), 42));
  const ContextPtr low = MakeContext("Low Level");
  const ContextPtr both = file->Combine(low);
  // The cast gives the null pointer the type of a C string. A context without text must still
  // match the empty pattern, and nothing else.
  const ContextPtr absent_text =
      std::make_shared<LogContext>(Trace::Text(static_cast<const char*>(nullptr)), nullptr);

  struct Row {
    const char* name;
    ContextPtr context;
    const char* pattern;
    bool want;
  };

  const Row rows[] = {
      {"words of the format", file, "Read file", true},
      {"placeholder text", file, "'%1%'", true},
      {"parameter value", file, "secret", false},
      {"rendered parameter", file, "#2A", false},
      {"case matters", file, "read file", false},
      {"empty pattern", file, "", true},
      {"set, second member", both, "Low", true},
      {"set, first member", both, "Read", true},
      {"set, no member", both, "Write", false},
      {"set, empty pattern", both, "", true},
      {"absent text, empty pattern", absent_text, "", true},
      {"absent text", absent_text, "x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.context->Contains(row.pattern), row.want);
  }
}

TEST(LogMessageTest, WritesItsOwnEntryOnlyAndMovesCompletely) {
  // Two context entries are attached so that the single entry recorded below proves that Write
  // leaves the context out.
  const ContextPtr context = MakeContext("Ctx %1%")->Combine(MakeContext("Other"));
  LogMessage message(kWarning, Trace::Text("Value %1% of %2%"), context,
                     Trace::MakeFeeder(7, std::string("seven")));
  EXPECT_EQ(message.severity, kWarning);
  EXPECT_GT(message.time, 0);
  EXPECT_EQ(message.context, context);

  RecordingRecord record;
  message.Write(record);
  EXPECT_EQ(record.entries, (std::vector<std::string>{"Value 7 of seven"}));

  // Read before the move, because afterwards the comparison must not depend on the state of the
  // source.
  const int64_t time = message.time;
  const int32_t thread = message.thread;
  LogMessage moved(std::move(message));
  EXPECT_EQ(moved.severity, kWarning);
  EXPECT_EQ(moved.time, time);
  EXPECT_EQ(moved.thread, thread);
  EXPECT_EQ(moved.context, context);
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(message.context, nullptr);
  EXPECT_EQ(message.format.GetText(), nullptr);
  EXPECT_FALSE(message.params);
  // NOLINTEND(bugprone-use-after-move)

  RecordingRecord again;
  // Renders a second time, from the new owner: the feeder has to survive both an earlier call and
  // the move.
  moved.Write(again);
  EXPECT_EQ(again.entries, record.entries);
}

// With no feeder the placeholder is kept literally, and fed shows that no non-empty feeder was
// passed on.
TEST(LogMessageTest, AnEmptyFeederReachesTheRecordEmpty) {
  const LogMessage message(kInfo, Trace::Text("No %1% here"), nullptr, nullptr);
  RecordingRecord record;
  message.Write(record);
  EXPECT_EQ(record.entries, (std::vector<std::string>{"No %1% here"}));
  EXPECT_EQ(record.fed, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace Kestrova::LoggingLib
