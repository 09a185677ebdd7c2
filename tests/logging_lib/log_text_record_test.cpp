/*
 * Turns log messages with a fixed time and thread number into text records and compares the exact
 * characters written to a stream, a string or the system log. The helpers build messages and
 * contexts, and a LogTextRecord adds the sequence number and does the formatting. Two pieces of
 * state reach beyond a single record: the local-time switch, which tests that compare time stamps
 * set themselves, and the syslog function, which a fixture replaces and restores. Tests that
 * change the time zone do so in a child process.
 */
#include "logging_lib/log_text_record.h"

#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logging_lib/log_context.h"
#include "logging_lib/log_message.h"
#include "logging_lib/log_settings.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib {
namespace {

using ContextPtr = std::shared_ptr<LogContextBase>;

// 2021-03-04 05:06:07.000042 UTC.
constexpr int64_t kTime = 1614834367LL * 1'000'000'000 + 42'000;

// Without params the text is printed as it stands, per cent signs included; with a feeder the
// placeholders are filled. The context may be null, which prints no context part.
LogMessage MakeMessage(uint8_t severity, const char* text, Trace::ParamsFeeder params = nullptr,
                       const ContextPtr& context = nullptr) {
  LogMessage message(severity, Trace::Text(text), context, std::move(params));
  // Time and thread are overwritten after construction so that the expected lines can be written
  // out as constants.
  message.time = kTime;
  message.thread = 1234;
  return message;
}

ContextPtr MakeContext(const char* text, Trace::ParamsFeeder params = nullptr) {
  return std::make_shared<LogContext>(Trace::Text(text), std::move(params));
}

// Print adds no line end, so the expected strings have none; ComposeLine and WriteLine do add one.
std::string Line(const LogTextRecord& record, bool header, bool contexts, bool timestamp,
                 bool colour = false) {
  std::ostringstream stream;
  record.Print(stream, header, contexts, timestamp, colour);
  return stream.str();
}

TEST(LogTextRecordTest, LineLayout) {
  // The switch is static and outlives a test, so UTC is chosen here rather than relying on what
  // ran before.
  LogTextRecord::SetLocalTime(false);
  // %x2% prints the second parameter in hexadecimal, 255 as FF, so this context reads "Read file
  // 'a.dat'#FF".
  const ContextPtr file =
      MakeContext("Read file '%1%'#%x2%", Trace::MakeFeeder(std::string("a.dat"), 255));
  // The template has no placeholder, which makes the parameter a leftover. A context drops a
  // leftover of one character and appends a longer one without a separator: "Unit" with "x" stays
  // "Unit", with "xy" it becomes "Unitxy".
  const ContextPtr leftover_one = MakeContext("Unit", Trace::MakeFeeder(std::string("x")));
  const ContextPtr leftover_two = MakeContext("Unit", Trace::MakeFeeder(std::string("xy")));
  // The combined set prints the context it was called on first, then the argument.
  const ContextPtr both = file->Combine(MakeContext("Low Level"));

  struct Row {
    const char* name;
    LogMessage message;
    bool header;
    bool contexts;
    bool timestamp;
    std::string want;
  };

  // A line consists of a marker padded to four characters, "; ", then optionally "#sequence
  // [thread] ", the time stamp and the contexts with ": " after each, and last the message.
  // Message leftovers follow a ";" and are separated by ", ": "Lost" with 1 and "two" gives
  // "Lost;1, two". Unlike in contexts, a leftover of one character is shown here, and switching
  // contexts off does not remove it.
  Row rows[] = {
      {"defaults, no context", MakeMessage(kInfo, "Started."), false, true, true,
       ".   ; 2021-03-04 05:06:07.000042 Started."},
      {"only the marker", MakeMessage(kDebug, "Quiet"), false, true, false, "    ; Quiet"},
      {"header", MakeMessage(kCritical, "Down"), true, true, false, "!!!!; #77 [1234] Down"},
      {"header and time stamp", MakeMessage(kMajor, "Down"), true, false, true,
       "!!! ; #77 [1234] 2021-03-04 05:06:07.000042 Down"},
      {"parameters placed", MakeMessage(kEvent, "Got %1% of %x2%", Trace::MakeFeeder(3, 26)), false,
       true, false, "..  ; Got 3 of 1A"},
      {"message leftovers after ';', even one character",
       MakeMessage(kWarning, "Lost %1%", Trace::MakeFeeder(1, std::string("z"))), false, true,
       false, "!   ; Lost 1;z"},
      {"several message leftovers",
       MakeMessage(kWarning, "Lost", Trace::MakeFeeder(1, std::string("two"))), false, true, false,
       "!   ; Lost;1, two"},
      {"context with all parameters placed", MakeMessage(kMinor, "Failed", nullptr, file), false,
       true, false, "!!  ; Read file 'a.dat'#FF: Failed"},
      {"context set in order", MakeMessage(kRaredump, "Dump", nullptr, both), false, true, true,
       "... ; 2021-03-04 05:06:07.000042 Read file 'a.dat'#FF: Low Level: Dump"},
      {"one-character context leftover hidden", MakeMessage(kInfo, "m", nullptr, leftover_one),
       false, true, false, ".   ; Unit: m"},
      {"longer context leftover joined directly", MakeMessage(kInfo, "m", nullptr, leftover_two),
       false, true, false, ".   ; Unitxy: m"},
      {"contexts off keeps the message leftovers",
       MakeMessage(kInfo, "m", Trace::MakeFeeder(9), both), false, false, false, ".   ; m;9"},
      {"line ends written unchanged", MakeMessage(kInfo, "one\ntwo %1%", Trace::MakeFeeder(2)),
       false, true, false, ".   ; one\ntwo 2"},
      {"per cent signs without parameters", MakeMessage(kInfo, "100% of %1%"), false, true, false,
       ".   ; 100% of %1%"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LogTextRecord record(row.message, 77);
    EXPECT_EQ(Line(record, row.header, row.contexts, row.timestamp), row.want);
    // Composing appends the same line, with its end, to what the string holds.
    std::string composed = "kept|";
    // The string already holds text, which shows that ComposeLine appends and does not clear its
    // target.
    record.ComposeLine(composed, row.header, row.contexts, row.timestamp, false);
    EXPECT_EQ(composed, "kept|" + row.want + "\n");
  }

  // The thread number prints as an unsigned 32-bit value.
  LogMessage high_thread = MakeMessage(kInfo, "m");
  // All 32 bits set, so a signed print would show -1 instead of 4294967295.
  high_thread.thread = -1;
  EXPECT_EQ(Line(LogTextRecord(high_thread, 0), true, true, false), ".   ; #0 [4294967295] m");
}

// One message may go to several outputs, so building a record must neither use up the parameters
// nor write the filled-in text back into the message. The second record therefore has to print the
// same line, and the template must still contain its placeholder.
TEST(LogTextRecordTest, RecordLeavesTheMessageUsableForOtherOutputs) {
  const LogMessage message =
      MakeMessage(kInfo, "v=%1%", Trace::MakeFeeder(5), MakeContext("C %1%", Trace::MakeFeeder(6)));
  const LogTextRecord first(message, 1);
  const LogTextRecord second(message, 1);
  EXPECT_EQ(Line(first, false, true, false), ".   ; C 6: v=5");
  EXPECT_EQ(Line(second, false, true, false), Line(first, false, true, false));
  EXPECT_STREQ(message.format.GetText(), "v=%1%");
}

TEST(LogTextRecordTest, TimeStampDigits) {
  LogTextRecord::SetLocalTime(false);

  struct Row {
    const char* name;
    int64_t time;
    std::string want;
  };

  // Times are in nanoseconds and cut to microseconds, never rounded: 999 ns prints .000000, and
  // 999999999 ns stays within its second. Before the epoch the seconds must be rounded downwards:
  // -1000 ns is second -1 plus 999999 microseconds, which gives 23:59:59.999999 of the day before.
  // The trailing blank belongs to the time stamp.
  const Row rows[] = {
      {"epoch", 0, "1970-01-01 00:00:00.000000 "},
      {"sub-microsecond dropped", 999, "1970-01-01 00:00:00.000000 "},
      {"all fields two digits", kTime, "2021-03-04 05:06:07.000042 "},
      {"last microsecond", 1614834367LL * 1'000'000'000 + 999'999'999,
       "2021-03-04 05:06:07.999999 "},
      {"before the epoch", -1'000, "1969-12-31 23:59:59.999999 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogMessage message = MakeMessage(kInfo, "m");
    // Replaces the fixed time from MakeMessage before the record is built from the message.
    message.time = row.time;
    const LogTextRecord record(message, 0);
    std::ostringstream stream;
    record.PrintTimestamp(stream);
    EXPECT_EQ(stream.str(), row.want);
  }
}

// In a POSIX zone string the sign is reversed, so "KST-9" lies east of UTC and 05:06:07 becomes
// 14:06:07. One record prints both forms, which shows that the switch is consulted when printing,
// not when the record is built.
TEST(LogTextRecordTest, LocalTimeOnlyOnceSwitchedOn) {
  // A fixed zone nine hours east of UTC, set in a child so the runner's zone stays untouched.
  EXPECT_EXIT(
      {
        setenv("TZ", "KST-9", 1);  // NOLINT(concurrency-mt-unsafe): a single-threaded child
        tzset();
        const LogTextRecord record(MakeMessage(kInfo, "m"), 0);
        std::ostringstream utc;
        LogTextRecord::SetLocalTime(false);
        record.PrintTimestamp(utc);
        std::ostringstream local;
        LogTextRecord::SetLocalTime(true);
        record.PrintTimestamp(local);
        const bool ok = utc.str() == "2021-03-04 05:06:07.000042 " &&
                        local.str() == "2021-03-04 14:06:07.000042 ";
        if (!ok) {
          // The exit code says only that something differed; the two strings on the child's error
          // stream appear in the failure report.
          std::cerr << "utc '" << utc.str() << "' local '" << local.str() << "'";
        }
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Both lines go to string streams, so it is the flag passed in, not the target stream, that
// decides about colour. The settings are not loaded, and their defaults give contexts and time
// stamp but no header.
TEST(LogTextRecordTest, ColourOnlyWhenTheOutputIsATerminal) {
  LogTextRecord::SetLocalTime(false);
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const LogTextRecord record(MakeMessage(kWarning, "Disk slow"), 3);

  TextOutputSettings on_terminal;
  on_terminal.SetColourFromTerminal(terminal);
  std::ostringstream coloured;
  record.WriteLine(coloured, on_terminal.WithHeader, on_terminal.WithContexts,
                   on_terminal.WithTimestamp, on_terminal.colour);
  // The colour sequence comes before the marker and the reset before the line end, so the colour
  // does not run on into the next line.
  EXPECT_EQ(coloured.str(), "\033[38;5;3m!   ; 2021-03-04 05:06:07.000042 Disk slow\033[000m\n");

  TextOutputSettings redirected;
  redirected.SetColourFromTerminal(pipe_ends[1]);
  std::ostringstream plain;
  record.WriteLine(plain, redirected.WithHeader, redirected.WithContexts, redirected.WithTimestamp,
                   redirected.colour);
  EXPECT_EQ(plain.str(), "!   ; 2021-03-04 05:06:07.000042 Disk slow\n");

  close(master);
  close(terminal);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

TEST(LogTextRecordTest, MarkersAndColoursPerSeverity) {
  struct Row {
    uint8_t severity;
    std::string prefix;
  };

  // Four levels are marked with up to three dots and four with one to four exclamation marks,
  // always padded to four characters so that the text starts in the same column. The number after
  // "38;5;" is the palette index of the severity's colour.
  const Row rows[] = {
      {kDebug, "\033[38;5;6m    ; "},   {kInfo, "\033[38;5;14m.   ; "},
      {kEvent, "\033[38;5;10m..  ; "},  {kRaredump, "\033[38;5;15m... ; "},
      {kWarning, "\033[38;5;3m!   ; "}, {kMinor, "\033[38;5;11m!!  ; "},
      {kMajor, "\033[38;5;1m!!! ; "},   {kCritical, "\033[38;5;13m!!!!; "},
  };
  for (const Row& row : rows) {
    // The cast makes the trace show a number; a uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(row.severity));
    const LogTextRecord record(MakeMessage(row.severity, "m"), 0);
    EXPECT_EQ(Line(record, false, false, false, true), row.prefix + "m\033[000m");
  }
}

struct SyslogCall {
  int priority;
  std::string line;
};

// CaptureSyslog is installed as a plain function pointer and can carry no state, so the calls are
// collected in a static list. It outlives the single test and has to be cleared before use.
std::vector<SyslogCall>& SyslogCalls() {
  static std::vector<SyslogCall> calls;
  return calls;
}

// Storing the line as a std::string copies it, so the test can read it after the caller's buffer
// is gone.
void CaptureSyslog(int priority, const char* line) {
  SyslogCalls().push_back({priority, line});
}

// Diverts syslog output for the length of one test. SetUp empties the shared list and keeps the
// function that was installed before; TearDown puts that one back so that later tests are not
// captured by accident.
class SyslogTest : public testing::Test {
 protected:
  void SetUp() override {
    SyslogCalls().clear();
    previous_ = SetSyslogFunctionForTest(&CaptureSyslog);
  }

  void TearDown() override { SetSyslogFunctionForTest(previous_); }

 private:
  SyslogFunction previous_ = nullptr;
};

TEST_F(SyslogTest, PriorityPerSeverityAndNoMarkerOrTimeStamp) {
  struct Row {
    uint8_t severity;
    int priority;
  };

  // Lower numbers are more urgent in syslog. Event and Raredump share 5, and Critical maps to 1,
  // so 0 is not used.
  const Row rows[] = {
      {kDebug, 7},   {kInfo, 6},  {kEvent, 5}, {kRaredump, 5},
      {kWarning, 4}, {kMinor, 3}, {kMajor, 2}, {kCritical, 1},
  };
  const ContextPtr context = MakeContext("Low Level");
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.severity));
    // Emptied for each row, so that exactly one call is expected and index 0 is the current row's.
    SyslogCalls().clear();
    // The lone per cent sign checks that the text arrives as data: read as a format string it
    // would not come through unchanged.
    const LogTextRecord record(MakeMessage(row.severity, "Load 100%", nullptr, context), 9);
    record.WriteToSyslog(false, true);
    ASSERT_EQ(SyslogCalls().size(), 1U);
    EXPECT_EQ(SyslogCalls()[0].priority, row.priority);
    EXPECT_EQ(SyslogCalls()[0].line, "Low Level: Load 100%");
  }
}

// The header and context switches work as for streams, but marker and time stamp are left out in
// both calls. The template places the 2, the 3 is left over and follows the ";", and it remains
// when the contexts are off.
TEST_F(SyslogTest, SwitchesShapeTheBody) {
  const LogTextRecord record(
      MakeMessage(kMajor, "Lost %1%", Trace::MakeFeeder(2, 3), MakeContext("Low Level")), 41);
  record.WriteToSyslog(true, true);
  record.WriteToSyslog(false, false);
  ASSERT_EQ(SyslogCalls().size(), 2U);
  EXPECT_EQ(SyslogCalls()[0].line, "#41 [1234] Low Level: Lost 2;3");
  EXPECT_EQ(SyslogCalls()[1].line, "Lost 2;3");
}

}  // namespace
}  // namespace Kestrova::LoggingLib
