#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace Kestrova::StatisticLib {

// The operation of a ticket; each value is the code of its operator character.
enum class Type : char {
  Set = '=',
  Add = '+',
  Subtract = '-',
};

// One counting event on its way from a flow to the filter tree: a flow name, a signed 64-bit
// value and an operation on a counter.
//
// Tickets live on the heap and are always held by exactly one std::unique_ptr<Ticket>; its
// holder owns the ticket (the poster, the statistics queue, a filter, the statistics thread).
// A ticket never changes after it was made, so a const ticket may be read from any thread,
// but it is handed between threads, never shared.
class Ticket {
 public:
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  virtual ~Ticket() = default;

  // The flow name the ticket counts under.
  const std::string& GetName() const noexcept { return name_; }

  int64_t GetValue() const noexcept { return value_; }

  // '=' stores the value in `target`, '+' adds it, '-' subtracts it. Sums wrap around in
  // two's complement (the largest value plus 1 is the smallest); nothing saturates or throws.
  virtual void Apply(int64_t& target) const noexcept = 0;

  // A new ticket of the same kind, name and value.
  virtual std::unique_ptr<Ticket> Clone() const = 0;

  // A new ticket of the same kind and value under `name`; this ticket is unchanged.
  virtual std::unique_ptr<Ticket> CloneWithName(const std::string& name) const = 0;

  virtual Type GetType() const noexcept = 0;

 protected:
  Ticket(std::string name, int64_t value) : name_(std::move(name)), value_(value) {}

 private:
  std::string name_;
  int64_t value_;
};

// Makes a ticket of the kind `Kind` (one function per kind: Type::Set, Type::Add,
// Type::Subtract) under a copy of `name`. Throws only what allocation throws.
template <Type Kind>
std::unique_ptr<Ticket> MakeTicket(std::string name, int64_t value);

extern template std::unique_ptr<Ticket> MakeTicket<Type::Set>(std::string name, int64_t value);
extern template std::unique_ptr<Ticket> MakeTicket<Type::Add>(std::string name, int64_t value);
extern template std::unique_ptr<Ticket> MakeTicket<Type::Subtract>(std::string name, int64_t value);

}  // namespace Kestrova::StatisticLib
