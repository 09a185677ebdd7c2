#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/xmlloader.h"

// Randomized numbers for the lenient integer reader, checked against the C library's reading
// of the same text (strtoll and strtoull skip the same blanks, take the same sign and digits
// and saturate the same way). Fixed seed, so a failure repeats.

namespace Kestrova::Xml {
namespace {

std::string RandomNumberText(std::mt19937& random) {
  static constexpr std::string_view kFragments[] = {
      " ",
      "\t",
      "\n\v\f\r",
      "+",
      "-",
      "--",
      "0",
      "7",
      "x",
      "a",
      "1 2",
      "2147483647",
      "2147483648",
      "4294967295",
      "4294967296",
      "9223372036854775807",
      "9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "99999999999999999999999999999",
      std::string_view("\0", 1),
  };
  std::uniform_int_distribution<std::size_t> count(0, 4);
  std::uniform_int_distribution<std::size_t> fragment(0, std::size(kFragments) - 1);
  std::string text;
  for (std::size_t n = count(random); n > 0; --n) {
    text += kFragments[fragment(random)];
  }
  return text;
}

TEST(ReadIntegerRandomTest, ReadsAsTheCLibraryReadsAndSaturates) {
  std::mt19937 random(2026);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = RandomNumberText(random);
    SCOPED_TRACE("'" + text + "'");
    // The C functions stop at the first zero byte, as the reader stops at any non-digit.
    const long long wide = std::strtoll(text.c_str(), nullptr, 10);
    const unsigned long long wide_unsigned = std::strtoull(text.c_str(), nullptr, 10);
    ASSERT_EQ(ReadInteger<int64_t>(text), wide);
    ASSERT_EQ(ReadInteger<uint64_t>(text), wide_unsigned);
    ASSERT_EQ(ReadInteger<int32_t>(text),
              std::clamp<long long>(wide, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max()));
    ASSERT_EQ(ReadInteger<int16_t>(text),
              std::clamp<long long>(wide, std::numeric_limits<int16_t>::min(),
                                    std::numeric_limits<int16_t>::max()));
  }
}

}  // namespace
}  // namespace Kestrova::Xml
