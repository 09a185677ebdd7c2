#include "logging_lib/log_text_record.h"

#include <syslog.h>

#include <atomic>
#include <charconv>
#include <ctime>
#include <iterator>
#include <ostream>
#include <string_view>
#include <type_traits>

#include "common/params_to_text.h"
#include "logging_lib/log_context.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib {
namespace {

constexpr char kReset[] = "\033[000m";
constexpr int64_t kNanosecondsPerMicrosecond = 1'000;
constexpr std::size_t kParamsRoom = 128;
// Marker, header, time stamp and colour codes of a line, with room to spare.
constexpr std::size_t kLineFrameRoom = 128;

// Relaxed: written by the main thread before the writer thread exists, which orders it.
std::atomic<bool> local_time{false};

void DefaultSyslog(int priority, const char* line) {
  syslog(priority, "%s", line);
}

std::atomic<SyslogFunction> syslog_function{&DefaultSyslog};

// Appends `value` in decimal, with zeros in front up to `width` digits (after a minus sign), as
// printf's "%0*d" does.
template <class Integer>
void AppendDecimal(std::string& out, Integer value, int width) {
  char digits[24];
  const std::to_chars_result result = std::to_chars(std::begin(digits), std::end(digits), value);
  const char* first = digits;
  if constexpr (std::is_signed_v<Integer>) {
    if (value < 0) {
      out += '-';
      ++first;
    }
  }
  const auto length = static_cast<int>(result.ptr - first);
  if (length < width) {
    out.append(static_cast<size_t>(width - length), '0');
  }
  out.append(first, static_cast<size_t>(length));
}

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
  const std::string_view characters = text.GetText() != nullptr ? text.GetText() : "";
  if (current_ == nullptr) {
    current_ = &message_;
  } else {
    contexts_.emplace_back();
    // Taken after the push: an earlier pointer into the vector may be stale by now.
    current_ = &contexts_.back();
  }
  // Parameters usually follow: with room for them now, placing them seldom moves the text.
  current_->text.reserve(characters.size() + kParamsRoom);
  current_->text = characters;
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
  std::string line;
  AppendLine(line, header, contexts, timestamp, colour);
  stream << line;
}

void LogTextRecord::WriteLine(std::ostream& stream, bool header, bool contexts, bool timestamp,
                              bool colour) const {
  // Built in a string rather than a string stream: the writer thread renders every line, and
  // making and dropping a stream per line cost more than the rest of the rendering.
  std::string line;
  ComposeLine(line, header, contexts, timestamp, colour);
  stream << line;
  stream.flush();
}

void LogTextRecord::ComposeLine(std::string& out, bool header, bool contexts, bool timestamp,
                                bool colour) const {
  std::size_t size = out.size() + kLineFrameRoom + message_.text.size() + message_.unplaced.size();
  for (const Entry& context : contexts_) {
    size += context.text.size() + context.unplaced.size() + 2;
  }
  out.reserve(size);
  AppendLine(out, header, contexts, timestamp, colour);
  out += '\n';
}

void LogTextRecord::WriteToSyslog(bool header, bool contexts) const {
  std::string line;
  AppendBody(line, header, contexts, false);
  syslog_function.load(std::memory_order_relaxed)(StyleOf(severity_).syslog_priority, line.c_str());
}

void LogTextRecord::PrintSeverity(std::ostream& stream) const {
  std::string text;
  AppendSeverity(text);
  stream << text;
}

void LogTextRecord::PrintHeader(std::ostream& stream) const {
  std::string text;
  AppendHeader(text);
  stream << text;
}

void LogTextRecord::PrintTimestamp(std::ostream& stream) const {
  std::string text;
  AppendTimestamp(text);
  stream << text;
}

void LogTextRecord::PrintContexts(std::ostream& stream) const {
  std::string text;
  AppendContexts(text);
  stream << text;
}

void LogTextRecord::PrintMessage(std::ostream& stream) const {
  std::string text;
  AppendMessage(text);
  stream << text;
}

void LogTextRecord::PrintBody(std::ostream& stream, bool header, bool contexts,
                              bool timestamp) const {
  std::string text;
  AppendBody(text, header, contexts, timestamp);
  stream << text;
}

void LogTextRecord::AppendLine(std::string& out, bool header, bool contexts, bool timestamp,
                               bool colour) const {
  if (colour) {
    out += StyleOf(severity_).colour;
  }
  AppendSeverity(out);
  AppendBody(out, header, contexts, timestamp);
  if (colour) {
    out += kReset;
  }
}

void LogTextRecord::AppendSeverity(std::string& out) const {
  out += StyleOf(severity_).marker;
  out += "; ";
}

void LogTextRecord::AppendHeader(std::string& out) const {
  out += '#';
  AppendDecimal(out, sequence_, 0);
  out += " [";
  AppendDecimal(out, thread_, 0);
  out += "] ";
}

void LogTextRecord::AppendTimestamp(std::string& out) const {
  const Trace::EpochTime split = Trace::SplitEpochNanoseconds(time_);

  struct tm calendar {};

  Trace::ToCalendarTime(local_time.load(std::memory_order_relaxed), &split.seconds, &calendar);
  // "YYYY-MM-DD hh:mm:ss.uuuuuu ", as printf's "%d-%02d-%02d %02d:%02d:%02d.%06lld " would.
  AppendDecimal(out, int64_t{calendar.tm_year} + 1900, 0);
  out += '-';
  AppendDecimal(out, calendar.tm_mon + 1, 2);
  out += '-';
  AppendDecimal(out, calendar.tm_mday, 2);
  out += ' ';
  AppendDecimal(out, calendar.tm_hour, 2);
  out += ':';
  AppendDecimal(out, calendar.tm_min, 2);
  out += ':';
  AppendDecimal(out, calendar.tm_sec, 2);
  out += '.';
  AppendDecimal(out, split.nanoseconds / kNanosecondsPerMicrosecond, 6);
  out += ' ';
}

void LogTextRecord::AppendContexts(std::string& out) const {
  for (const Entry& context : contexts_) {
    out += context.text;
    // A single one-character leftover is not shown in a context; longer ones follow directly.
    if (context.unplaced.size() > 1) {
      out += context.unplaced;
    }
    out += ": ";
  }
}

void LogTextRecord::AppendMessage(std::string& out) const {
  out += message_.text;
  if (!message_.unplaced.empty()) {
    out += ';';
    out += message_.unplaced;
  }
}

void LogTextRecord::AppendBody(std::string& out, bool header, bool contexts, bool timestamp) const {
  if (header) {
    AppendHeader(out);
  }
  if (timestamp) {
    AppendTimestamp(out);
  }
  if (contexts) {
    AppendContexts(out);
  }
  AppendMessage(out);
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
