#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/trace.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_message.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib {

namespace detail {

// Hands a message to the running log writer; drops it when there is no writer or the writer
// is not running. Any thread; never blocks.
void EnqueueMessage(LogMessage&& message);

// The log writer's configuration as the logging objects see it: `mask` is what the outputs
// accept for an empty context. Published at the end of the writer's LoadConfiguration and
// withdrawn when the writer is destroyed; main thread only.
void PublishLogConfiguration(uint8_t mask) noexcept;
void WithdrawLogConfiguration() noexcept;

}  // namespace detail

// The base of every class that writes to the log. It answers, before anything is built,
// whether a message of a severity from this object can reach any output, and turns a log call
// into a message for the log writer's queue. Nothing is formatted on the calling thread.
//
// The mask is computed lazily: an object built before the log writer is configured (a static,
// a module) learns its mask at its first `IsEnabled` after configuration; until then every
// severity is disabled. The mask is not recomputed afterwards, except by `AddContext`.
//
// Threads: `IsEnabled` and `Log` from any thread, without a lock (racing first calls compute
// and store the same value). `AddContext` only while the owner is being built, before it is
// shared.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): a move is the copy (two bytes)
class LoggingClass {
 public:
  // Disabled until the writer is configured; with a configured writer, enabled for the
  // severities that any output accepts for an empty context.
  LoggingClass() noexcept;

  // Copies the mask and shares the context.
  LoggingClass(const LoggingClass& other) noexcept;
  LoggingClass& operator=(const LoggingClass& other) noexcept;

  // Whether a message of `severity` from this object can reach an output. False for 0 and
  // before the writer is configured. May fix the mask on its first call after configuration.
  bool IsEnabled(uint8_t severity) const noexcept {
    if (!valid_.load(std::memory_order_acquire)) [[unlikely]] {
      if (!UpdateLevelsIfConfigured()) {
        return false;
      }
    }
    return (levels_.load(std::memory_order_relaxed) & severity) != 0;
  }

  // Adds `context` after the contexts the object has (see LogContextBase::Combine); an empty
  // pointer changes nothing. With a configured writer the mask is recomputed for the new
  // context. Not safe against concurrent log calls on this object.
  void AddContext(const std::shared_ptr<LogContextBase>& context);

  // Queues a message with this object's context and copies of `args` (none when there are
  // none), kept inside the message when they fit (see LogArguments). Tests no mask: use
  // KESTROVA_LOG, which does and which evaluates no argument when the severity is disabled. Any
  // thread; the message is dropped when the writer is not running.
  template <class... Args>
  void Log(uint8_t severity, Trace::Text&& format, Args&&... args) const {
    detail::EnqueueMessage(LogMessage(severity, std::move(format), context_,
                                      LogArguments(std::forward<Args>(args)...)));
  }

  // Recomputes the mask from the writer's combined filter for this object's context (the
  // global mask when there is no writer) and marks it valid.
  void UpdateLevels() const noexcept;

  // Empty, one context or a set.
  const std::shared_ptr<LogContextBase>& GetContext() const noexcept { return context_; }

 private:
  // The slow half of IsEnabled: false when the writer is not configured, else UpdateLevels.
  bool UpdateLevelsIfConfigured() const noexcept;

  // Several threads may settle the mask at once; levels_ is stored before valid_ (release),
  // so a reader that sees valid_ also sees the levels that go with it.
  mutable std::atomic<bool> valid_;
  mutable std::atomic<uint8_t> levels_;
  std::shared_ptr<LogContextBase> context_;
};

// A free-standing logger for code that is not a class: make it with std::make_shared and give
// it a context with AddContext.
class Log : public LoggingClass {};

// Whether the log writer has loaded its configuration (and is not yet destroyed). Any thread.
bool IsLogConfigured() noexcept;

}  // namespace Kestrova::LoggingLib

// The log call: `logger` is a LoggingClass (or derived) lvalue, `format` a literal with
// placeholders "%1%", "%x1%" ... When the severity is disabled for the logger nothing else is
// evaluated: neither the format holder nor any argument.
//   KESTROVA_LOG(*this, ::Kestrova::LoggingLib::kMajor, "Open failed: %1%", error);
#define KESTROVA_LOG(logger, severity, format, ...)                                             \
  do {                                                                                          \
    const ::Kestrova::LoggingLib::LoggingClass& kestrova_logger = (logger);                     \
    const uint8_t kestrova_severity = (severity);                                               \
    if (kestrova_logger.IsEnabled(kestrova_severity)) {                                         \
      kestrova_logger.Log(kestrova_severity, KESTROVA_TEXT(format) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                           \
  } while (false)
