#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "common/trace.h"
#include "logging_lib/log_arguments.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib {

class LogContextBase;

// The visitor through which a message and its contexts reach an output record (a text line
// or a binary record). A record receives the message's entry first, then one entry per
// context in context order; each entry is one `AddText` followed by one `AddParams`. The first
// `AddText` a record receives always belongs to the message.
//
// Records are built on the log writer's thread only, and never destroyed through this base.
class LogRecordBase {
 public:
  // The format text of the next entry. The reference is valid for the call only.
  virtual void AddText(const Trace::Text& text) = 0;
  // The parameters of the entry opened by the latest `AddText`; the feeder may be empty.
  virtual void AddParams(const Trace::ParamsFeeder& params) = 0;

 protected:
  LogRecordBase() = default;
  LogRecordBase(const LogRecordBase&) = default;
  LogRecordBase(LogRecordBase&&) = default;
  LogRecordBase& operator=(const LogRecordBase&) = default;
  LogRecordBase& operator=(LogRecordBase&&) = default;
  ~LogRecordBase() = default;
};

// One format text with its deferred parameters. Moved, never copied: the feeder holds the
// copies of the caller's arguments and the text may own its characters.
class LogEntry {
 public:
  // Takes over both.
  LogEntry(Trace::Text format_text, Trace::ParamsFeeder feeder) noexcept
      : format(std::move(format_text)), params(std::move(feeder)) {}

  // Leaves the source with an absent text and an empty feeder.
  LogEntry(LogEntry&& other) noexcept
      : format(std::move(other.format)), params(std::exchange(other.params, nullptr)) {}

  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;
  LogEntry& operator=(LogEntry&&) = delete;

  // `AddText` with the format, then `AddParams` with the feeder. Changes nothing here, so
  // several records may be built from one entry one after another.
  virtual void Write(LogRecordBase& record) const;

  virtual ~LogEntry() = default;

  Trace::Text format;
  Trace::ParamsFeeder params;
};

// What a log call knows besides its text: severity, wall-clock time, thread and context.
struct LogMessageHead {
  // Exactly one severity bit.
  uint8_t severity = 0;
  // Nanoseconds since the Unix epoch, system clock (not the monotonic one).
  int64_t time = 0;
  // The low 32 bits of the calling thread's POSIX handle.
  int32_t thread = 0;
  // The calling object's context at the time of the call; may be empty.
  std::shared_ptr<LogContextBase> context;
};

// One log call on its way to the outputs. Built on the calling thread, moved into the writer's
// queue, moved out again and destroyed on the writer thread; one thread touches it at a time.
class LogMessage : public LogEntry, public LogMessageHead {
 public:
  // Stamps the calling thread and the current system-clock time; takes over format and feeder
  // and shares the context (which may be empty).
  LogMessage(uint8_t message_severity, Trace::Text format_text,
             const std::shared_ptr<LogContextBase>& message_context, Trace::ParamsFeeder feeder);

  // As above, with the parameters kept in `arguments` instead of a feeder (the log call's way:
  // the copies then travel inside the message, see LogArguments). The entry's own feeder stays
  // empty; `Write` feeds the arguments.
  LogMessage(uint8_t message_severity, Trace::Text format_text,
             const std::shared_ptr<LogContextBase>& message_context, LogArguments&& arguments);

  // Copies severity, time and thread; moves format, feeder, arguments and context reference,
  // leaving the source without them. Each base takes only its own part of the source.
  LogMessage(LogMessage&& other) noexcept
      : LogEntry(static_cast<LogEntry&&>(other)),
        LogMessageHead(static_cast<LogMessageHead&&>(other)),
        arguments_(std::move(other.arguments_)) {}

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  LogMessage& operator=(LogMessage&&) = delete;
  ~LogMessage() override = default;

  // Writes the message's own entry only (its text, then its feeder or its arguments); records
  // add the contexts after it.
  void Write(LogRecordBase& record) const override;

 private:
  // Severity, the call's time and thread, and the context.
  void Stamp(uint8_t message_severity, const std::shared_ptr<LogContextBase>& message_context);

  LogArguments arguments_;
};

}  // namespace Kestrova::LoggingLib
