#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/xmlloader.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_message.h"

namespace Kestrova::LoggingLib::Filters {

// Selects the messages one log output writes. A tree of filters is built from the output's
// "Filter" element when the logging settings are loaded and is immutable afterwards, so any
// thread may call both operations without a lock.
//
// Each leaf depends on the severity alone (`Levels`) or on the context alone (`Context`), and
// `Not`, `And` and `Or` are set operations on them. Hence for any context, bit s of
// `LevelsFor(context)` is set exactly when `Check` accepts a message of severity s carrying
// that context; every kind keeps this equality, which lets logging objects cache the mask.
class Filter {
 public:
  Filter() = default;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // The severities that can pass for messages carrying `context` (which may be empty).
  virtual uint8_t LevelsFor(const std::shared_ptr<LogContextBase>& context) const = 0;

  // Whether the output writes `message`.
  virtual bool Check(const LogMessage& message) const = 0;

  virtual ~Filter() = default;
};

// The children of `And` and `Or`, in the order added; never holds an empty pointer.
class Collection {
 public:
  Collection() = default;

  // One child per child element in document order, made by `CreateFilter`; elements of an
  // unknown name give no child.
  explicit Collection(const Xml::Section& element);

  // Appends `filter`; an empty pointer is ignored.
  void Add(const std::shared_ptr<Filter>& filter);

  const std::vector<std::shared_ptr<Filter>>& GetChildren() const noexcept { return children_; }

 protected:
  std::vector<std::shared_ptr<Filter>> children_;
};

// "Severity": passes a fixed mask of severities.
class Levels final : public Filter {
 public:
  explicit Levels(uint8_t mask) noexcept : mask_(mask) {}

  // From a "Severity" element: its first "Normal" child, one of "Debug", "Info", "Event",
  // "Raredump", passes that severity and the higher ones of those four; its first "Errors"
  // child, one of "Warning", "Minor", "Major", "Critical", likewise for the error four. Words
  // compare exactly and case-sensitively; any other text adds nothing; no child gives mask 0.
  explicit Levels(const Xml::Section& element);

  uint8_t LevelsFor(const std::shared_ptr<LogContextBase>& context) const override;
  bool Check(const LogMessage& message) const override;

  uint8_t GetMask() const noexcept { return mask_; }

 private:
  uint8_t mask_;
};

// "Not": the complement of its one child. Without a child (none, several, or one of an
// unknown name) it passes nothing.
class Not final : public Filter {
 public:
  explicit Not(const Xml::Section& element);

  uint8_t LevelsFor(const std::shared_ptr<LogContextBase>& context) const override;
  bool Check(const LogMessage& message) const override;

 private:
  std::shared_ptr<Filter> child_;
};

// "And": passes what every child passes; without children it passes everything. Stops at the
// first child that settles the answer.
class And final : public Filter, public Collection {
 public:
  explicit And(const Xml::Section& element) : Collection(element) {}

  uint8_t LevelsFor(const std::shared_ptr<LogContextBase>& context) const override;
  bool Check(const LogMessage& message) const override;
};

// "Or": passes what any child passes; without children it passes nothing. Stops at the first
// child that settles the answer.
class Or final : public Filter, public Collection {
 public:
  explicit Or(const Xml::Section& element) : Collection(element) {}

  // Takes `filters` over; empty entries are dropped (the log writer combines the filters of
  // all outputs, absent ones included, this way).
  explicit Or(std::vector<std::shared_ptr<Filter>>&& filters);

  uint8_t LevelsFor(const std::shared_ptr<LogContextBase>& context) const override;
  bool Check(const LogMessage& message) const override;
};

// "Context": passes messages whose context contains the pattern in its unrendered format text
// (see LogContextBase::Contains); never a message without a context.
class Context final : public Filter {
 public:
  // The pattern is the element's text as the configuration tree keeps it.
  explicit Context(const Xml::Section& element) : pattern_(element.GetText()) {}

  uint8_t LevelsFor(const std::shared_ptr<LogContextBase>& context) const override;
  bool Check(const LogMessage& message) const override;

  const std::string& GetPattern() const noexcept { return pattern_; }

 private:
  std::string pattern_;
};

// The filter that `element` describes, chosen by its exact name: "Severity", "Not", "And",
// "Or" or "Context". Any other name gives an empty pointer and raises nothing: a misspelt
// element makes its output write nothing, as configurations in use expect.
std::shared_ptr<Filter> CreateFilter(const Xml::Section& element);

}  // namespace Kestrova::LoggingLib::Filters
