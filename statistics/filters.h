#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging_lib/logging_class.h"
#include "statistics/ticket.h"

namespace Kestrova::Xml {
class Section;
}  // namespace Kestrova::Xml

// The statistics filter tree. Tickets enter at the root; routing filters pass them on, split
// them, pick a branch for them or test and rewrite their names; counting filters apply them to
// tables keyed by flow name; a logging filter writes each one to the log. At each dump `Write`
// prints the counting filters' tables as lines of a name, "=" and a number, each ended by a line
// feed, and resets them.
//
// Threads: the tree is built once on one thread and its configuration (children, branches,
// texts, Reset) never changes afterwards. `Process` and `Write` run on one thread only (the
// statistics thread), so the tables take no lock. `Match` only reads the configuration and may
// run on any thread at the same time as `Process` and `Write`.
//
// Ticket ownership through `Process`: the caller owns the ticket it passes in. What comes back
// is the caller's to pass on or delete; what a filter leaves in the argument stays the caller's
// too. A filter that passes nothing on returns an empty pointer; it may leave the ticket in the
// argument or take and delete it, and each filter below says which.
namespace Kestrova::StatisticLib::Filters {

class Filter {
 public:
  Filter() = default;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  virtual ~Filter() = default;

  // Returns the ticket to pass on (this ticket or a new one) or an empty pointer. An empty
  // argument always gives an empty result.
  virtual std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) = 0;

  // Whether tickets named `name` would be passed on; may rewrite `name` (a rename). The
  // default takes every name.
  virtual bool Match(std::string& name) const;

  // Writes and resets this filter's tables; the default writes nothing. The stream is flushed
  // after every line; its error state is not looked at.
  virtual void Write(std::ostream& stream);
};

// A filter with children in configuration order; writes the children's tables in that order.
class Collection : public Filter {
 public:
  // Appends `child`; an empty pointer (an element the factory does not build) is dropped.
  void Add(std::shared_ptr<Filter> child);

  void Write(std::ostream& stream) override;

 protected:
  Collection() = default;

  const std::vector<std::shared_ptr<Filter>>& GetChildren() const noexcept { return children_; }

 private:
  std::vector<std::shared_ptr<Filter>> children_;
};

// Feeds the ticket through the children in turn, each child's result being the next child's
// input; stops with an empty result at the first child that passes nothing on. A ticket that a
// child leaves behind is deleted here, never handed back. Without children the ticket is
// passed on. `Match` asks the children in order on the same string and is true when all take
// it (true without children); a renaming child changes the name for the later children and for
// the caller.
class Chain final : public Collection {
 public:
  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) override;
  bool Match(std::string& name) const override;
};

// Gives every child its own clone of the ticket, deletes whatever the child returns or leaves,
// then passes the incoming ticket on unchanged. `Match` is true when some child takes the name
// (false without children); the children are asked on one copy of the name, so the caller's
// string is never changed.
class Split final : public Collection {
 public:
  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) override;
  bool Match(std::string& name) const override;
};

// Routes a ticket by its If branch: what If passes on goes through Then; a ticket that If left
// in the argument goes through Else; a ticket that If took and dropped goes nowhere. A missing
// Then or Else passes nothing on (and takes no name). A missing If (no usable "If" element)
// counts as rejecting every ticket and every name, so everything goes to Else. `Write` writes
// Then and then Else; If's tables are never written.
class Select final : public Filter {
 public:
  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) override;
  bool Match(std::string& name) const override;
  void Write(std::ostream& stream) override;

  // Takes one child element of a "Select" element: an "If", "Then" or "Else" element with
  // exactly one child element sets that branch to the filter built from it (empty when the
  // factory does not build it); a branch element with no or several child elements and an
  // element of another name change nothing. Of several usable elements of one branch name the
  // last wins. Build-time only.
  void LoadPart(const Xml::Section& child);

 private:
  std::shared_ptr<Filter> if_;
  std::shared_ptr<Filter> then_;
  std::shared_ptr<Filter> else_;
};

// Keeps one counter per name: every ticket is applied to its name's counter (created at 0)
// and passed on. `Write` prints "name=counter" in ascending byte order of the names; then a
// counter of 0 is removed, and with `reset` every other counter becomes 0. So without reset a
// counter holds its value until it has been written once as 0; with reset a name that got no
// ticket in a period is written once as 0 and then forgotten.
class Last final : public Filter {
 public:
  explicit Last(bool reset) : reset_(reset) {}

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) override;
  void Write(std::ostream& stream) override;

 private:
  std::map<std::string, int64_t> table_;
  bool reset_;
};

// As `Last`, but `Write` prints the change since the previous dump ("name=current-previous",
// wrapping around like the counters); the entry is removed once its current value is 0.
class Delta final : public Filter {
 public:
  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) override;
  void Write(std::ostream& stream) override;

 private:
  struct Entry {
    int64_t previous = 0;
    int64_t current = 0;
  };

  std::map<std::string, Entry> table_;
};

// Averages a counter over a period: each ticket is applied to its name's counter, then the
// counter's new value is added to the period's sum and the count grows by one. `Write` prints
// "name=sum/count" and starts a new period (sum and count 0; the counter keeps its value); an
// entry is removed after a period without tickets has been written as "0/0". The reader divides
// the sum by the count.
class Average final : public Filter {
 public:
  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) override;
  void Write(std::ostream& stream) override;

 private:
  struct Entry {
    int64_t current = 0;
    int64_t sum = 0;
    uint32_t count = 0;
  };

  std::map<std::string, Entry> table_;
};

// A filter configured by the text of its element.
class Text : public Filter {
 public:
  const std::string& GetText() const noexcept { return text_; }

 protected:
  explicit Text(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

// Passes a ticket on when `Check` of its name holds; otherwise passes nothing on and leaves the
// ticket in the argument. `Match` is `Check`. Comparisons are case-sensitive and byte-wise.
class Checker : public Text {
 public:
  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) override;
  bool Match(std::string& name) const override;

  virtual bool Check(const std::string& name) const = 0;

 protected:
  using Text::Text;
};

// The name equals the text.
class Equal final : public Checker {
 public:
  explicit Equal(std::string text) : Checker(std::move(text)) {}

  bool Check(const std::string& name) const override;
};

// The name differs from the text.
class NotEqual final : public Checker {
 public:
  explicit NotEqual(std::string text) : Checker(std::move(text)) {}

  bool Check(const std::string& name) const override;
};

// The text occurs in the name; an empty text occurs in every name.
class Contains final : public Checker {
 public:
  explicit Contains(std::string text) : Checker(std::move(text)) {}

  bool Check(const std::string& name) const override;
};

// The text does not occur in the name; never true for an empty text.
class NotContains final : public Checker {
 public:
  explicit NotContains(std::string text) : Checker(std::move(text)) {}

  bool Check(const std::string& name) const override;
};

// Passes on a new ticket of the same kind and value named after the text and leaves the
// incoming ticket in the argument. `Match` sets the name to the text and takes it.
class Rename final : public Text {
 public:
  explicit Rename(std::string text) : Text(std::move(text)) {}

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) override;
  bool Match(std::string& name) const override;
};

// Logs every ticket at Debug as "<name>:<operator><value>" (for instance "TCP_Inbound:+1") and
// passes it on in any case. A non-empty text becomes the log context of every message, so the
// log shows which filter wrote it; with an empty text the messages carry no context of their
// own. The message is built only when Debug can reach an output for that context.
class Log final : public Text, public LoggingLib::LoggingClass {
 public:
  explicit Log(std::string text);

  std::unique_ptr<Ticket> Process(std::unique_ptr<Ticket>&& ticket) override;
};

// Builds the filter of one configuration element by its element name: "Chain" and "Split"
// (every child element in document order; unbuildable children are dropped), "Select" (its
// "If", "Then" and "Else" children, see Select::LoadPart), "Last" (reset when it has a child
// element "Reset", whatever that holds), "Delta", "Average", and "Equal", "NotEqual",
// "Contains", "NotContains", "Rename" and "Log" with the element's text. Any other name gives
// an empty pointer: as the root that leaves the statistics without a filter tree, inside a
// "Chain" or "Split" the element is ignored, as a "Select" branch that branch stays missing.
//
// Throws only what allocation throws. Call on one thread; the element is only read.
std::shared_ptr<Filter> CreateFilter(const Xml::Section& element);

}  // namespace Kestrova::StatisticLib::Filters
