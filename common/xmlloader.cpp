#include "common/xmlloader.h"

#include <array>
#include <cstdint>
#include <limits>

namespace Kestrova::Xml {
namespace {

__extension__ typedef __int128 WideSum;  // NOLINT(modernize-use-using)

}  // namespace

std::shared_ptr<Section> Section::FindChild(const std::string& name) const {
  for (const std::shared_ptr<Section>& child : children_) {
    if (child->GetName() == name) {
      return child;
    }
  }
  return nullptr;
}

std::shared_ptr<Section> Section::operator[](const std::string& name) const {
  std::shared_ptr<Section> child = FindChild(name);
  if (!child) {
    KESTROVA_THROW(0x98001B, "No such tag name: %1%.", name);
  }
  return child;
}

std::shared_ptr<Section> Section::GetOnlyChild() const {
  return children_.size() == 1 ? children_.front() : nullptr;
}

void Section::ForEachChild(const std::function<void(const Section&)>& function) const {
  for (const std::shared_ptr<Section>& child : children_) {
    function(*child);
  }
}

void Get(const Section& section, std::chrono::nanoseconds& duration) {
  struct Unit {
    const char* name;
    int64_t nanoseconds;
    bool narrow;  // read as a signed 32-bit number
  };

  static constexpr std::array<Unit, 6> kUnits = {{
      {"Nanoseconds", 1, false},
      {"Microseconds", 1'000, false},
      {"Milliseconds", 1'000'000, false},
      {"Seconds", 1'000'000'000, false},
      {"Minutes", 60'000'000'000, true},
      {"Hours", 3'600'000'000'000, true},
  }};
  // Summed exactly, then saturated once: every part fits 128 bits with room to spare, so a sum
  // whose parts went beyond 64 bits but that comes back within range is still exact, and one
  // beyond it keeps its sign instead of wrapping.
  WideSum sum = 0;
  bool found = false;
  for (const Unit& unit : kUnits) {
    const std::shared_ptr<Section> element = section.FindChild(unit.name);
    if (!element) {
      continue;
    }
    found = true;
    const int64_t count = unit.narrow ? ReadInteger<int32_t>(element->GetText())
                                      : ReadInteger<int64_t>(element->GetText());
    sum += WideSum{count} * unit.nanoseconds;
  }
  if (!found) {
    KESTROVA_THROW(0x9801FF,
                   "Invalid duration period '%1%' specified in section %2%. Use "
                   "Seconds/Milliseconds/... tags.",
                   section.GetText(), section.GetName());
  }
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();
  // The largest value means "no deadline"; the smallest is as far in the other direction.
  duration = std::chrono::nanoseconds(sum > kLargest    ? kLargest
                                      : sum < kSmallest ? kSmallest
                                                        : static_cast<int64_t>(sum));
}

void PairArrayLoader::Do(const Section& section) const {
  section[list_tag]->ForEachChild([this](const Section& item) {
    if (item.GetName() != item_tag) {
      return;
    }
    std::pair<std::string, std::string> pair;
    for (const auto& [member, value] : {std::pair{&first, &pair.first}, {&second, &pair.second}}) {
      const std::shared_ptr<Section> element = item[member->tag];
      *value = element->GetText();
      if (member->check && !member->check(*value)) {
        detail::ThrowCheckFailed(element->GetName());
      }
    }
    target.push_back(std::move(pair));
  });
}

namespace detail {

// Both raise sites record "Do": the failure belongs to the loader's step that checks.
void ThrowCheckFailed(const std::string& name) {
  throw ErrorT<0x9801FF>(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("Do"),
                         KESTROVA_TEXT("The check parameter %1% ended with error."), name);
}

void ThrowArrayCheckFailed() {
  throw ErrorT<0x9801FF>(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("Do"),
                         KESTROVA_TEXT("The check array items ended with error."));
}

}  // namespace detail
}  // namespace Kestrova::Xml
