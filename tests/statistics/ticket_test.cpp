/*
 * Checks tickets through the base interface: applying one to a counter, reading its fields and
 * cloning it. Make turns a runtime Type into the matching MakeTicket instantiation, so each test
 * can loop over the kinds. No state is shared between tests; each builds its own tickets and
 * counters.
 */
#include "statistics/ticket.h"

#include <cstdint>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

namespace Kestrova::StatisticLib {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::unique_ptr<Ticket> Make(Type type, int64_t value) {
  switch (type) {
    case Type::Set:
      return MakeTicket<Type::Set>("flow", value);
    case Type::Add:
      return MakeTicket<Type::Add>("flow", value);
    case Type::Subtract:
      return MakeTicket<Type::Subtract>("flow", value);
  }
  // Reached only for a Type outside the three cases. The tests use the result without a null
  // check, so a new kind needs its own case here.
  return nullptr;
}

TEST(TicketTest, ApplySetsAddsAndSubtractsWithWrapAround) {
  struct Row {
    const char* name;
    Type type;
    int64_t counter;
    int64_t value;
    int64_t want;
  };

  // The limit rows expect two's complement wrap: 0 - kMin is 2^63, one past kMax, and comes back
  // as kMin, while -1 - kMin is 2^63 - 1 and fits as kMax.
  const Row rows[] = {
      {"set replaces any counter", Type::Set, -123, 7, 7},
      {"set of the smallest value", Type::Set, 5, kMin, kMin},
      {"add", Type::Add, 3, 4, 7},
      {"add a negative value", Type::Add, 3, -5, -2},
      {"subtract below zero", Type::Subtract, 3, 5, -2},
      {"add past the largest wraps to the smallest", Type::Add, 1, kMax, kMin},
      {"add past the smallest wraps to the largest", Type::Add, kMin, -1, kMax},
      {"subtract past the smallest wraps to the largest", Type::Subtract, kMin, 1, kMax},
      {"subtract the smallest from zero stays the smallest", Type::Subtract, 0, kMin, kMin},
      {"subtract the smallest from -1 gives the largest", Type::Subtract, -1, kMin, kMax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::unique_ptr<Ticket> ticket = Make(row.type, row.value);
    int64_t counter = row.counter;
    ticket->Apply(counter);
    EXPECT_EQ(counter, row.want);
  }
}

TEST(TicketTest, MadeTicketsCarryTheirKindNameAndValue) {
  const Type types[] = {Type::Set, Type::Add, Type::Subtract};
  const char operators[] = {'=', '+', '-'};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(operators[i]);
    const std::unique_ptr<Ticket> ticket = Make(types[i], -42);
    // The enumerator's own value is the operator character, so changing the enum's values fails
    // here.
    EXPECT_EQ(static_cast<char>(ticket->GetType()), operators[i]);
    EXPECT_EQ(ticket->GetName(), "flow");
    EXPECT_EQ(ticket->GetValue(), -42);
  }
}

TEST(TicketTest, ClonesKeepTheKindAndLeaveTheSourceUnchanged) {
  const Type types[] = {Type::Set, Type::Add, Type::Subtract};
  for (const Type type : types) {
    SCOPED_TRACE(static_cast<char>(type));
    const std::unique_ptr<Ticket> source = Make(type, 1);

    const std::unique_ptr<Ticket> clone = source->Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone.get(), source.get());
    EXPECT_EQ(clone->GetType(), type);
    EXPECT_EQ(clone->GetName(), "flow");
    EXPECT_EQ(clone->GetValue(), 1);

    const std::unique_ptr<Ticket> renamed = source->CloneWithName("B");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->GetType(), type);
    EXPECT_EQ(renamed->GetName(), "B");
    EXPECT_EQ(renamed->GetValue(), 1);

    // The clones act like the source on a counter.
    int64_t from_source = 10;
    int64_t from_renamed = 10;
    // From 10 with value 1, set gives 1, add 11 and subtract 9, so a clone of the wrong kind would
    // show.
    source->Apply(from_source);
    renamed->Apply(from_renamed);
    EXPECT_EQ(from_renamed, from_source);

    // Checked last, after both clones and Apply, so a change made by any of them is caught.
    EXPECT_EQ(source->GetName(), "flow");
    EXPECT_EQ(source->GetType(), type);
    EXPECT_EQ(source->GetValue(), 1);
  }
}

}  // namespace
}  // namespace Kestrova::StatisticLib
