#include "logging_lib/log_message.h"

#include <pthread.h>

#include <chrono>

namespace Kestrova::LoggingLib {

void LogEntry::Write(LogRecordBase& record) const {
  record.AddText(format);
  record.AddParams(params);
}

LogMessage::LogMessage(uint8_t message_severity, Trace::Text format_text,
                       const std::shared_ptr<LogContextBase>& message_context,
                       Trace::ParamsFeeder feeder)
    : LogEntry(std::move(format_text), std::move(feeder)) {
  severity = message_severity;
  time = std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  // The handle is an unsigned long; records keep its low half as a signed 32-bit number.
  thread = static_cast<int32_t>(static_cast<uint32_t>(pthread_self()));
  context = message_context;
}

}  // namespace Kestrova::LoggingLib
