/*
 * Turns a configuration element into a tree of filters, runs tickets through that tree and prints
 * the totals it has gathered. CreateFilter recurses through CreateCollection and Select::LoadPart
 * until it reaches elements that hold no further filters. Process then hands a ticket down by
 * rvalue reference, so whether a filter emptied the caller's pointer is a second result beside the
 * returned one, and Select depends on it for routing. The tables that Process fills are printed
 * and reset by Write, through the small output helpers at the top. Match follows the routing with
 * a name alone and touches no table.
 */
#include "statistics/filters.h"

#include <array>
#include <charconv>
#include <ostream>
#include <system_error>
#include <utility>

#include "common/trace.h"
#include "common/xmlloader.h"
#include "logging_lib/log_context.h"
#include "logging_lib/severity.h"
#include "statistics/detail/wrapping.h"

namespace Kestrova::StatisticLib::Filters {
namespace {

using Xml::Section;

// Numbers are printed with to_chars rather than through the stream so that a locale or
// format flags left on the stream can never add grouping, a plus sign or another base: the
// dump file is read by other programs.
template <class Integer>
void WriteNumber(std::ostream& stream, Integer value) {
  // The longest value written here is the lowest int64_t, -9223372036854775808, at 20 characters,
  // so 24 leave room and the assertion below holds for both integer types in use.
  std::array<char, 24> digits{};
  const std::to_chars_result result = std::to_chars(digits.begin(), digits.end(), value);
  KESTROVA_ASSERT(result.ec == std::errc());
  // to_chars adds no terminating zero, so the length has to come from the end pointer it returns.
  stream.write(digits.data(), result.ptr - digits.data());
}

// Each line is flushed on its own, as the dump reader may follow the file while it grows.
void WriteLine(std::ostream& stream, const std::string& name, int64_t value) {
  stream << name << '=';
  WriteNumber(stream, value);
  stream << '\n' << std::flush;
}

// Sum and count go out undivided, for example "name=3/2", so no fraction is lost to integer
// division.
void WriteLine(std::ostream& stream, const std::string& name, int64_t sum, uint32_t count) {
  stream << name << '=';
  WriteNumber(stream, sum);
  stream << '/';
  WriteNumber(stream, count);
  stream << '\n' << std::flush;
}

// The branch is assigned even when CreateFilter returns an empty pointer, so a later element of
// the same name holding an unknown filter clears a branch set earlier.
void LoadSelectBranch(const Section& child, const char* branch_name,
                      std::shared_ptr<Filter>& branch) {
  if (child.GetName() != branch_name) {
    return;
  }
  if (const std::shared_ptr<Section> element = child.GetOnlyChild()) {
    branch = CreateFilter(*element);
  }
}

template <class CollectionType>
std::shared_ptr<Filter> CreateCollection(const Section& element) {
  auto collection = std::make_shared<CollectionType>();
  element.ForEachChild(
      [&collection](const Section& child) { collection->Add(CreateFilter(child)); });
  return collection;
}

}  // namespace

// The counting filters and Log inherit this, so a name that reaches one of them is accepted.
bool Filter::Match(std::string& /*name*/) const {
  return true;
}

void Filter::Write(std::ostream& /*stream*/) {}

// Dropping empty pointers here is what lets the loops over the children call each one without a
// check.
void Collection::Add(std::shared_ptr<Filter> child) {
  if (child) {
    children_.push_back(std::move(child));
  }
}

void Collection::Write(std::ostream& stream) {
  for (const std::shared_ptr<Filter>& child : children_) {
    child->Write(stream);
  }
}

std::unique_ptr<Ticket> Chain::Process(std::unique_ptr<Ticket>&& ticket) {
  // Taken over at once: a ticket that a child rejects must die here rather than go back to
  // our caller, so a Chain used as the If of a Select sends nothing to Else.
  std::unique_ptr<Ticket> current = std::move(ticket);
  for (const std::shared_ptr<Filter>& child : GetChildren()) {
    // Tested before each child, which also covers a ticket that was already empty on entry.
    if (!current) {
      break;
    }
    // `input` lives for one round only. What a child leaves in it, such as a rejected ticket or
    // the original behind a renamed one, is deleted before the next child runs.
    std::unique_ptr<Ticket> input = std::move(current);
    current = child->Process(std::move(input));
  }
  return current;
}

// The name may come back rewritten even when the result is false: with Rename "x" followed by
// Equal "y", the caller's string is "x" after the refusal.
bool Chain::Match(std::string& name) const {
  for (const std::shared_ptr<Filter>& child : GetChildren()) {
    if (!child->Match(name)) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<Ticket> Split::Process(std::unique_ptr<Ticket>&& ticket) {
  if (!ticket) {
    return nullptr;
  }
  for (const std::shared_ptr<Filter>& child : GetChildren()) {
    // A child may take its ticket and delete it, so each gets a clone and the original survives to
    // be returned.
    std::unique_ptr<Ticket> copy = ticket->Clone();
    const std::unique_ptr<Ticket> result = child->Process(std::move(copy));
  }
  // Moving out of the reference empties the caller's pointer, so a Split used as the If of a
  // Select counts as having taken the ticket.
  return std::move(ticket);
}

bool Split::Match(std::string& name) const {
  std::string copy = name;
  for (const std::shared_ptr<Filter>& child : GetChildren()) {
    if (child->Match(copy)) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<Ticket> Select::Process(std::unique_ptr<Ticket>&& ticket) {
  if (!ticket) {
    return nullptr;
  }
  // With Equal "A" as If, a ticket named "B" comes back empty-handed but still sits in `ticket`,
  // so it goes on to Else. With Rename as If, the new ticket goes to Then, while the original
  // stays in the caller's pointer and skips Else.
  if (if_) {
    std::unique_ptr<Ticket> taken = if_->Process(std::move(ticket));
    if (taken) {
      // Whatever Then leaves of `taken` dies with it here.
      return then_ ? then_->Process(std::move(taken)) : nullptr;
    }
    // Process takes an rvalue reference and may leave the ticket where it was; reading the
    // argument afterwards is how the caller learns which.
    // cppcheck-suppress accessMoved
    if (!ticket) {
      // If took the ticket and dropped it: it must not reach Else.
      return nullptr;
    }
  }
  // Without an Else the ticket is not moved, so it stays in the caller's pointer and an enclosing
  // Select can still send it to its own Else.
  return else_ ? else_->Process(std::move(ticket)) : nullptr;
}

// When If accepts, Then is asked about the name as If rewrote it, just as Process gives Then the
// ticket that If returned.
bool Select::Match(std::string& name) const {
  const bool taken = if_ && if_->Match(name);
  const std::shared_ptr<Filter>& branch = taken ? then_ : else_;
  return branch && branch->Match(name);
}

void Select::Write(std::ostream& stream) {
  if (then_) {
    then_->Write(stream);
  }
  if (else_) {
    else_->Write(stream);
  }
}

void Select::LoadPart(const Section& child) {
  LoadSelectBranch(child, "If", if_);
  LoadSelectBranch(child, "Then", then_);
  LoadSelectBranch(child, "Else", else_);
}

std::unique_ptr<Ticket> Last::Process(std::unique_ptr<Ticket>&& ticket) {
  if (!ticket) {
    return nullptr;
  }
  ticket->Apply(table_[ticket->GetName()]);
  return std::move(ticket);
}

// The zero test comes before the reset, so a counter cleared now survives until the next dump.
// With reset, a counter of 5 prints "name=5" and becomes 0; after a period without tickets it
// prints "name=0" and is erased. Since erase returns the following entry, that path must skip the
// increment.
void Last::Write(std::ostream& stream) {
  for (auto entry = table_.begin(); entry != table_.end();) {
    WriteLine(stream, entry->first, entry->second);
    if (entry->second == 0) {
      entry = table_.erase(entry);
      continue;
    }
    if (reset_) {
      entry->second = 0;
    }
    ++entry;
  }
}

std::unique_ptr<Ticket> Delta::Process(std::unique_ptr<Ticket>&& ticket) {
  if (!ticket) {
    return nullptr;
  }
  ticket->Apply(table_[ticket->GetName()].current);
  return std::move(ticket);
}

// With previous 4 and current 10 this prints 6, then 10 becomes the new baseline. A fall from 10
// to 0 prints -10 before the entry goes. Erasing loses nothing, because both fields are 0 by then
// and a new entry starts the same way.
void Delta::Write(std::ostream& stream) {
  for (auto entry = table_.begin(); entry != table_.end();) {
    Entry& values = entry->second;
    WriteLine(stream, entry->first, detail::WrappingSubtract(values.current, values.previous));
    values.previous = values.current;
    if (values.current == 0) {
      entry = table_.erase(entry);
      continue;
    }
    ++entry;
  }
}

std::unique_ptr<Ticket> Average::Process(std::unique_ptr<Ticket>&& ticket) {
  if (!ticket) {
    return nullptr;
  }
  Entry& values = table_[ticket->GetName()];
  // Must run before the sum is updated, as the sum takes the counter's new value. Two tickets of
  // +1 on a new name add 1 and then 2, which prints as "name=3/2".
  ticket->Apply(values.current);
  ++values.count;
  values.sum = detail::WrappingAdd(values.sum, values.current);
  return std::move(ticket);
}

void Average::Write(std::ostream& stream) {
  for (auto entry = table_.begin(); entry != table_.end();) {
    Entry& values = entry->second;
    WriteLine(stream, entry->first, values.sum, values.count);
    // Tested before the fields are cleared, so an entry that had tickets in this period stays for
    // at least one more dump.
    if (values.count == 0) {
      entry = table_.erase(entry);
      continue;
    }
    values.sum = 0;
    values.count = 0;
    ++entry;
  }
}

// A rejected ticket is not moved, which is how Select learns that it may go to Else. The empty
// test comes first, so the name is read only from a real ticket.
std::unique_ptr<Ticket> Checker::Process(std::unique_ptr<Ticket>&& ticket) {
  if (!ticket || !Check(ticket->GetName())) {
    return nullptr;
  }
  return std::move(ticket);
}

bool Checker::Match(std::string& name) const {
  return Check(name);
}

bool Equal::Check(const std::string& name) const {
  return name == GetText();
}

bool NotEqual::Check(const std::string& name) const {
  return name != GetText();
}

bool Contains::Check(const std::string& name) const {
  // find returns 0 for an empty text, which differs from npos, so an empty text matches.
  return name.find(GetText()) != std::string::npos;
}

bool NotContains::Check(const std::string& name) const {
  return name.find(GetText()) == std::string::npos;
}

std::unique_ptr<Ticket> Rename::Process(std::unique_ptr<Ticket>&& ticket) {
  if (!ticket) {
    return nullptr;
  }
  // The incoming ticket is only cloned, not moved, so its owner still has to dispose of it.
  return ticket->CloneWithName(GetText());
}

bool Rename::Match(std::string& name) const {
  name = GetText();
  return true;
}

// The body reads GetText() because the parameter has already been moved from. The configured text
// is passed as an argument beside the fixed "%1%" pattern, not used as the pattern itself.
Log::Log(std::string text) : Text(std::move(text)) {
  if (!GetText().empty()) {
    AddContext(std::make_shared<LoggingLib::LogContext>(KESTROVA_TEXT("%1%"),
                                                        Trace::MakeFeeder(GetText())));
  }
}

std::unique_ptr<Ticket> Log::Process(std::unique_ptr<Ticket>&& ticket) {
  if (!ticket) {
    return nullptr;
  }
  // The macro builds the message only when Debug is enabled for this filter's context.
  KESTROVA_LOG(*this, LoggingLib::kDebug, "%1%:%2%%3%", ticket->GetName(),
               std::string(1, static_cast<char>(ticket->GetType())), ticket->GetValue());
  return std::move(ticket);
}

// Names are compared exactly, including case. The recursion goes as deep as the filter elements
// are nested.
std::shared_ptr<Filter> CreateFilter(const Section& element) {
  const std::string& name = element.GetName();
  if (name == "Chain") {
    return CreateCollection<Chain>(element);
  }
  if (name == "Split") {
    return CreateCollection<Split>(element);
  }
  if (name == "Select") {
    auto select = std::make_shared<Select>();
    element.ForEachChild([&select](const Section& child) { select->LoadPart(child); });
    return select;
  }
  if (name == "Last") {
    return std::make_shared<Last>(Xml::HasFlag(element, "Reset"));
  }
  if (name == "Delta") {
    return std::make_shared<Delta>();
  }
  if (name == "Average") {
    return std::make_shared<Average>();
  }
  if (name == "Equal") {
    return std::make_shared<Equal>(element.GetText());
  }
  if (name == "Contains") {
    return std::make_shared<Contains>(element.GetText());
  }
  if (name == "NotEqual") {
    return std::make_shared<NotEqual>(element.GetText());
  }
  if (name == "NotContains") {
    return std::make_shared<NotContains>(element.GetText());
  }
  if (name == "Rename") {
    return std::make_shared<Rename>(element.GetText());
  }
  if (name == "Log") {
    return std::make_shared<Log>(element.GetText());
  }
  return nullptr;
}

}  // namespace Kestrova::StatisticLib::Filters
