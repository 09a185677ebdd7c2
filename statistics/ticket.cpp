#include "statistics/ticket.h"

#include <utility>

#include "statistics/detail/wrapping.h"

namespace Kestrova::StatisticLib {
namespace {

// The concrete ticket of one operation. Kept out of the header so that every ticket is made
// through MakeTicket or a clone and always lands in a unique_ptr.
template <Type Kind>
class TicketT final : public Ticket {
 public:
  TicketT(std::string name, int64_t value) : Ticket(std::move(name), value) {}

  void Apply(int64_t& target) const noexcept override {
    if constexpr (Kind == Type::Set) {
      target = GetValue();
    } else if constexpr (Kind == Type::Add) {
      target = detail::WrappingAdd(target, GetValue());
    } else {
      static_assert(Kind == Type::Subtract);
      target = detail::WrappingSubtract(target, GetValue());
    }
  }

  std::unique_ptr<Ticket> Clone() const override {
    return std::make_unique<TicketT>(GetName(), GetValue());
  }

  std::unique_ptr<Ticket> CloneWithName(const std::string& name) const override {
    return std::make_unique<TicketT>(name, GetValue());
  }

  Type GetType() const noexcept override { return Kind; }
};

}  // namespace

template <Type Kind>
std::unique_ptr<Ticket> MakeTicket(std::string name, int64_t value) {
  return std::make_unique<TicketT<Kind>>(std::move(name), value);
}

template std::unique_ptr<Ticket> MakeTicket<Type::Set>(std::string name, int64_t value);
template std::unique_ptr<Ticket> MakeTicket<Type::Add>(std::string name, int64_t value);
template std::unique_ptr<Ticket> MakeTicket<Type::Subtract>(std::string name, int64_t value);

}  // namespace Kestrova::StatisticLib
