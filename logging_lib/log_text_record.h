#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "common/trace.h"
#include "logging_lib/log_message.h"

namespace Kestrova::LoggingLib {

// One log message rendered to text for the standard-stream outputs and the system log. Built
// by the log writer thread from a message and its sequence number, once per message that any
// text output accepts, and printed by each of them with its own switches. Never shared between
// threads; building and printing report no error (a throwing parameter feeder propagates).
//
// The line, piece by piece (layout fixed: tools downstream parse it):
//   [colour] marker "; " [ "#" sequence " [" thread "] " ] [ time stamp " " ]
//   [ per context: text, its unplaced parameters when longer than one character, ": " ]
//   message text [ ";" unplaced parameters ] [ "\033[000m" ]
// The time stamp is "YYYY-MM-DD hh:mm:ss.uuuuuu" (year unpadded, microseconds six digits).
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): final, a local of one thread
class LogTextRecord final : private LogRecordBase {
 public:
  // A text and the ", "-joined parameters that found no placeholder in it.
  struct Entry {
    std::string text;
    std::string unplaced;
  };

  // Renders the message entry and, after it, every entry of the message's context.
  LogTextRecord(const LogMessage& message, uint64_t sequence);

  LogTextRecord(const LogTextRecord&) = delete;
  LogTextRecord& operator=(const LogTextRecord&) = delete;
  LogTextRecord(LogTextRecord&&) = delete;
  LogTextRecord& operator=(LogTextRecord&&) = delete;
  ~LogTextRecord() = default;

  // The whole line, without a line end.
  void Print(std::ostream& stream, bool header, bool contexts, bool timestamp, bool colour) const;

  // The line and "\n" composed first, then inserted in one piece and flushed, so lines of
  // different messages never interleave within a stream. The stream's state is not examined.
  void WriteLine(std::ostream& stream, bool header, bool contexts, bool timestamp,
                 bool colour) const;

  // Appends what WriteLine inserts, the line and "\n", to `out`; lets a caller reuse one
  // string for many lines and write one line to several streams.
  void ComposeLine(std::string& out, bool header, bool contexts, bool timestamp, bool colour) const;

  // The body without colour, marker and time stamp, sent to the system log at the priority
  // of the severity, with "%s" as the format so per cent signs in the line reach it unchanged.
  void WriteToSyslog(bool header, bool contexts) const;

  // The marker and "; ".
  void PrintSeverity(std::ostream& stream) const;
  // "#<sequence> [<thread>] ".
  void PrintHeader(std::ostream& stream) const;
  // The date and time in UTC, or in local time once SetLocalTime(true) was called, and " ".
  void PrintTimestamp(std::ostream& stream) const;
  // Each context entry followed by ": ".
  void PrintContexts(std::ostream& stream) const;
  // The message text and its unplaced parameters.
  void PrintMessage(std::ostream& stream) const;
  // Header, time stamp, contexts (each when switched on) and the message.
  void PrintBody(std::ostream& stream, bool header, bool contexts, bool timestamp) const;

  // The process-wide choice of local time over UTC for time stamps; false at start. Set by the
  // main thread while the configuration is loaded, before the writer thread starts.
  static void SetLocalTime(bool local) noexcept;

  const Entry& GetMessage() const noexcept { return message_; }

  const std::vector<Entry>& GetContexts() const noexcept { return contexts_; }

 private:
  // The Print functions' work, appended to a string.
  void AppendLine(std::string& out, bool header, bool contexts, bool timestamp, bool colour) const;
  void AppendSeverity(std::string& out) const;
  void AppendHeader(std::string& out) const;
  void AppendTimestamp(std::string& out) const;
  void AppendContexts(std::string& out) const;
  void AppendMessage(std::string& out) const;
  void AppendBody(std::string& out, bool header, bool contexts, bool timestamp) const;

  // Opens the message entry on the first call, a new context entry on every later one.
  void AddText(const Trace::Text& text) override;
  // Puts the parameters into the current entry's text in place; an empty feeder leaves the
  // format text as it is.
  void AddParams(const Trace::ParamsFeeder& params) override;

  Entry message_;
  int64_t time_;
  std::vector<Entry> contexts_;
  uint8_t severity_;
  uint32_t thread_;
  uint64_t sequence_;
  Entry* current_ = nullptr;
};

// Where the system-log lines go: a function given the priority (no facility bits) and the
// line, which it must not use as a format. The default is syslog(priority, "%s", line).
using SyslogFunction = void (*)(int priority, const char* line);

// Replaces the system-log function and returns the previous one; null restores the default.
// Lets tests see the composed line and priority without a system log. Call it while no log
// writer runs.
SyslogFunction SetSyslogFunctionForTest(SyslogFunction function) noexcept;

// openlog with `ident`, LOG_CONS and LOG_USER. The identity is kept here until the next call,
// since the system log keeps only the pointer it was given. Main thread, before the writer
// thread starts.
void OpenSyslog(const std::string& ident);

// closelog. Main thread, after the writer thread has ended.
void CloseSyslog();

}  // namespace Kestrova::LoggingLib
