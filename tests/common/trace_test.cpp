/*
 * Checks text objects, message output and calendar conversion. The text cases follow who owns the
 * characters and where a generation number is kept. The output cases send messages through the
 * print and error macros, first to the standard streams and then to installed sinks; the sinks are
 * shared state, so a fixture puts the defaults back after each case. The calendar cases compare
 * hand-worked fields, and the local ones run in a child process because they change its time zone.
 */
#include "common/trace.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/exception.h"

namespace Kestrova::Trace {
namespace {

TEST(TextTest, AbsentOwnedAndLiteralStates) {
  // The cast picks the pointer constructor; a null pointer gives the absent state, which a copy
  // keeps.
  const Text absent(static_cast<const char*>(nullptr));
  EXPECT_EQ(absent.GetText(), nullptr);
  EXPECT_EQ(absent.GetGeneration(), 0U);
  const Text absent_copy = absent;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(absent_copy.GetText(), nullptr);

  // An empty string is a present text: the pointer is not null, unlike in the absent state above.
  const Text empty("");
  ASSERT_NE(empty.GetText(), nullptr);
  EXPECT_STREQ(empty.GetText(), "");

  // A plain array is copied by the constructor, so the text does not depend on the array's
  // lifetime.
  const char characters[] = "owned";
  const Text owned(characters);
  EXPECT_NE(owned.GetText(), characters);
  EXPECT_STREQ(owned.GetText(), "owned");
  // Only a literal's site has a place for the generation, so setting it on an owned text has no
  // effect and it still reads 0.
  owned.SetGeneration(9);
  EXPECT_EQ(owned.GetGeneration(), 0U);
  const Text owned_copy = owned;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_NE(owned_copy.GetText(), owned.GetText());
  EXPECT_STREQ(owned_copy.GetText(), "owned");
}

// The macro is expanded in this one place, so repeated calls return texts of the same site.
Text SiteText() {
  return KESTROVA_TEXT("one site");
}

TEST(TextTest, TextsOfOneSiteShareTheGeneration) {
  const Text first = SiteText();
  const Text copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(first.GetText(), copy.GetText());
  EXPECT_TRUE(copy.IsLiteral());
  // The number belongs to the site and not to the object: set through the copy, it is seen through
  // the first text and through texts made by later calls.
  copy.SetGeneration(7);
  EXPECT_EQ(first.GetGeneration(), 7U);
  EXPECT_EQ(SiteText().GetGeneration(), 7U);
  EXPECT_EQ(SiteText().GetText(), first.GetText());
}

TEST(TextTest, AssignmentAndMove) {
  Text target("owned one");
  // The assignments cross the states in turn: owned to literal, literal to owned, then owned to
  // owned, where the target must get characters of its own.
  target = SiteText();
  EXPECT_TRUE(target.IsLiteral());
  target = Text("owned two");
  Text other("owned three");
  target = other;
  EXPECT_STREQ(target.GetText(), "owned three");
  EXPECT_NE(target.GetText(), other.GetText());
  const Text& alias = target;
  // Self-assignment: an operator that released its old characters before copying would lose the
  // text here.
  target = alias;
  EXPECT_STREQ(target.GetText(), "owned three");
  // Moving leaves the source in the absent state, so its text reads as null.
  const Text moved = std::move(target);
  EXPECT_EQ(target.GetText(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(moved.GetText(), "owned three");
}

TEST(CopyBytesTest, NullOrEmptyGivesNull) {
  EXPECT_EQ(CopyBytes(nullptr, 3), nullptr);
  EXPECT_EQ(CopyBytes("abc", 0), nullptr);
  // The caller owns the returned array and must release it with delete[]. The bytes are read with
  // an explicit length, since only the two requested are relied on.
  char* copy = CopyBytes("abc", 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy, 2), "ab");
  delete[] copy;
}

TEST(WriteTextTest, WritesTheFilledTextAndALineEnd) {
  std::ostringstream stream;
  // Placeholders count from 1 and take the feeder's values in order; the final line end comes from
  // WriteText and not from the format.
  WriteText(stream, KESTROVA_TEXT("%1%\n%2%\nVersion: %3%.%4% build %5%"),
            MakeFeeder(std::string("Front end server"), std::string("Service."), 1, 7, 23));
  EXPECT_EQ(stream.str(), "Front end server\nService.\nVersion: 1.7 build 23\n");

  std::ostringstream plain;
  // Without a feeder the text goes out as it stands, so a lone percent sign needs no escape.
  WriteText(plain, KESTROVA_TEXT("100%"), nullptr);
  EXPECT_EQ(plain.str(), "100%\n");

  std::ostringstream nothing;
  // An absent text writes nothing at all, not even the line end.
  WriteText(nothing, Text(), MakeFeeder(1));
  EXPECT_EQ(nothing.str(), "");
}

class OutputSinksTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ends the test early. Sinks left installed would be called by later
  // tests after the locals they captured are gone.
  void TearDown() override { SetOutputSinks(nullptr, nullptr); }
};

TEST_F(OutputSinksTest, DefaultsWriteToTheStandardStreams) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  KESTROVA_PRINT("printed %1%", 1);
  KESTROVA_PRINT_ERROR("error %1%", 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "printed 1\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error 2\n");
}

TEST_F(OutputSinksTest, InstalledSinksReceiveTheMessageOnce) {
  int print_calls = 0;
  int error_calls = 0;
  std::string error_text;
  OutputSink print = [&print_calls](Text&& /*text*/, ParamsFeeder&& /*params*/) {
    ++print_calls;
  };
  // A sink gets the text and its parameters apart and must render them itself. Appending, not
  // assigning, makes a second delivery visible in the string.
  OutputSink error = [&error_calls, &error_text](Text&& text, ParamsFeeder&& params) {
    ++error_calls;
    error_text += Render(text, params);
  };
  SetOutputSinks(std::move(print), std::move(error));
  // The sinks are moved in, so the caller's objects are expected to be empty afterwards.
  EXPECT_FALSE(print);
  EXPECT_FALSE(error);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  KESTROVA_PRINT("to the sink");
  Error::Report(KESTROVA_TEXT("Error in application main function: %1%."),
                KESTROVA_ERROR(0x980009, "Request handler died."));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(print_calls, 1);
  EXPECT_EQ(error_calls, 1);
  // Searching backwards from position 0 makes this a prefix test. The file and line that follow
  // are left out, so edits above do not break it.
  EXPECT_EQ(error_text.rfind("Error in application main function: E:980009: ", 0), 0U)
      << error_text;
  // Two full stops: one ends the error's own message, the other ends the format around it.
  EXPECT_NE(error_text.find("(TestBody) Request handler died.."), std::string::npos) << error_text;

  // The report of an error that cannot be passed on.
  error_text.clear();
  KESTROVA_ERROR(0x980002, "Lost completion.").ReportUnhandled();
  // The text was cleared but the counter was not, so one more report makes 2.
  EXPECT_EQ(error_calls, 2);
  EXPECT_EQ(error_text.rfind("Error: E:980002: tests/common/trace_test:", 0), 0U) << error_text;
  EXPECT_TRUE(error_text.ends_with(" (TestBody) Lost completion..")) << error_text;

  SetOutputSinks(nullptr, nullptr);
  ::testing::internal::CaptureStdout();
  KESTROVA_PRINT("back to stdout");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "back to stdout\n");
  EXPECT_EQ(print_calls, 1);
}

TEST_F(OutputSinksTest, AThrowingSinkDoesNotEscape) {
  // One sink throws a standard exception and the other the project's Error, so both kinds must be
  // stopped.
  SetOutputSinks([](Text&&, ParamsFeeder&&) { throw std::runtime_error("sink failed"); },
                 [](Text&&, ParamsFeeder&&) {
                   throw KESTROVA_ERROR(0x980001, "sink failed");  // NOLINT
                 });
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(KESTROVA_PRINT("lost"));
  EXPECT_NO_THROW(KESTROVA_ERROR(0x980002, "unhandled").ReportUnhandled());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // Each failed call leaves one fixed line on the standard error in place of its message, hence
  // two equal lines.
  EXPECT_EQ(stderr_text,
            "Console output failed; message lost.\n"
            "Console output failed; message lost.\n");
}

TEST(AssertionFailDeathTest, PrintsItsExactTextAndAborts) {
  // The expected output is a regular expression, so its full stops are escaped to match only
  // themselves.
  EXPECT_DEATH(AssertionFail("F", "G", 28),
               "^\nAssertion fail\\. File: 'F'\\. Function: 'G'\\. Line: 28\\.\n");
}

// The fields of one time, worked out by hand, against what ToCalendarTime gives.
struct CalendarFields {
  // These follow struct tm: years count from 1900, months, weekdays (Sunday first) and days of the
  // year from 0; the offset is in seconds east of UTC.
  int year, month, day, hour, minute, second, weekday, year_day;
  long offset;
};

// Returns one entry for each field that differs, such as " hour 4 not 5", or an empty string. A
// string suits both the direct test and the child process, which can only print it.
std::string FieldDifferences(const struct tm& got, const CalendarFields& want) {
  std::string out;
  const auto compare = [&out](const char* name, long got_value, long want_value) {
    if (got_value != want_value) {
      out += std::string(" ") + name + " " + std::to_string(got_value) + " not " +
             std::to_string(want_value);
    }
  };
  compare("year", got.tm_year, want.year);
  compare("month", got.tm_mon, want.month);
  compare("day", got.tm_mday, want.day);
  compare("hour", got.tm_hour, want.hour);
  compare("minute", got.tm_min, want.minute);
  compare("second", got.tm_sec, want.second);
  compare("weekday", got.tm_wday, want.weekday);
  compare("day of year", got.tm_yday, want.year_day);
  compare("offset", got.tm_gmtoff, want.offset);
  return out;
}

// 1971-01-01 05:01:01 UTC, a Friday (1970-01-01 was a Thursday, 365 days before).
constexpr time_t kSomeTime = 86400 * 365 + 3600 * 5 + 61;

TEST(ToCalendarTimeTest, UtcFields) {
  struct tm utc {};

  // The given record is returned on success; the assertion stops the test before an unfilled
  // record is compared.
  ASSERT_EQ(ToCalendarTime(false, &kSomeTime, &utc), &utc);
  EXPECT_EQ(FieldDifferences(utc, {71, 0, 1, 5, 1, 1, 5, 0, 0}), "");
}

// Local time in fixed zones: seven hours west puts the time on the previous day and year,
// five and a half hours east moves the minutes too. Changes the process's zone, so it runs in
// a child; the differences go to the standard error, and the result is the exit status.
int CheckLocalFieldsInFixedZones() {
  struct Row {
    const char* zone;
    CalendarFields want;
  };

  // In a TZ string a plus sign means west of UTC. 05:01:01 less seven hours is 22:01:01 on
  // Thursday 31 December 1970, day 364 counted from 0; plus 5:30 it is 10:31:01 on the same
  // Friday.
  const Row rows[] = {
      {"ABC+7", {70, 11, 31, 22, 1, 1, 4, 364, -7L * 3600}},
      {"XYZ-5:30", {71, 0, 1, 10, 31, 1, 5, 0, 5L * 3600 + 1800}},
  };
  std::string wrong;
  for (const Row& row : rows) {
    setenv("TZ", row.zone, 1);  // NOLINT(concurrency-mt-unsafe): a single-threaded child
    // Makes the C library read the changed variable; without it the zone of the previous row could
    // stay in force.
    tzset();

    struct tm local {};

    if (ToCalendarTime(true, &kSomeTime, &local) != &local) {
      wrong += std::string(row.zone) + ": not the given record;";
    }
    const std::string differences = FieldDifferences(local, row.want);
    if (!differences.empty()) {
      wrong += std::string(row.zone) + ":" + differences + ";";
    }
  }
  std::cerr << wrong;
  return wrong.empty() ? 0 : 1;
}

TEST(ToCalendarTimeTest, LocalFieldsFollowTheZone) {
  // _Exit ends the child without running exit handlers or static destructors. The empty pattern
  // accepts whatever was printed, so the status alone decides.
  EXPECT_EXIT(std::_Exit(CheckLocalFieldsInFixedZones()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Kestrova::Trace
