/*
 * Checks narrowing to 32 bits at its limit: the largest 32-bit value passes unchanged, and the
 * next one raises an Error that names its origin and the refused value.
 */
#include "common/utils.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "common/exception.h"

namespace Kestrova {
namespace {

TEST(TryCastTest, KeepsEveryThirtyTwoBitValueAndRefusesTheFirstLarger) {
  EXPECT_EQ(TryCast(0), 0U);
  EXPECT_EQ(TryCast(0xFFFFFFFFULL), 0xFFFFFFFFU);

  struct Row {
    const char* name;
    uint64_t value;
    const char* decimal;
  };

  const Row rows[] = {
      {"one above the largest", 0x100000000ULL, "4294967296"},
      {"the largest 64-bit value", UINT64_MAX, "18446744073709551615"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      TryCast(row.value);
      ADD_FAILURE() << "no error raised";
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), 0x988093U);
      EXPECT_STREQ(error.GetFunction().GetText(), "TryCast");
      EXPECT_STREQ(error.GetFile().GetText(), "common/utils");
      const std::string text = error.ToString();
      // The code, file and line differ from the message, so the text is cut after the first ") ",
      // which closes the function name.
      EXPECT_EQ(text.substr(text.find(") ") + 2),
                std::string("Value is too large: ") + row.decimal);
    }
  }
}

}  // namespace
}  // namespace Kestrova
