#include "logging_lib/log_text_record.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <sstream>

#include "common/params_to_text.h"
#include "logging_lib/log_context.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib {
namespace {

constexpr char kReset[] = "\033[000m";
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kNanosecondsPerMicrosecond = 1'000;

// Relaxed: written by the main thread before the writer thread exists, which orders it.
std::atomic<bool> local_time{false};

void DefaultSyslog(int priority, const char* line) {
  syslog(priority, "%s", line);
}

std::atomic<SyslogFunction> syslog_function{&DefaultSyslog};

// openlog keeps the pointer it was given, so the identity must outlive the connection.
std::string& SyslogIdent() {
  static std::string ident;
  return ident;
}

}  // namespace

LogTextRecord::LogTextRecord(const LogMessage& message, uint64_t sequence)
    : time_(message.time),
      severity_(message.severity),
      thread_(static_cast<uint32_t>(message.thread)),
      sequence_(sequence) {
  message.Write(*this);
  if (message.context) {
    message.context->Write(*this);
  }
}

void LogTextRecord::AddText(const Trace::Text& text) {
  const char* characters = text.GetText() != nullptr ? text.GetText() : "";
  if (current_ == nullptr) {
    message_.text = characters;
    current_ = &message_;
    return;
  }
  contexts_.push_back(Entry{characters, {}});
  // Taken after the push: an earlier pointer into the vector may be stale by now.
  current_ = &contexts_.back();
}

void LogTextRecord::AddParams(const Trace::ParamsFeeder& params) {
  // Every entry opens with its text; parameters without one are a broken visitor.
  KESTROVA_ASSERT(current_ != nullptr);
  if (!params) {
    return;
  }
  Trace::ParamsToTextConverter converter(current_->text);
  params(converter);
  converter.Finish();
  current_->unplaced = converter.TakeUnplaced();
}

void LogTextRecord::Print(std::ostream& stream, bool header, bool contexts, bool timestamp,
                          bool colour) const {
  if (colour) {
    stream << StyleOf(severity_).colour;
  }
  PrintSeverity(stream);
  PrintBody(stream, header, contexts, timestamp);
  if (colour) {
    stream << kReset;
  }
}

void LogTextRecord::WriteLine(std::ostream& stream, bool header, bool contexts, bool timestamp,
                              bool colour) const {
  std::ostringstream line;
  Print(line, header, contexts, timestamp, colour);
  line << '\n';
  stream << line.str();
  stream.flush();
}

void LogTextRecord::WriteToSyslog(bool header, bool contexts) const {
  std::ostringstream line;
  PrintBody(line, header, contexts, false);
  syslog_function.load(std::memory_order_relaxed)(StyleOf(severity_).syslog_priority,
                                                  line.str().c_str());
}

void LogTextRecord::PrintSeverity(std::ostream& stream) const {
  stream << StyleOf(severity_).marker << "; ";
}

void LogTextRecord::PrintHeader(std::ostream& stream) const {
  stream << '#' << sequence_ << " [" << thread_ << "] ";
}

void LogTextRecord::PrintTimestamp(std::ostream& stream) const {
  // Floor division keeps the microseconds within 0..999999 for a clock set before 1970, where
  // truncation would print a negative fraction; later times are unaffected.
  auto seconds = static_cast<time_t>(time_ / kNanosecondsPerSecond);
  int64_t remainder = time_ % kNanosecondsPerSecond;
  if (remainder < 0) {
    --seconds;
    remainder += kNanosecondsPerSecond;
  }

  struct tm calendar {};

  Trace::ToCalendarTime(local_time.load(std::memory_order_relaxed), &seconds, &calendar);
  char text[80];
  std::snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d.%06lld ", calendar.tm_year + 1900,
                calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min,
                calendar.tm_sec, static_cast<long long>(remainder / kNanosecondsPerMicrosecond));
  stream << text;
}

void LogTextRecord::PrintContexts(std::ostream& stream) const {
  for (const Entry& context : contexts_) {
    stream << context.text;
    // A single one-character leftover is not shown in a context; longer ones follow directly.
    if (context.unplaced.size() > 1) {
      stream << context.unplaced;
    }
    stream << ": ";
  }
}

void LogTextRecord::PrintMessage(std::ostream& stream) const {
  stream << message_.text;
  if (!message_.unplaced.empty()) {
    stream << ';' << message_.unplaced;
  }
}

void LogTextRecord::PrintBody(std::ostream& stream, bool header, bool contexts,
                              bool timestamp) const {
  if (header) {
    PrintHeader(stream);
  }
  if (timestamp) {
    PrintTimestamp(stream);
  }
  if (contexts) {
    PrintContexts(stream);
  }
  PrintMessage(stream);
}

void LogTextRecord::SetLocalTime(bool local) noexcept {
  local_time.store(local, std::memory_order_relaxed);
}

SyslogFunction SetSyslogFunctionForTest(SyslogFunction function) noexcept {
  return syslog_function.exchange(function != nullptr ? function : &DefaultSyslog);
}

void OpenSyslog(const std::string& ident) {
  closelog();
  SyslogIdent() = ident;
  openlog(SyslogIdent().c_str(), LOG_CONS, LOG_USER);
}

void CloseSyslog() {
  closelog();
}

}  // namespace Kestrova::LoggingLib
