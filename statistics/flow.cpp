#include "statistics/flow.h"

#include "statistics/statistic.h"
#include "statistics/ticket.h"

namespace Kestrova::StatisticLib {

Flow::Flow(std::string&& name) : name_(std::move(name)) {
  Resolve();
}

void Flow::Resolve() {
  if (!Statistic::IsConfigured()) {
    return;
  }
  // The module may already be gone at exit; the flow then stays unresolved.
  Statistic* statistic = Module<Statistic>::instance.load(std::memory_order_acquire);
  if (statistic == nullptr) {
    return;
  }
  // The tree may rewrite the name it is asked about; the flow's own name must stay.
  std::string name = name_;
  enabled_.store(statistic->IsFlowEnabled(name), std::memory_order_release);
  resolved_.store(true, std::memory_order_release);
}

template <class MakeKind>
void Flow::PostTicket(int64_t value, MakeKind make) {
  if (!resolved_.load(std::memory_order_acquire)) {
    Resolve();
    if (!resolved_.load(std::memory_order_acquire)) {
      return;
    }
  }
  if (!enabled_.load(std::memory_order_acquire)) {
    return;
  }
  std::unique_ptr<Ticket> ticket = make(name_, value);
  if (Statistic* statistic = Module<Statistic>::instance.load(std::memory_order_acquire)) {
    statistic->Post(ticket);
  }
  // A ticket the module declined is still here and goes with `ticket`.
}

void Flow::Set(int64_t value) {
  PostTicket(value, &MakeTicket<Type::Set>);
}

void Flow::Add(int64_t value) {
  PostTicket(value, &MakeTicket<Type::Add>);
}

void Flow::Subtract(int64_t value) {
  PostTicket(value, &MakeTicket<Type::Subtract>);
}

std::shared_ptr<Flow> MakeFlow(const char* name) {
  return std::make_shared<Flow>(name);
}

// Takes the flow by reference like every counted class's constructor passes it on.
// NOLINTNEXTLINE(modernize-pass-by-value)
Counted::Counted(const std::shared_ptr<Flow>& flow, int64_t amount) : flow_(flow), amount_(amount) {
  if (flow_) {
    flow_->Add(amount_);
  }
}

Counted::~Counted() {
  if (flow_) {
    try {
      flow_->Subtract(amount_);
    } catch (...) {
      // Out of memory for the ticket: a lost count is better than ending the process.
    }
  }
}

}  // namespace Kestrova::StatisticLib
