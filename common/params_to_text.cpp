#include "common/params_to_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/exception.h"

namespace Kestrova::Trace {
namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Digits of the bit pattern, most significant first, leading zeros dropped (at least one),
// written so that they end at `end`; the first of them.
template <class Unsigned>
char* WriteHexDigits(Unsigned bits, char* end, const char* digits = kUpperHexDigits) {
  static_assert(std::is_unsigned_v<Unsigned>);
  char* first = end;
  do {
    *--first = digits[bits & 0xF];
    bits = static_cast<Unsigned>(bits >> 4);
  } while (bits != 0);
  return first;
}

// The decimal or hexadecimal text of one parameter. Numbers are written into a local buffer
// and strings are used where they stand, so that only a nested error or the hexadecimal form
// of a string needs memory of its own: a rendering may place many parameters.
class ParamText {
 public:
  ParamText() = default;
  ParamText(const ParamText&) = delete;
  ParamText& operator=(const ParamText&) = delete;
  ParamText(ParamText&&) = delete;
  ParamText& operator=(ParamText&&) = delete;
  ~ParamText() = default;

  template <class Value>
  std::string_view Decimal(const Value& value);

  template <class Value>
  std::string_view Hex(const Value& value);

 private:
  std::string_view FromBuffer(const char* first, const char* last) {
    return {first, static_cast<std::size_t>(last - first)};
  }

  template <class Integer>
  std::string_view DecimalInteger(Integer value) {
    const std::to_chars_result result =
        std::to_chars(std::begin(buffer_), std::end(buffer_), value);
    return FromBuffer(buffer_, result.ptr);
  }

  template <class Unsigned>
  std::string_view HexDigits(Unsigned bits) {
    return FromBuffer(WriteHexDigits(bits, std::end(buffer_)), std::end(buffer_));
  }

  // Room for the longest number: "0x" and 16 digits, 20 digits and a sign, or a "%g" double.
  char buffer_[32]{};
  std::string owned_;
};

template <class Value>
std::string_view ParamText::Decimal(const Value& value) {
  if constexpr (std::is_same_v<Value, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<Value, char>) {
    return DecimalInteger(static_cast<int>(value));
  } else if constexpr (std::is_same_v<Value, unsigned char>) {
    return DecimalInteger(static_cast<unsigned int>(value));
  } else if constexpr (std::is_integral_v<Value>) {
    return DecimalInteger(value);
  } else if constexpr (std::is_floating_point_v<Value>) {
    // The default text-stream form of a double: six significant digits, as %g.
    const int length = std::snprintf(buffer_, sizeof(buffer_), "%g", static_cast<double>(value));
    return FromBuffer(buffer_, buffer_ + length);
  } else if constexpr (std::is_same_v<Value, const void*>) {
    if (value == nullptr) {
      return "0";
    }
    char* first =
        WriteHexDigits(reinterpret_cast<std::uintptr_t>(value), std::end(buffer_), kLowerHexDigits);
    *--first = 'x';
    *--first = '0';
    return FromBuffer(first, std::end(buffer_));
  } else if constexpr (std::is_same_v<Value, std::string>) {
    return value;
  } else {
    static_assert(std::is_same_v<Value, Error>);
    owned_ = Error::ToString(value);
    return owned_;
  }
}

template <class Value>
std::string_view ParamText::Hex(const Value& value) {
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
    owned_.reserve(value.size() * 2);
    for (const char byte : value) {
      const auto bits = static_cast<unsigned char>(byte);
      owned_.push_back(kUpperHexDigits[bits >> 4]);
      owned_.push_back(kUpperHexDigits[bits & 0xF]);
    }
    return owned_;
  } else {
    static_assert(std::is_same_v<Value, Error>);
    owned_ = Error::ToString(value);
    return owned_;
  }
}

// How much the repeated occurrences of one placeholder, or the width or precision of one printf
// conversion, may grow a rendering. Each parameter's search covers the text inserted for
// earlier ones, so a parameter that repeats the next one's placeholder has that parameter's
// text copied once per repetition, and a chain of such parameters multiplies it again;
// parameters come from peers and files. The first occurrence is always replaced, and so is any
// whose replacement is no longer than the placeholder; the others only while they stay within
// this bound, and are left as they are beyond it. A printf format read from a stored record
// may ask for "%999999999d", a gigabyte of padding: a conversion whose width or precision is
// beyond the bound is left as it is, like one that does not fit its parameter. No real message
// comes near it.
constexpr std::size_t kMaxRepeatedGrowth = std::size_t{1} << 20;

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

// Whether the conversion that begins `segment` (at its '%') reads exactly one argument of the
// type that PrintfArgument passes for `Value`. snprintf cannot check this itself: a "%s" fed
// an int, a "%n", a "*" width or a "%1$d" would read or write through memory that is not
// there. Such a conversion is treated as one that snprintf rejects.
template <class Value>
bool ConversionFits(std::string_view segment) {
  std::size_t at = 1;
  const auto skip = [&segment, &at](std::string_view chars) {
    while (at < segment.size() && chars.find(segment[at]) != std::string_view::npos) {
      ++at;
    }
  };
  // A number of digits, saturated so that no count of digits can wrap it below the bound.
  const auto read_count = [&segment, &at] {
    std::size_t count = 0;
    for (; at < segment.size() && segment[at] >= '0' && segment[at] <= '9'; ++at) {
      count = std::min(count * 10 + static_cast<std::size_t>(segment[at] - '0'),
                       kMaxRepeatedGrowth + 1);
    }
    return count;
  };
  skip("-+ #0'");
  const std::size_t width = read_count();
  std::size_t precision = 0;
  if (at < segment.size() && segment[at] == '.') {
    ++at;
    precision = read_count();
  }
  const std::size_t length_start = at;
  skip("hlLqjzt");
  if (at >= segment.size()) {
    return false;
  }
  const std::string_view length = segment.substr(length_start, at - length_start);
  const char conversion = segment[at];
  // Checked before snprintf runs: measuring the text is itself the cost (a precision of a
  // floating conversion makes it allocate that many digits). A string's precision only cuts it.
  if (width > kMaxRepeatedGrowth || (conversion != 's' && precision > kMaxRepeatedGrowth)) {
    return false;
  }
  using Argument = decltype(PrintfArgument(std::declval<const Value&>()));
  if constexpr (std::is_same_v<Argument, int> || std::is_same_v<Argument, unsigned int>) {
    if (conversion == 'c') {
      return length.empty() || length == "l";  // "%lc" takes a wint_t, an unsigned int
    }
    return std::string_view("diouxX").find(conversion) != std::string_view::npos &&
           (length.empty() || length == "h" || length == "hh");
  } else if constexpr (std::is_same_v<Argument, long> || std::is_same_v<Argument, unsigned long>) {
    return std::string_view("diouxX").find(conversion) != std::string_view::npos &&
           (length == "l" || length == "j" || length == "z" || length == "t");
  } else if constexpr (std::is_same_v<Argument, long long> ||
                       std::is_same_v<Argument, unsigned long long>) {
    return std::string_view("diouxX").find(conversion) != std::string_view::npos &&
           (length == "ll" || length == "q");
  } else if constexpr (std::is_same_v<Argument, double>) {
    return std::string_view("fFeEgGaA").find(conversion) != std::string_view::npos &&
           (length.empty() || length == "l");
  } else if constexpr (std::is_same_v<Argument, const char*>) {
    return conversion == 's' && length.empty();
  } else {
    static_assert(std::is_same_v<Argument, const void*>);
    return conversion == 'p' && length.empty();
  }
}

constexpr uint8_t kLastPlaceholder = 10;

// "%k%"/"%xk%" or "{k}"/"{xk}" for a parameter number from 0 to 10, built on the stack.
class Placeholder {
 public:
  Placeholder(bool per_cent, bool hex, uint8_t index) {
    chars_[size_++] = per_cent ? '%' : '{';
    if (hex) {
      chars_[size_++] = 'x';
    }
    if (index >= 10) {
      chars_[size_++] = '1';
    }
    chars_[size_++] = static_cast<char>('0' + index % 10);
    chars_[size_++] = per_cent ? '%' : '}';
  }

  std::string_view Get() const { return {chars_, size_}; }

 private:
  char chars_[5]{};
  std::size_t size_ = 0;
};

// Replaces every occurrence of `placeholder` at or after `from`, searching on after each
// inserted text so a replacement is never searched again for the same placeholder. `render`
// runs only if the placeholder occurs.
template <class Render>
bool ReplaceAll(std::string& text, std::size_t from, std::string_view placeholder,
                const Render& render) {
  std::size_t found = text.find(placeholder, from);
  if (found == std::string::npos) {
    return false;
  }
  ParamText rendered;
  const std::string_view replacement = render(rendered);
  std::size_t next = text.find(placeholder, found + placeholder.size());
  if (next == std::string::npos) {
    // The common case, one occurrence, is edited in place.
    text.replace(found, placeholder.size(), replacement);
    return true;
  }
  // Several occurrences are copied into a new text in one pass: replacing them one by one in
  // place would move the rest of the text once per occurrence.
  std::string result;
  result.reserve(text.size() + replacement.size());
  result.append(text, 0, found);
  result.append(replacement);
  const std::size_t growth =
      replacement.size() > placeholder.size() ? replacement.size() - placeholder.size() : 0;
  std::size_t repeated_growth = 0;
  std::size_t copied = found + placeholder.size();
  for (; next != std::string::npos; next = text.find(placeholder, copied)) {
    result.append(text, copied, next - copied);
    if (repeated_growth + growth <= kMaxRepeatedGrowth) {
      repeated_growth += growth;
      result.append(replacement);
    } else {
      result.append(placeholder);
    }
    copied = next + placeholder.size();
  }
  result.append(text, copied);
  text.swap(result);
  return true;
}

}  // namespace

std::string HexText(unsigned int value) {
  char digits[sizeof(value) * 2];
  char* const end = std::end(digits);
  char* first = WriteHexDigits(value, end);
  return {first, end};
}

template <class Value>
void ParamsToTextConverter::AddUnplaced(const Value& value) {
  if (unplaced_count_ != 0) {
    unplaced_ += ", ";
  }
  ParamText text;
  unplaced_ += text.Decimal(value);
  ++unplaced_count_;
}

template <class Value>
void ParamsToTextConverter::Place(const Value& value) {
  if (mode_ == Mode::Printf) {
    PlacePrintf(value);
    return;
  }
  if (next_index_ > kLastPlaceholder) {
    AddUnplaced(value);
    return;
  }
  const bool per_cent = mode_ == Mode::PerCent;
  const uint8_t index = next_index_++;
  bool placed = ReplaceAll(*text_, start_, Placeholder(per_cent, false, index).Get(),
                           [&value](ParamText& rendered) { return rendered.Decimal(value); });
  placed = ReplaceAll(*text_, start_, Placeholder(per_cent, true, index).Get(),
                      [&value](ParamText& rendered) { return rendered.Hex(value); }) ||
           placed;
  if (!placed) {
    AddUnplaced(value);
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
    AddUnplaced(value);
    return;
  }
  std::size_t end = text.find('%', position_ + 1);
  if (end == std::string::npos) {
    end = text.size();
  }
  if constexpr (std::is_same_v<Value, Error>) {
    // An error has no printf form: its conversion stays and the error goes unplaced.
    position_ = end;
    AddUnplaced(value);
  } else {
    const std::string segment = text.substr(position_, end - position_);
    if (!ConversionFits<Value>(segment)) {
      position_ = end;
      AddUnplaced(value);
      return;
    }
    const int length = std::snprintf(nullptr, 0, segment.c_str(), PrintfArgument(value));
    if (length < 0) {
      position_ = end;
      AddUnplaced(value);
      return;
    }
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    if (std::snprintf(buffer.data(), buffer.size(), segment.c_str(), PrintfArgument(value)) < 0) {
      position_ = end;
      AddUnplaced(value);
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
