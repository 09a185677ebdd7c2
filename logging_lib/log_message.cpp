#include "logging_lib/log_message.h"

#include <pthread.h>

#include <chrono>

namespace Kestrova::LoggingLib {

namespace {

// Feeds a message's kept arguments. Small and trivially copyable, so that a feeder made of it
// holds it in place and allocates nothing.
struct ArgumentsFeeder {
  const LogArguments* arguments;

  unsigned long operator()(Trace::Parser& parser) const { return arguments->Feed(parser); }
};

}  // namespace

void LogEntry::Write(LogRecordBase& record) const {
  record.AddText(format);
  record.AddParams(params);
}

LogMessage::LogMessage(uint8_t message_severity, Trace::Text format_text,
                       const std::shared_ptr<LogContextBase>& message_context,
                       Trace::ParamsFeeder feeder)
    : LogEntry(std::move(format_text), std::move(feeder)) {
  Stamp(message_severity, message_context);
}

LogMessage::LogMessage(uint8_t message_severity, Trace::Text format_text,
                       const std::shared_ptr<LogContextBase>& message_context,
                       LogArguments&& arguments)
    : LogEntry(std::move(format_text), nullptr), arguments_(std::move(arguments)) {
  Stamp(message_severity, message_context);
}

void LogMessage::Write(LogRecordBase& record) const {
  if (arguments_.IsEmpty()) {
    LogEntry::Write(record);
    return;
  }
  record.AddText(format);
  record.AddParams(Trace::ParamsFeeder(ArgumentsFeeder{&arguments_}));
}

void LogMessage::Stamp(uint8_t message_severity,
                       const std::shared_ptr<LogContextBase>& message_context) {
  severity = message_severity;
  time = std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  // The handle is an unsigned long; records keep its low half as a signed 32-bit number.
  thread = static_cast<int32_t>(static_cast<uint32_t>(pthread_self()));
  context = message_context;
}

}  // namespace Kestrova::LoggingLib
