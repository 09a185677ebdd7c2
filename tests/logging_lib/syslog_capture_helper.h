#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/condition.h"
#include "common/mutex.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/log_writer.h"

namespace Kestrova::TestSupport {

// One system-log line as the log writer sent it: "#<sequence> [<thread>] <contexts and text>".
struct SyslogLine {
  int priority;
  uint64_t sequence;
  std::string text;
};

// Receives the log writer's system-log lines in place of the system log (install `Record`
// with LoggingLib::SetSyslogFunctionForTest). With the gate closed, the writer thread stops
// inside its next system-log write until the gate opens again, so a test can act while the
// writer stands still. Every wait is bounded by `kBound`.
class SyslogCapture {
 public:
  static constexpr auto kBound = std::chrono::seconds(60);

  static SyslogCapture& Get();

  static void Record(int priority, const char* text);

  void Reset();
  void CloseGate();
  void OpenGate();

  // Waits until the writer thread stands at the closed gate.
  bool WaitUntilHeld();

  // Waits until a line whose text is `text` has arrived.
  bool WaitForText(const std::string& text);
  // Waits until a line whose text begins with `head` has arrived.
  bool WaitForTextStarting(const std::string& head);
  // Waits until a line holding `part` has arrived at syslog priority `priority`.
  bool WaitForTextContaining(const std::string& part, int priority);

  std::vector<SyslogLine> Lines();

 private:
  void Add(int priority, const char* text);

  template <class Predicate>
  bool WaitFor(Predicate predicate);

  Lockable<> sync_;
  std::vector<SyslogLine> lines_;
  bool gate_closed_ = false;
  bool held_ = false;
};

// A test whose log writer, `writer_`, sends its system-log lines to the capture; the writer is
// stopped and destroyed and the system log given back when the test ends, by any path.
class CapturedSyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyslogCapture::Get().Reset();
    previous_syslog_ = LoggingLib::SetSyslogFunctionForTest(&SyslogCapture::Record);
  }

  void TearDown() override {
    SyslogCapture::Get().OpenGate();
    if (writer_) {
      writer_->Stop();
      writer_.reset();
    }
    LoggingLib::SetSyslogFunctionForTest(previous_syslog_);
  }

  // Makes and starts `writer_` sending every severity to the capture, message text only (no
  // contexts): what the server tests read their lines from.
  void StartEverySeverityWriter();

  std::unique_ptr<LoggingLib::LogWriter> writer_;

 private:
  LoggingLib::SyslogFunction previous_syslog_ = nullptr;
};

}  // namespace Kestrova::TestSupport
