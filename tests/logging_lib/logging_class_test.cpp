/*
 * Checks how a logger's severity mask follows from the configured writer's output filters and the
 * logger's own contexts. The tests build a small settings tree, load it into a writer that is
 * never started, and read the mask back bit by bit through IsEnabled. Loggers get no reference to
 * the writer, so a test controls what they see by the order in which it creates loggers, creates
 * the writer and first queries. The last test covers the logging macro, which must skip its
 * arguments when the severity is off.
 */
#include "logging_lib/logging_class.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logging_lib/log_context.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/section_builder_helper.h"

namespace Kestrova::LoggingLib {
namespace {

using TestSupport::BuildSection;
using TestSupport::Element;

// The severities for which `logger` is enabled, one bit at a time.
uint8_t EnabledMask(const LoggingClass& logger) {
  uint8_t mask = 0;
  // Bit 0 is the lowest severity tested and bit 7 the highest, so a result of 0xCC means that bits
  // 2, 3, 6 and 7 are enabled.
  for (int bit = 0; bit < 8; ++bit) {
    const auto severity = static_cast<uint8_t>(1U << bit);
    if (logger.IsEnabled(severity)) {
      mask = static_cast<uint8_t>(mask | severity);
    }
  }
  return mask;
}

Element SeverityFilter(const char* normal, const char* errors) {
  return {"Filter", "", {{"Severity", "", {{"Normal", normal}, {"Errors", errors}}}}};
}

std::shared_ptr<LogContextBase> MakeContext(const char* text) {
  return std::make_shared<LogContext>(Trace::Text(text), nullptr);
}

// A configured (never started) writer with the given outputs under "LoggingSettings".
std::unique_ptr<LogWriter> ConfiguredWriter(std::vector<Element> outputs) {
  auto writer = std::make_unique<LogWriter>();
  // The temporary section tree lives until the end of this full expression, so it outlasts the
  // load but not the writer.
  writer->LoadConfiguration(
      *BuildSection({"FrontEndServer", "", {{"LoggingSettings", "", std::move(outputs)}}}));
  return writer;
}

TEST(LoggingClassTest, EverySeverityIsOffUntilTheWriterIsConfigured) {
  Log without_writer;
  EXPECT_EQ(EnabledMask(without_writer), 0);
  const LogWriter unconfigured;
  Log built_with_unconfigured_writer;
  // Asks the first logger again: its earlier query without a writer and the arrival of an
  // unconfigured one must both leave it at 0.
  EXPECT_EQ(EnabledMask(without_writer), 0);
  EXPECT_EQ(EnabledMask(built_with_unconfigured_writer), 0);
}

TEST(LoggingClassTest, MaskIsWhatAnyOutputAcceptsWhetherBuiltBeforeOrAfterConfiguration) {
  struct Row {
    const char* name;
    std::vector<Element> outputs;
    uint8_t want;
  };

  // Masks of several outputs are joined by OR: in the union row Critical gives 0x80 and Raredump
  // 0x08, hence 0x88.
  const Row rows[] = {
      {"no output", {}, 0},
      {"default filter passes all but Debug", {{"Cout"}}, 0xFE},
      {"one severity filter", {{"Syslog", "", {SeverityFilter("Event", "Major")}}}, 0xCC},
      {"union over outputs",
       {{"Cout", "", {SeverityFilter("", "Critical")}},
        {"Cerr", "", {SeverityFilter("Raredump", "")}}},
       0x88},
      {"a context filter passes nothing without a context",
       {{"Clog", "", {{"Filter", "", {{"Context", "Read file"}}}}}},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Log before;  // like a static: its mask is settled at first use
    // Destroyed at the end of each iteration, so the next row's first logger is again built before
    // its writer.
    const std::unique_ptr<LogWriter> writer = ConfiguredWriter(row.outputs);
    const Log after;
    EXPECT_EQ(EnabledMask(before), row.want);
    EXPECT_EQ(EnabledMask(after), row.want);
    // Severity 0 has no bit set, so it matches no mask, not even 0xFE.
    EXPECT_FALSE(after.IsEnabled(0));
  }
}

// An object built before configuration settles its mask at its first use, from whichever
// threads happen to log first; they must all see the same, complete answer.
TEST(LoggingClassTest, RacingFirstCallsSettleOneMask) {
  constexpr int kThreads = 8;
  const Log logger;
  const std::unique_ptr<LogWriter> writer =
      ConfiguredWriter({{"Cerr", "", {SeverityFilter("Event", "Minor")}}});
  // One element per thread: distinct uint8_t elements may be written concurrently without a lock,
  // which the packed bits of vector<bool> would not allow.
  std::vector<uint8_t> seen(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&logger, &seen, t] { seen[t] = EnabledMask(logger); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(seen, std::vector<uint8_t>(kThreads, 0xEC));
}

TEST(LoggingClassTest, AddContextKeepsTheContextsAndRecomputesTheMask) {
  const std::unique_ptr<LogWriter> writer = ConfiguredWriter(
      {{"Cout",
        "",
        {{"Filter",
          "",
          {{"Or", "", {{"Context", "Read file"}, {"Severity", "", {{"Errors", "Critical"}}}}}}}}}});
  Log logger;
  // Without a context only the severity branch of the Or can pass, which leaves Critical, 0x80.
  EXPECT_EQ(EnabledMask(logger), 0x80);

  const std::shared_ptr<LogContextBase> other = MakeContext("Connection");
  logger.AddContext(other);
  EXPECT_EQ(logger.GetContext(), other);  // the added context itself, not a copy
  EXPECT_EQ(EnabledMask(logger), 0x80);

  // The filter's "Read file" matches this longer text, and the context branch ignores severity, so
  // the mask widens from 0x80 to 0xFF.
  logger.AddContext(MakeContext("Read file '%1%'"));
  EXPECT_EQ(EnabledMask(logger), 0xFF);
  // A single context is stored as itself; the second one turns the stored context into a set
  // holding both.
  const auto* set = dynamic_cast<const LogContextSet*>(logger.GetContext().get());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->GetMembers().size(), 2U);

  const std::shared_ptr<LogContextBase> kept = logger.GetContext();
  logger.AddContext(nullptr);
  EXPECT_EQ(logger.GetContext(), kept);
}

TEST(LoggingClassTest, ContextAddedBeforeConfigurationCountsAtFirstUse) {
  Log logger;
  logger.AddContext(MakeContext("Read file"));
  // This query comes before any writer exists, and its negative answer must not be settled as the
  // logger's mask.
  EXPECT_FALSE(logger.IsEnabled(kInfo));
  const std::unique_ptr<LogWriter> writer =
      ConfiguredWriter({{"Cout", "", {{"Filter", "", {{"Context", "Read file"}}}}}});
  EXPECT_EQ(EnabledMask(logger), 0xFF);
}

int evaluations = 0;

int Counted(int value) {
  ++evaluations;
  return value;
}

TEST(LoggingClassTest, DisabledCallEvaluatesNoArgumentAndAWriterNotRunningQueuesNothing) {
  const std::unique_ptr<LogWriter> writer =
      ConfiguredWriter({{"Cout", "", {SeverityFilter("", "Critical")}}});
  Log logger;
  // The counter is shared at namespace scope, so it is reset before the calls that are measured.
  evaluations = 0;

  KESTROVA_LOG(logger, kInfo, "disabled %1%", Counted(1));
  EXPECT_EQ(evaluations, 0);

  // Enabled: the argument is copied into the message, which a writer that is not running
  // drops.
  KESTROVA_LOG(logger, kCritical, "enabled %1%", Counted(2));
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(writer->QueuedForTest(), 0U);
}

}  // namespace
}  // namespace Kestrova::LoggingLib
