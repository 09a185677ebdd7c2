#include "network/multiplexer.h"

#include <chrono>
#include <exception>

#include "common/xmlloader.h"
#include "network/multiplexer_unit_epoll.h"
#include "network/multiplexer_unit_select.h"

namespace Kestrova::Network {
namespace {

const Error kSuccess;

// As the thread pool's own bound: more threads than this are a typing error, not a plan.
constexpr std::size_t kMaxUnits = 4096;
constexpr std::chrono::nanoseconds kMinInterruptTimeout = std::chrono::microseconds(10);

}  // namespace

Multiplexer::~Multiplexer() = default;

void Multiplexer::LoadConfiguration(const Xml::Section& section) {
  std::size_t count = 1;
  bool use_select = false;
  if (const std::shared_ptr<Xml::Section> options = section.FindChild("NetworkOptions")) {
    Xml::LoadRequired(*options, Xml::TagLoader<std::size_t>{
                                    "ThreadCount", {count, [](const std::size_t& value) {
                                                      return value >= 1 && value <= kMaxUnits;
                                                    }}});
    // Read into a local: a refused value must not reach the units of this process.
    std::chrono::nanoseconds timeout{};
    Xml::LoadRequired(
        *options, Xml::TagLoader<std::chrono::nanoseconds>{
                      "InterruptTimeout",
                      {timeout, Xml::MinChecker<std::chrono::nanoseconds>(kMinInterruptTimeout)}});
    SetInterruptTimeout(timeout.count());
    use_select = Xml::HasFlag(*options, "UseSelect");
  }
  CreateUnits(count, use_select);
}

void Multiplexer::CreateUnits(std::size_t count, bool use_select) {
  std::vector<std::unique_ptr<MultiplexerUnit>> units;
  units.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    units.push_back(use_select ? MultiplexerUnitSelect::Create() : MultiplexerUnitEpoll::Create());
  }
  units_ = std::move(units);
}

void Multiplexer::Start() {
  stopped_.store(false);
  std::size_t started = 0;
  try {
    for (; started < units_.size(); ++started) {
      units_[started]->Start();
    }
  } catch (...) {
    // The application stops only modules whose start succeeded, and a unit destroyed with
    // its thread running ends the process: the started ones are stopped here. The others are
    // stopped too, so that what was registered with them before the start is canceled
    // instead of left waiting for ever.
    for (const std::unique_ptr<MultiplexerUnit>& unit : units_) {
      unit->Stop();
    }
    stopped_.store(true);
    throw;
  }
}

void Multiplexer::Stop() noexcept {
  stopped_.store(true);
  // Every unit ends its wait in parallel: joined one after another, each would first wait out
  // its own interrupt timeout.
  for (const std::unique_ptr<MultiplexerUnit>& unit : units_) {
    unit->RequestStop();
  }
  for (const std::unique_ptr<MultiplexerUnit>& unit : units_) {
    try {
      unit->Stop();
    } catch (const Error& error) {
      error.ReportUnhandled();
    }
  }
}

std::size_t Multiplexer::GetUnitIndex(int descriptor) const noexcept {
  return static_cast<std::size_t>(static_cast<uint64_t>(static_cast<int64_t>(descriptor)) %
                                  units_.size());
}

void Multiplexer::Add(int descriptor, std::shared_ptr<AbstractOperation> operation) {
  // No unit would ever attempt or complete it: it ends here, before its first attempt.
  if (units_.empty() || stopped_.load()) {
    operation->CompleteOperation(KESTROVA_ERROR(0x980009, "Canceled."));
    return;
  }
  if (operation->GetWantedFlag() != WantedFlag::Exception) {
    // Most steps need no waiting: done here, they cost the unit thread nothing.
    try {
      if (operation->Execute()) {
        operation->CompleteOperation(kSuccess);
        return;
      }
    } catch (const Error& error) {
      operation->CompleteOperation(error);
      return;
    } catch (const std::exception& exception) {
      // The caller's own code expects the outcome in the completion, never here.
      operation->CompleteOperation(MakeAttemptFailure(exception));
      return;
    }
  }
  units_[GetUnitIndex(descriptor)]->Add(descriptor, std::move(operation));
}

void Multiplexer::Cancel(int descriptor, const Error& error) {
  if (units_.empty()) {
    return;
  }
  units_[GetUnitIndex(descriptor)]->Cancel(descriptor, error);
}

void Multiplexer::Forget(int descriptor) noexcept {
  // Also while and after the units stop: a stopping unit deletes what it keeps from the set,
  // and that must not meet the close. The module outlives the pool's workers (it is destroyed
  // after the pool has stopped), so a socket dropped by a late completion still finds it.
  if (units_.empty()) {
    return;
  }
  units_[GetUnitIndex(descriptor)]->Forget(descriptor);
}

}  // namespace Kestrova::Network
