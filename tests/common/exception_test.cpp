/*
 * Checks how error values are built, printed, copied and thrown. An error pairs a code, a position
 * and a message with a feeder, a callable that puts the message's parameters into a parser one by
 * one and returns how many it put. Some tests go through ToString and compare the finished text,
 * nested errors included. Others hand the feeder a parser that only notes the overload chosen for
 * a parameter, which shows types and order without any formatting.
 */
#include "common/exception.h"

#include <errno.h>

#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/params_to_text.h"

namespace Kestrova {
namespace {

// Records which Put overloads a feeder calls, in order.
class RecordingParser final : public Trace::Parser {
 public:
  void Put(bool /*value*/) override { calls += "bool;"; }

  void Put(char /*value*/) override { calls += "char;"; }

  void Put(unsigned char /*value*/) override { calls += "uchar;"; }

  void Put(short /*value*/) override { calls += "short;"; }

  void Put(unsigned short /*value*/) override { calls += "ushort;"; }

  void Put(int /*value*/) override { calls += "int;"; }

  void Put(unsigned int /*value*/) override { calls += "uint;"; }

  void Put(long /*value*/) override { calls += "long;"; }

  void Put(unsigned long /*value*/) override { calls += "ulong;"; }

  void Put(long long /*value*/) override { calls += "llong;"; }

  void Put(unsigned long long /*value*/) override { calls += "ullong;"; }

  void Put(float /*value*/) override { calls += "float;"; }

  void Put(double /*value*/) override { calls += "double;"; }

  void Put(const void* /*value*/) override { calls += "pointer;"; }

  void Put(const Error& /*value*/) override { calls += "error;"; }

  void Put(const std::string& /*value*/) override { calls += "string;"; }

  // Both format switches leave no trace, so calls lists nothing but parameters.
  void UsePrintfFormat() override {}

  void UseBraceFormat() override {}

  // Grows over successive feeder runs and is not cleared. The semicolon ends each entry, so "int;"
  // after another name cannot be misread.
  std::string calls;
};

TEST(ErrorTest, SuccessValue) {
  const Error success;
  EXPECT_EQ(success.GetCode(), 0U);
  EXPECT_EQ(success.GetLine(), 0);
  // An absent text is a null pointer, not an empty string, so the comparison is with nullptr.
  EXPECT_EQ(success.GetFile().GetText(), nullptr);
  EXPECT_EQ(success.GetFunction().GetText(), nullptr);
  EXPECT_EQ(success.GetMessage().GetText(), nullptr);
  EXPECT_FALSE(success.GetParams());
  EXPECT_FALSE(success);
  EXPECT_EQ(success.ToString(), "Success");
  // A zero code is success whatever else the value holds.
  const Error zero(0, 12, Trace::Text("f"), Trace::Text("g"), Trace::Text("message"));
  EXPECT_FALSE(zero);
  EXPECT_EQ(zero.ToString(), "Success");
}

TEST(ErrorTest, RaiseSiteRecordsPathLineAndBareFunction) {
  // The macro takes its line number where it is expanded, so the error must stay on the line right
  // after this one.
  const int line = __LINE__ + 1;
  const Error error = KESTROVA_ERROR(0x980001, "Operation is not supported.");
  EXPECT_TRUE(error);
  EXPECT_STREQ(error.GetFile().GetText(), "tests/common/exception_test");
  EXPECT_STREQ(error.GetFunction().GetText(), "TestBody");
  EXPECT_EQ(error.GetLine(), line);
  // A message without parameters still gets a feeder; it puts nothing and returns 0. Only the
  // default error above has none.
  ASSERT_TRUE(error.GetParams());
  RecordingParser parser;
  EXPECT_EQ(error.GetParams()(parser), 0UL);
  EXPECT_EQ(parser.calls, "");
  EXPECT_EQ(error.ToString(), "E:980001: tests/common/exception_test:" + std::to_string(line) +
                                  " (TestBody) Operation is not supported.");
}

TEST(ErrorTest, ToStringSubstitutesOnlyTheMessage) {
  struct Row {
    const char* name;
    Error error;
    std::string want;
  };

  // Placeholders are numbered from 1, and %x2% prints the second parameter in upper-case
  // hexadecimal, so 255 becomes FF. The line number is printed as unsigned 32-bit, which turns -1
  // into 4294967295.
  const Row rows[] = {
      {"placeholders in file and function stay",
       Error(0x980001, 7, Trace::Text("a%1%"), Trace::Text("{%1%}"), Trace::Text("m %1% %x2%"),
             std::string("X"), 255),
       "E:980001: a%1%:7 ({%1%}) m X FF"},
      {"negative line as unsigned, absent texts empty",
       Error(0x98806E, -1, Trace::Text(), Trace::Text(), Trace::Text("%1%;"), 3),
       "E:98806E: :4294967295 () 3;"},
      {"absent message", Error(0x1, 0, Trace::Text("f"), Trace::Text("g"), Trace::Text(), 3),
       "E:1: f:0 (g) "},
      {"unplaced parameters are dropped",
       Error(0x980002, 12, Trace::Text("f"), Trace::Text("g"), Trace::Text("no slot"), 5),
       "E:980002: f:12 (g) no slot"},
      {"long parameter",
       Error(0x980003, 1, Trace::Text("f"), Trace::Text("g"), Trace::Text("<%1%>"),
             std::string(300, 'z')),
       "E:980003: f:1 (g) <" + std::string(300, 'z') + ">"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.ToString(), row.want);
  }
}

TEST(ErrorTest, ThrownErrorTIsCaughtAsError) {
  try {
    // The system error is itself a parameter. Its whole ToString text replaces %1%, which is why a
    // second "E:4:" prefix is expected inside the message.
    KESTROVA_THROW(0x98003E, "System call failed with error: %1%.", KESTROVA_POSIX_ERROR(EINTR));
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x98003EU);
    const std::string text = error.ToString();
    // The match stops before the line number, so moving the throw within the file does not break
    // it.
    EXPECT_NE(text.find("System call failed with error: E:4: tests/common/exception_test:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::strerror(EINTR)), std::string::npos) << text;
    return;
  }
  // Reached only when nothing was thrown, since the handler returns.
  FAIL() << "nothing caught";
}

TEST(ErrorTest, ThrowApiFailRecordsItsOwnPositionForTheSystemError) {
  // The outer error is placed in the lambda, whose function name is "operator()". The nested one
  // is placed inside ThrowApiFail, in common/exception.
  const Error error = InvokeCatchingError([] { KESTROVA_THROW_API_FAIL(0x980041, EINTR); });
  EXPECT_EQ(error.GetCode(), 0x980041U);
  EXPECT_STREQ(error.GetFunction().GetText(), "operator()");
  const std::string text = error.ToString();
  EXPECT_NE(text.find("System call failed with error: E:4: common/exception:"), std::string::npos)
      << text;
  EXPECT_NE(text.find("(ThrowApiFail) Interrupted system call"), std::string::npos) << text;
}

TEST(ErrorTest, PosixErrorCopiesTheSystemText) {
  // EINTR is 4 on Linux, so the text below must be the one strerror gives for it.
  const PosixError error = KESTROVA_POSIX_ERROR(4);
  EXPECT_EQ(error.GetCode(), 4U);
  EXPECT_STREQ(error.GetMessage().GetText(), std::strerror(EINTR));
  // strerror may reuse its buffer on a later call, so the message must hold a copy and not count
  // as a literal.
  EXPECT_FALSE(error.GetMessage().IsLiteral());
}

TEST(ErrorTest, CopiesOwnTheirNestedErrors) {
  // Created on the heap so that it can be destroyed before the copy is used. A copy that shared
  // the parameters would then read freed memory.
  auto* copy = new Error(KESTROVA_ERROR(
      0x980002, "outer {%1%} %2%", KESTROVA_ERROR(0x980003, "inner %1%", std::string("x")), 7U));
  const Error second = *copy;
  const std::string before = copy->ToString();
  delete copy;
  EXPECT_EQ(second.ToString(), before);
  EXPECT_NE(before.find("{E:980003: "), std::string::npos) << before;
  EXPECT_NE(before.find("inner x} 7"), std::string::npos) << before;

  RecordingParser parser;
  // Running a feeder does not use it up: the second run returns 2 again and puts the same two
  // values.
  EXPECT_EQ(second.GetParams()(parser), 2UL);
  EXPECT_EQ(second.GetParams()(parser), 2UL);
  EXPECT_EQ(parser.calls, "error;uint;error;uint;");
}

TEST(ErrorTest, MovedFromKeepsCodeAndLineOnly) {
  Error source = KESTROVA_ERROR(0x980004, "moved %1%", std::string("away"));
  const int32_t line = source.GetLine();
  const Error target = std::move(source);
  // Code and line survive the move, while texts and parameters go to the target.
  EXPECT_EQ(source.GetCode(), 0x980004U);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.GetLine(), line);
  EXPECT_EQ(source.GetFile().GetText(), nullptr);
  EXPECT_EQ(source.GetMessage().GetText(), nullptr);
  EXPECT_FALSE(source.GetParams());
  EXPECT_NE(target.ToString().find("moved away"), std::string::npos);
}

TEST(ErrorTest, AssignmentReleasesWhatTheTargetHeld) {
  Error target = KESTROVA_ERROR(0x980005, "first %1%", std::string(100, 'a'));
  const Error other = KESTROVA_ERROR(0x980006, "second %1%",
                                     KESTROVA_ERROR(0x980007, "nested %1%", std::string("n")));
  target = other;
  EXPECT_EQ(target.ToString(), other.ToString());
  // A second name for the same object makes the next line a self-assignment. Releasing the held
  // parameters before copying them would lose the message.
  const Error& alias = target;
  target = alias;
  EXPECT_EQ(target.ToString(), other.ToString());
  Error& same = target;
  target = std::move(same);
  EXPECT_EQ(target.ToString(), other.ToString());  // NOLINT(bugprone-use-after-move)
  target = Error();
  EXPECT_EQ(target.ToString(), "Success");
}

TEST(ErrorTest, FeederCallsOverloadsByStaticType) {
  RecordingParser parser;
  // The pointer to the parser arrives as const void*, the PosixError as its base Error, and the
  // literal as a string, not as a pointer. That makes 17 values with "string" twice at the end.
  const Trace::ParamsFeeder feeder =
      Trace::MakeFeeder(true, 'c', static_cast<unsigned char>(1), static_cast<short>(1),
                        static_cast<unsigned short>(1), 1, 1U, 1L, 1UL, 1LL, 1ULL, 1.0F, 1.0,
                        &parser, KESTROVA_POSIX_ERROR(1), std::string("s"), "literal");
  EXPECT_EQ(feeder(parser), 17UL);
  EXPECT_EQ(parser.calls,
            "bool;char;uchar;short;ushort;int;uint;long;ulong;llong;ullong;float;double;pointer;"
            "error;string;string;");
}

}  // namespace
}  // namespace Kestrova
