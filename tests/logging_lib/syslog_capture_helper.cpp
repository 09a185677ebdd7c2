/*
 * Stands in for the system log: the writer thread delivers lines through Record, and test threads
 * wait for them or read copies. One mutex guards the lines and the gate flags, and one condition
 * signals both new lines and the gate's opening. A line is stored before its thread stops at a
 * closed gate, so a test can already see the line being held.
 */
#include "logging_lib/syslog_capture_helper.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/clock.h"
#include "logging_lib/section_builder_helper.h"

namespace Kestrova::TestSupport {

SyslogCapture& SyslogCapture::Get() {
  static SyslogCapture capture;
  return capture;
}

void SyslogCapture::Record(int priority, const char* text) {
  Get().Add(priority, text);
}

void SyslogCapture::Reset() {
  ScopedLock<Mutex> lock(&sync_.mutex);
  lines_.clear();
  gate_closed_ = false;
  held_ = false;
}

// Clearing held_ makes WaitUntilHeld report a write stopped by this closing, not by an earlier
// one.
void SyslogCapture::CloseGate() {
  ScopedLock<Mutex> lock(&sync_.mutex);
  gate_closed_ = true;
  held_ = false;
}

void SyslogCapture::OpenGate() {
  ScopedLock<Mutex> lock(&sync_.mutex);
  gate_closed_ = false;
  sync_.condition.NotifyAll();
}

bool SyslogCapture::WaitUntilHeld() {
  return WaitFor([this] { return held_; });
}

// The predicates here run with the mutex held by WaitFor, so they read lines_ directly and must
// not call Lines, which locks it too.
bool SyslogCapture::WaitForText(const std::string& text) {
  return WaitFor([this, &text] {
    return std::ranges::any_of(lines_,
                               [&text](const SyslogLine& line) { return line.text == text; });
  });
}

bool SyslogCapture::WaitForTextStarting(const std::string& head) {
  return WaitFor([this, &head] {
    return std::ranges::any_of(
        lines_, [&head](const SyslogLine& line) { return line.text.starts_with(head); });
  });
}

bool SyslogCapture::WaitForTextContaining(const std::string& part, int priority) {
  return WaitFor([this, &part, priority] {
    return std::ranges::any_of(lines_, [&part, priority](const SyslogLine& line) {
      return line.priority == priority && line.text.find(part) != std::string::npos;
    });
  });
}

std::vector<SyslogLine> SyslogCapture::Lines() {
  ScopedLock<Mutex> lock(&sync_.mutex);
  return lines_;
}

void SyslogCapture::Add(int priority, const char* text) {
  SyslogLine line{priority, 0, text};
  unsigned long long sequence = 0;
  // Stays 0 unless the whole header matches, since %n is reached last and is not counted in
  // sscanf's result. For "#12 [345] Relay ready." the result is 1 and consumed is 10, leaving
  // "Relay ready."; a line without the header keeps its full text and sequence 0.
  int consumed = 0;
  // NOLINTNEXTLINE(cert-err34-c): a malformed header fails the test that reads it, not here
  if (std::sscanf(text, "#%llu [%*u] %n", &sequence, &consumed) == 1 && consumed > 0) {
    line.sequence = sequence;
    line.text = text + consumed;
  }
  ScopedLock<Mutex> lock(&sync_.mutex);
  lines_.push_back(std::move(line));
  if (gate_closed_) {
    held_ = true;
  }
  sync_.condition.NotifyAll();
  // A loop, because the shared condition also wakes this thread for events other than the gate's
  // opening.
  while (gate_closed_) {
    sync_.condition.Wait(lock);
  }
}

template <class Predicate>
bool SyslogCapture::WaitFor(Predicate predicate) {
  // A fixed deadline, so wake-ups by unrelated lines do not extend the 60 seconds.
  const Clock::time_point deadline = Clock::now() + kBound;
  ScopedLock<Mutex> lock(&sync_.mutex);
  while (!predicate()) {
    if (!sync_.condition.Wait(lock, deadline)) {
      // The state may have changed just as the time ran out, so it is checked once more.
      return predicate();
    }
  }
  return true;
}

void CapturedSyslogTest::StartEverySeverityWriter() {
  writer_ = std::make_unique<LoggingLib::LogWriter>();
  writer_->LoadConfiguration(*BuildSection(
      {"FrontEndServer",
       "",
       {{"LoggingSettings",
         "",
         {{"Syslog",
           "",
           {{"WithContexts", "0"},
            {"Filter",
             "",
             {{"Severity", "", {{"Normal", "Debug"}, {"Errors", "Warning"}}}}}}}}}}}));
  writer_->Start();
}

}  // namespace Kestrova::TestSupport
