#include "common/params_to_text.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/exception.h"

namespace Kestrova::Trace {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Digits of the bit pattern, most significant first, leading zeros dropped (at least one).
template <class Unsigned>
std::string HexDigits(Unsigned bits) {
  static_assert(std::is_unsigned_v<Unsigned>);
  char digits[sizeof(Unsigned) * 2];
  std::size_t count = 0;
  do {
    digits[count++] = kHexDigits[bits & 0xF];
    bits = static_cast<Unsigned>(bits >> 4);
  } while (bits != 0);
  std::string result;
  result.reserve(count);
  while (count > 0) {
    result.push_back(digits[--count]);
  }
  return result;
}

template <class Value>
std::string DecimalOf(const Value& value) {
  if constexpr (std::is_same_v<Value, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<Value, char>) {
    return std::to_string(static_cast<int>(value));
  } else if constexpr (std::is_same_v<Value, unsigned char>) {
    return std::to_string(static_cast<unsigned int>(value));
  } else if constexpr (std::is_integral_v<Value>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<Value>) {
    // The default text-stream form of a double: six significant digits, as %g.
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof(buffer), "%g", static_cast<double>(value));
    return std::string(buffer, static_cast<std::size_t>(length));
  } else if constexpr (std::is_same_v<Value, const void*>) {
    if (value == nullptr) {
      return "0";
    }
    std::string digits = HexDigits(reinterpret_cast<std::uintptr_t>(value));
    for (char& digit : digits) {
      digit = static_cast<char>(digit >= 'A' ? digit - 'A' + 'a' : digit);
    }
    return "0x" + digits;
  } else if constexpr (std::is_same_v<Value, std::string>) {
    return value;
  } else {
    static_assert(std::is_same_v<Value, Error>);
    return Error::ToString(value);
  }
}

template <class Value>
std::string HexOf(const Value& value) {
  if constexpr (std::is_same_v<Value, bool>) {
    return value ? "1" : "0";
  } else if constexpr (std::is_integral_v<Value>) {
    return HexDigits(static_cast<std::make_unsigned_t<Value>>(value));
  } else if constexpr (std::is_same_v<Value, float>) {
    return HexDigits(std::bit_cast<uint32_t>(value));
  } else if constexpr (std::is_same_v<Value, double>) {
    return HexDigits(std::bit_cast<uint64_t>(value));
  } else if constexpr (std::is_same_v<Value, const void*>) {
    return HexDigits(reinterpret_cast<std::uintptr_t>(value));
  } else if constexpr (std::is_same_v<Value, std::string>) {
    std::string result;
    result.reserve(value.size() * 2);
    for (const char byte : value) {
      const auto bits = static_cast<unsigned char>(byte);
      result.push_back(kHexDigits[bits >> 4]);
      result.push_back(kHexDigits[bits & 0xF]);
    }
    return result;
  } else {
    return Error::ToString(value);
  }
}

// The argument that printf receives for a parameter (default argument promotions applied).
template <class Value>
auto PrintfArgument(const Value& value) {
  if constexpr (std::is_same_v<Value, std::string>) {
    return value.c_str();
  } else if constexpr (std::is_same_v<Value, float>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_integral_v<Value> && sizeof(Value) < sizeof(int)) {
    return static_cast<int>(value);
  } else {
    return value;
  }
}

// Replaces every occurrence of `placeholder`, searching on after each inserted text so a
// replacement is never searched again for the same placeholder. `render` runs only if the
// placeholder occurs.
template <class Render>
bool ReplaceAll(std::string& text, std::string_view placeholder, const Render& render) {
  std::size_t found = text.find(placeholder);
  if (found == std::string::npos) {
    return false;
  }
  const std::string replacement = render();
  while (found != std::string::npos) {
    text.replace(found, placeholder.size(), replacement);
    found = text.find(placeholder, found + replacement.size());
  }
  return true;
}

struct PlaceholderPair {
  std::string decimal;
  std::string hex;
};

constexpr uint8_t kLastPlaceholder = 10;

// The placeholder pairs of parameter numbers 0 to 10, "%k%"/"%xk%" or "{k}"/"{xk}", built once.
const PlaceholderPair& Placeholders(bool per_cent, uint8_t index) {
  using Table = std::vector<PlaceholderPair>;
  static const std::pair<Table, Table> kTables = [] {
    std::pair<Table, Table> tables;
    for (int k = 0; k <= kLastPlaceholder; ++k) {
      const std::string number = std::to_string(k);
      tables.first.push_back({"%" + number + "%", "%x" + number + "%"});
      tables.second.push_back({"{" + number + "}", "{x" + number + "}"});
    }
    return tables;
  }();
  return per_cent ? kTables.first[index] : kTables.second[index];
}

}  // namespace

std::string HexText(unsigned int value) {
  return HexDigits(value);
}

template <class Value>
void ParamsToTextConverter::Place(const Value& value) {
  if (mode_ == Mode::Printf) {
    PlacePrintf(value);
    return;
  }
  if (next_index_ > kLastPlaceholder) {
    AddUnplaced(DecimalOf(value));
    return;
  }
  const PlaceholderPair& placeholders = Placeholders(mode_ == Mode::PerCent, next_index_++);
  bool placed = ReplaceAll(*text_, placeholders.decimal, [&value] { return DecimalOf(value); });
  placed = ReplaceAll(*text_, placeholders.hex, [&value] { return HexOf(value); }) || placed;
  if (!placed) {
    AddUnplaced(DecimalOf(value));
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

template <class Value>
void ParamsToTextConverter::PlacePrintf(const Value& value) {
  std::string& text = *text_;
  SkipToConversion();
  if (position_ + 1 >= text.size()) {
    AddUnplaced(DecimalOf(value));
    return;
  }
  std::size_t end = text.find('%', position_ + 1);
  if (end == std::string::npos) {
    end = text.size();
  }
  if constexpr (std::is_same_v<Value, Error>) {
    // An error has no printf form: its conversion stays and the error goes unplaced.
    position_ = end;
    AddUnplaced(DecimalOf(value));
  } else {
    const std::string segment = text.substr(position_, end - position_);
    const int length = std::snprintf(nullptr, 0, segment.c_str(), PrintfArgument(value));
    if (length < 0) {
      position_ = end;
      AddUnplaced(DecimalOf(value));
      return;
    }
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    if (std::snprintf(buffer.data(), buffer.size(), segment.c_str(), PrintfArgument(value)) < 0) {
      position_ = end;
      AddUnplaced(DecimalOf(value));
      return;
    }
    text.replace(position_, segment.size(), buffer.data(), static_cast<std::size_t>(length));
    position_ += static_cast<std::size_t>(length);
  }
}

#pragma GCC diagnostic pop

void ParamsToTextConverter::SkipToConversion() {
  std::string& text = *text_;
  while (position_ < text.size()) {
    if (text[position_] != '%') {
      ++position_;
      continue;
    }
    if (position_ + 1 < text.size() && text[position_ + 1] == '%') {
      text.erase(position_, 1);
      ++position_;
      continue;
    }
    return;
  }
}

void ParamsToTextConverter::Finish() {
  if (mode_ != Mode::Printf) {
    return;
  }
  while (position_ < text_->size()) {
    SkipToConversion();
    ++position_;
  }
}

void ParamsToTextConverter::AddUnplaced(const std::string& decimal) {
  if (unplaced_count_ != 0) {
    unplaced_ += ", ";
  }
  unplaced_ += decimal;
  ++unplaced_count_;
}

std::string ParamsToTextConverter::TakeUnplaced() {
  if (unplaced_count_ == 0) {
    return {};
  }
  unplaced_count_ = 0;
  return std::exchange(unplaced_, {});
}

void ParamsToTextConverter::Put(bool value) {
  Place(value);
}

void ParamsToTextConverter::Put(char value) {
  Place(value);
}

void ParamsToTextConverter::Put(unsigned char value) {
  Place(value);
}

void ParamsToTextConverter::Put(short value) {
  Place(value);
}

void ParamsToTextConverter::Put(unsigned short value) {
  Place(value);
}

void ParamsToTextConverter::Put(int value) {
  Place(value);
}

void ParamsToTextConverter::Put(unsigned int value) {
  Place(value);
}

void ParamsToTextConverter::Put(long value) {
  Place(value);
}

void ParamsToTextConverter::Put(unsigned long value) {
  Place(value);
}

void ParamsToTextConverter::Put(long long value) {
  Place(value);
}

void ParamsToTextConverter::Put(unsigned long long value) {
  Place(value);
}

void ParamsToTextConverter::Put(float value) {
  Place(value);
}

void ParamsToTextConverter::Put(double value) {
  Place(value);
}

void ParamsToTextConverter::Put(const void* value) {
  Place(value);
}

void ParamsToTextConverter::Put(const Error& value) {
  Place(value);
}

void ParamsToTextConverter::Put(const std::string& value) {
  Place(value);
}

}  // namespace Kestrova::Trace
