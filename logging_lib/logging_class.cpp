#include "logging_lib/logging_class.h"

#include "common/module.h"
#include "logging_lib/log_writer.h"

namespace Kestrova::LoggingLib {

namespace {

// Written by the main thread while the writer is configured or destroyed, read by any thread.
// The mask is stored before the flag (release), so whoever sees the flag sees the mask.
std::atomic<bool> configured{false};
std::atomic<uint8_t> global_mask{0};

}  // namespace

namespace detail {

void PublishLogConfiguration(uint8_t mask) noexcept {
  global_mask.store(mask, std::memory_order_relaxed);
  configured.store(true, std::memory_order_release);
}

void WithdrawLogConfiguration() noexcept {
  configured.store(false, std::memory_order_release);
  global_mask.store(0, std::memory_order_relaxed);
}

}  // namespace detail

bool IsLogConfigured() noexcept {
  return configured.load(std::memory_order_acquire);
}

LoggingClass::LoggingClass() noexcept : valid_(false), levels_(0) {
  if (IsLogConfigured()) {
    // Right for the empty context this object starts with; AddContext recomputes.
    levels_.store(global_mask.load(std::memory_order_relaxed), std::memory_order_relaxed);
    valid_.store(true, std::memory_order_release);
  }
}

LoggingClass::LoggingClass(const LoggingClass& other) noexcept
    : valid_(other.valid_.load(std::memory_order_acquire)),
      levels_(other.levels_.load(std::memory_order_relaxed)),
      context_(other.context_) {}

LoggingClass& LoggingClass::operator=(const LoggingClass& other) noexcept {
  if (this != &other) {
    context_ = other.context_;
    const bool valid = other.valid_.load(std::memory_order_acquire);
    levels_.store(other.levels_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    valid_.store(valid, std::memory_order_release);
  }
  return *this;
}

void LoggingClass::AddContext(const std::shared_ptr<LogContextBase>& context) {
  if (!context) {
    return;
  }
  context_ = context_ ? context_->Combine(context) : context;
  if (IsLogConfigured()) {
    UpdateLevels();
  }
}

void LoggingClass::UpdateLevels() const noexcept {
  const LogWriter* writer = Module<LogWriter>::instance.load(std::memory_order_acquire);
  const uint8_t levels =
      writer != nullptr ? writer->LevelsFor(context_) : global_mask.load(std::memory_order_relaxed);
  levels_.store(levels, std::memory_order_relaxed);
  valid_.store(true, std::memory_order_release);
}

bool LoggingClass::UpdateLevelsIfConfigured() const noexcept {
  if (!IsLogConfigured()) {
    return false;
  }
  UpdateLevels();
  return true;
}

}  // namespace Kestrova::LoggingLib
