#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/exception.h"

namespace Kestrova::Xml {

// The default path of the configuration file.
inline constexpr char kDefaultConfigFile[] = "config.xml";
// The root element of the configuration file.
inline constexpr char kRootSectionName[] = "KestrovaSystemConfiguration";

// One element of the configuration: name, character data and children in document order.
//
// Sections are shared objects: a parent owns its children, a child refers to its parent
// weakly, so holding a section keeps it and what is below it alive. Copies share their child
// objects. A tree is built on one thread and then only read; it carries no lock.
class Section {
 public:
  Section(std::string name, const std::shared_ptr<Section>& parent)
      : name_(std::move(name)), parent_(parent) {}

  const std::string& GetName() const { return name_; }

  const std::string& GetText() const { return text_; }

  // For the parser: the character data arrives in pieces.
  void AppendText(const std::string& text) { text_ += text; }

  // The enclosing section; empty for the root and once the parent has been released.
  std::shared_ptr<Section> GetParent() const { return parent_.lock(); }

  // For the parser: appends a child after the others.
  void AddChild(std::shared_ptr<Section> child) { children_.push_back(std::move(child)); }

  // The first child named exactly `name` (case-sensitive), or empty.
  std::shared_ptr<Section> FindChild(const std::string& name) const;

  // As FindChild; a missing child throws 0x98001B "No such tag name: %1%.".
  std::shared_ptr<Section> operator[](const std::string& name) const;

  // The child when there is exactly one, whatever its name; otherwise empty.
  std::shared_ptr<Section> GetOnlyChild() const;

  // Calls `function` for every child in document order.
  void ForEachChild(const std::function<void(const Section&)>& function) const;

 private:
  std::string name_;
  std::weak_ptr<Section> parent_;
  std::vector<std::shared_ptr<Section>> children_;
  std::string text_;
};

// Accepts a value by returning true; an unset check accepts everything.
template <class T>
using Check = std::function<bool(const T&)>;

// Reads an integer leniently: leading blanks, optional sign, decimal digits, the rest ignored.
// No number gives 0; out of range gives the nearest bound; for an unsigned type a minus sign
// negates modulo 2^width ("-1" is the largest value). Nothing is ever reported.
template <class T>
T ReadInteger(const std::string& text);

// A duration written as unit child elements ("Nanoseconds" ... "Hours"), summed; the first
// of each name counts. None of them throws 0x9801FF. A sum beyond 64-bit nanoseconds
// saturates to the largest value ("no deadline"), or the smallest when it is negative.
void Get(const Section& section, std::chrono::nanoseconds& duration);

namespace detail {

template <class T>
T ReadValue(const Section& element) {
  if constexpr (std::is_same_v<T, std::string>) {
    return element.GetText();
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    std::chrono::nanoseconds duration{};
    Get(element, duration);
    return duration;
  } else {
    static_assert(std::is_integral_v<T>, "configuration values are strings, integers or durations");
    return ReadInteger<T>(element.GetText());
  }
}

[[noreturn]] void ThrowCheckFailed(const std::string& name);
[[noreturn]] void ThrowArrayCheckFailed();

}  // namespace detail

// Reads one typed value from an element's text into the module's variable, then checks it.
template <class T>
struct Loader {
  // Reads, stores, then checks: a rejected value stays stored and throws 0x9801FF
  // "The check parameter %1% ended with error." naming the element.
  void Do(const Section& element) const {
    target = detail::ReadValue<T>(element);
    if (check && !check(target)) {
      detail::ThrowCheckFailed(element.GetName());
    }
  }

  T& target;
  Check<T> check = {};
};

// One key of a module: the element name and where its value goes.
template <class T>
struct TagLoader {
  std::string tag;
  Loader<T> loader;
};

// Reads an element's value into `target` without a check.
template <class T>
void Load(T& target, const Section& element) {
  Loader<T>{target}.Do(element);
}

// A required key: its absence throws 0x98001B naming it.
template <class T>
void LoadRequired(const Section& section, const TagLoader<T>& key) {
  key.loader.Do(*section[key.tag]);
}

// An optional key: when absent the target keeps the module's default.
template <class T>
void LoadOptional(const Section& section, const TagLoader<T>& key) {
  if (const std::shared_ptr<Section> element = section.FindChild(key.tag)) {
    key.loader.Do(*element);
  }
}

// A flag is on when its element is present, whatever it holds.
inline bool HasFlag(const Section& section, const std::string& name) {
  return section.FindChild(name) != nullptr;
}

// Appends the value of every child named `item_tag` of a list element, in document order.
template <class T>
struct ArrayLoader {
  void Do(const Section& list) const {
    list.ForEachChild([this](const Section& child) {
      if (child.GetName() != item_tag) {
        return;
      }
      T value = detail::ReadValue<T>(child);
      if (check && !check(value)) {
        detail::ThrowArrayCheckFailed();
      }
      target.push_back(std::move(value));
    });
  }

  std::string item_tag;
  std::vector<T>& target;
  Check<T> check = {};
};

// Reads a list of pairs of strings, such as "CheckFiles" of "Pair" elements holding
// "Certificate" and "RevocationList".
struct PairArrayLoader {
  struct Member {
    std::string tag;
    Check<std::string> check = {};
  };

  // The list element and both members of every item are required.
  void Do(const Section& section) const;

  std::string list_tag;
  std::string item_tag;
  std::vector<std::pair<std::string, std::string>>& target;
  Member first;
  Member second;
};

// value >= bound. For durations the bound may be in another unit; both are compared in
// nanoseconds, bounds inclusive.
template <class T>
class MinChecker {
 public:
  explicit MinChecker(T bound) : bound_(bound) {}

  template <class V>
  bool operator()(const V& value) const {
    return value >= bound_;
  }

 private:
  T bound_;
};

// value <= bound, as MinChecker.
template <class T>
class MaxChecker {
 public:
  explicit MaxChecker(T bound) : bound_(bound) {}

  template <class V>
  bool operator()(const V& value) const {
    return value <= bound_;
  }

 private:
  T bound_;
};

// value >= N, with N fixed at build time.
template <class T, T N>
struct CheckMin {
  bool operator()(const T& value) const { return value >= N; }
};

template <class T>
struct CheckNonEmpty {
  bool operator()(const T& value) const { return !value.empty(); }
};

template <class T>
T ReadInteger(const std::string& text) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
    ++at;
  }
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  // The magnitude, saturated at the largest unsigned 64-bit value.
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<uint64_t>(text[at] - '0');
    overflow = overflow || __builtin_mul_overflow(magnitude, 10U, &magnitude) ||
               __builtin_add_overflow(magnitude, digit, &magnitude);
  }
  using Limits = std::numeric_limits<T>;
  if constexpr (std::is_signed_v<T>) {
    const auto max_magnitude = static_cast<uint64_t>(Limits::max());
    if (negative) {
      if (overflow || magnitude > max_magnitude + 1) {
        return Limits::min();
      }
      return static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1);
    }
    return overflow || magnitude > max_magnitude ? Limits::max() : static_cast<T>(magnitude);
  } else {
    if (overflow || magnitude > static_cast<uint64_t>(Limits::max())) {
      return Limits::max();
    }
    const auto value = static_cast<T>(magnitude);
    return negative ? static_cast<T>(T{0} - value) : value;
  }
}

}  // namespace Kestrova::Xml
