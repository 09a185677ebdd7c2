/*
 * Builds a tree of filters from XML elements and evaluates it either for a whole message or, for a
 * context alone, as a mask of severities. The factory picks a kind by element name, and the
 * composite kinds call it again for their children, so construction recurses as deep as the
 * elements nest. The mask operations mirror the Boolean ones (complement, intersection, union), so
 * a change to one evaluation needs its counterpart in the other.
 */
#include "logging_lib/log_filter.h"

#include <algorithm>
#include <array>
#include <utility>

namespace Kestrova::LoggingLib::Filters {
namespace {

// The word at position i passes its own severity and every higher one of its group of four.
uint8_t GroupMask(const Xml::Section& element, const char* child_name,
                  const std::array<const char*, 4>& words, unsigned group_bits) {
  const std::shared_ptr<Xml::Section> child = element.FindChild(child_name);
  if (!child) {
    return 0;
  }
  for (unsigned i = 0; i < words.size(); ++i) {
    if (child->GetText() == words[i]) {
      // The shift drops the lower severities and the final mask cuts what leaves the group: "Info"
      // gives (0x0F << 1) & 0x0F = 0x0E, "Major" gives (0xF0 << 2) & 0xF0 = 0xC0.
      return static_cast<uint8_t>((group_bits << i) & group_bits);
    }
  }
  return 0;
}

}  // namespace

Collection::Collection(const Xml::Section& element) {
  element.ForEachChild([this](const Xml::Section& child) { Add(CreateFilter(child)); });
}

void Collection::Add(const std::shared_ptr<Filter>& filter) {
  if (filter) {
    children_.push_back(filter);
  }
}

// The groups use separate halves of the byte, so "Info" with "Major" gives 0x0E | 0xC0 = 0xCE.
Levels::Levels(const Xml::Section& element)
    : mask_(static_cast<uint8_t>(
          GroupMask(element, "Normal", {"Debug", "Info", "Event", "Raredump"}, 0x0F) |
          GroupMask(element, "Errors", {"Warning", "Minor", "Major", "Critical"}, 0xF0))) {}

uint8_t Levels::LevelsFor(const std::shared_ptr<LogContextBase>& /*context*/) const {
  return mask_;
}

bool Levels::Check(const LogMessage& message) const {
  return (message.severity & mask_) != 0;
}

Not::Not(const Xml::Section& element) {
  if (const std::shared_ptr<Xml::Section> only = element.GetOnlyChild()) {
    child_ = CreateFilter(*only);
  }
}

uint8_t Not::LevelsFor(const std::shared_ptr<LogContextBase>& context) const {
  // `~` works on an int, and the cast brings it back to eight bits: 0x0E becomes 0xF1.
  return child_ ? static_cast<uint8_t>(~child_->LevelsFor(context)) : 0;
}

bool Not::Check(const LogMessage& message) const {
  return child_ && !child_->Check(message);
}

uint8_t And::LevelsFor(const std::shared_ptr<LogContextBase>& context) const {
  // The full mask is neutral for intersection, so no children gives the same answer as all_of on
  // an empty list.
  uint8_t mask = kAllSeverities;
  for (const std::shared_ptr<Filter>& child : children_) {
    mask &= child->LevelsFor(context);
    if (mask == 0) {
      break;
    }
  }
  return mask;
}

bool And::Check(const LogMessage& message) const {
  return std::all_of(
      children_.begin(), children_.end(),
      [&message](const std::shared_ptr<Filter>& child) { return child->Check(message); });
}

Or::Or(std::vector<std::shared_ptr<Filter>>&& filters) {
  children_ = std::move(filters);
  // The evaluation loops dereference every child without a test, so nulls must go here.
  std::erase(children_, nullptr);
}

uint8_t Or::LevelsFor(const std::shared_ptr<LogContextBase>& context) const {
  uint8_t mask = 0;
  for (const std::shared_ptr<Filter>& child : children_) {
    mask |= child->LevelsFor(context);
    if (mask == kAllSeverities) {
      break;
    }
  }
  return mask;
}

bool Or::Check(const LogMessage& message) const {
  return std::any_of(
      children_.begin(), children_.end(),
      [&message](const std::shared_ptr<Filter>& child) { return child->Check(message); });
}

uint8_t Context::LevelsFor(const std::shared_ptr<LogContextBase>& context) const {
  // Severity plays no part, so the mask is all or nothing; the null test comes first because
  // Contains needs an object.
  return context && context->Contains(pattern_.c_str()) ? kAllSeverities : 0;
}

bool Context::Check(const LogMessage& message) const {
  return message.context && message.context->Contains(pattern_.c_str());
}

std::shared_ptr<Filter> CreateFilter(const Xml::Section& element) {
  const std::string& name = element.GetName();
  if (name == "Severity") {
    return std::make_shared<Levels>(element);
  }
  if (name == "Not") {
    return std::make_shared<Not>(element);
  }
  if (name == "And") {
    return std::make_shared<And>(element);
  }
  if (name == "Or") {
    return std::make_shared<Or>(element);
  }
  if (name == "Context") {
    return std::make_shared<Context>(element);
  }
  // Collection::Add drops this null, and Not tests for it before using its child.
  return nullptr;
}

}  // namespace Kestrova::LoggingLib::Filters
