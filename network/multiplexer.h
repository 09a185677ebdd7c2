#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/exception.h"
#include "common/module.h"
#include "network/multiplexer_unit.h"
#include "network/operation.h"

namespace Kestrova::Network {

// The module through which every asynchronous socket step of the process runs: it owns the
// units (threads that wait on descriptors and attempt ready operations), routes every
// descriptor to one of them, and starts and stops them with the application.
//
// Configuration, optional element "NetworkOptions" of the program's section: "ThreadCount"
// (units, 1 to 4096), "InterruptTimeout" (a duration of at least 10 microseconds: how long a
// unit waits at most, and so roughly how long Stop takes; an epoll unit waits at most about
// 24.8 days, the longest wait epoll takes) and the flag "UseSelect".
// Without the element: one epoll unit waiting 100 ms. A reload changes nothing.
//
// Add and Cancel may be called from any thread; they take no lock of the module (the units do
// not change after configuration). Every completion runs on a pool worker, exactly once.
class Multiplexer : public Module<Multiplexer> {
 public:
  Multiplexer() = default;
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;
  ~Multiplexer() override;

  // Reads "NetworkOptions" and creates the units (their threads start in Start). Throws
  // 0x98001B for a missing key, 0x9801FF for a value out of range ("ThreadCount" is read and
  // checked first), 0x980002 when an epoll set cannot be made.
  void LoadConfiguration(const Xml::Section& section) override;

  // Starts every unit in order. When one cannot start, every unit is stopped (the operations
  // of all of them complete with "Canceled.") before the error propagates.
  void Start();

  // Tells every unit to stop, then stops each in order: each completes its operations with
  // "Canceled." and joins its thread, about one interrupt timeout in all. Never throws.
  void Stop() noexcept;

  // Runs `operation` on `descriptor`: unless it is a watch, it is attempted once here, in the
  // caller's thread, and completes from here when it needs no waiting; otherwise it goes to
  // the descriptor's unit. Before configuration or after Stop it completes with ErrorT
  // 0x980009 "Canceled.". Every outcome reaches the operation's completion, posted.
  void Add(int descriptor, std::shared_ptr<AbstractOperation> operation);

  // Finishes the descriptor's operations with `error` (non-zero code); see
  // MultiplexerUnit::Cancel. Does nothing before configuration.
  void Cancel(int descriptor, const Error& error);

  // For the owner of `descriptor`, just before it closes it, with none of its operations
  // registered: its unit forgets it (MultiplexerUnit::Forget). Does nothing before
  // configuration.
  void Forget(int descriptor) noexcept;

  std::size_t GetUnitCount() const noexcept { return units_.size(); }

  // The index of the unit that owns `descriptor`: descriptor modulo the unit count.
  std::size_t GetUnitIndex(int descriptor) const noexcept;

  MultiplexerUnit& GetUnitForTest(std::size_t index) { return *units_.at(index); }

 private:
  void CreateUnits(std::size_t count, bool use_select);

  std::vector<std::unique_ptr<MultiplexerUnit>> units_;
  // Set by Stop (and by a failed Start), cleared by Start.
  std::atomic<bool> stopped_{false};
};

}  // namespace Kestrova::Network
