#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace Kestrova::StatisticLib {

// A named counter that components count into: each event becomes a ticket ('=', '+' or '-'
// with a signed 64-bit value, under the flow's name) posted to the statistics module.
//
// Whether the flow posts at all is decided once, by asking the module's filter tree whether it
// takes the name. The decision waits until a statistics configuration is loaded: a flow made
// earlier stays unresolved and resolves at its first event after the load. Once resolved, a
// flow never asks again. An unresolved or unwanted flow costs one flag test per event and
// allocates nothing.
//
// Always held by std::shared_ptr (see MakeFlow) and shared by everybody who counts under the
// name. Set, Add and Subtract run on any thread without a lock; the caller never learns
// whether its ticket was taken (a ticket the module declines, before its start or after its
// stop, is deleted at once).
class Flow {
 public:
  // Takes over `name` and tries to resolve at once.
  explicit Flow(std::string&& name);
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  ~Flow() = default;

  const std::string& GetName() const noexcept { return name_; }

  // Decides whether the flow posts, if a statistics configuration is loaded and the module
  // exists; otherwise the flow stays unresolved. Several threads may resolve one flow at once:
  // each reaches the same answer, since the configuration does not change while it is loaded.
  void Resolve();

  // Posts '=' value, '+' value or '-' value when the flow is resolved and enabled.
  void Set(int64_t value);
  void Add(int64_t value);
  void Subtract(int64_t value);

  bool IsResolvedForTest() const noexcept { return resolved_.load(std::memory_order_acquire); }

 private:
  template <class MakeKind>
  void PostTicket(int64_t value, MakeKind make);

  std::string name_;
  // The enabled decision is stored before resolved is published (release), so a thread that
  // finds the flow resolved (acquire) also finds its decision.
  std::atomic<bool> resolved_{false};
  std::atomic<bool> enabled_{false};
};

// A new flow named `name`, shared by whoever counts under it.
std::shared_ptr<Flow> MakeFlow(const char* name);

// Counts a live object: adds `amount` to its flow when built and subtracts it when destroyed,
// so it posts exactly twice in its life. An empty flow pointer posts nothing. Used as a base
// class or a member; not copyable, since a copy would subtract without having added.
class Counted {
 public:
  Counted(const std::shared_ptr<Flow>& flow, int64_t amount);
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted();

 private:
  std::shared_ptr<Flow> flow_;
  int64_t amount_;
};

// T counted in a flow: built from T's own constructor arguments after the flow and the amount,
// used wherever a T is expected. It keeps T's virtual operations; on destruction the
// subtraction is posted first, then T is destroyed.
template <class T>
class CountedT : public T, public Counted {
 public:
  template <class... Args>
  CountedT(const std::shared_ptr<Flow>& flow, int64_t amount, Args&&... args)
      : T(std::forward<Args>(args)...), Counted(flow, amount) {}
};

}  // namespace Kestrova::StatisticLib
