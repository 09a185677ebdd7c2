#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/params_to_text.h"

// Randomized checks of the text converter on formats and parameters that nobody wrote on
// purpose: placeholders inside parameters, half placeholders, a format ending in '%', every
// printf width. Fixed seeds, so a failure repeats.

namespace Kestrova::Trace {
namespace {

using Param = std::variant<std::string, unsigned int>;

// Fragments that formats and string parameters are made of: whole and broken placeholders of
// both modes, the last numbers of the table and one beyond it.
constexpr std::string_view kFragments[] = {
    "%1%", "%2%", "%3%",  "%x1%", "%x2%", "%x3%", "%10%", "%x10%", "%11%",
    "{0}", "{1}", "{x0}", "{x2}", "{10}", "{11}", "%",    "%%",    "%1",
    "1%",  "%x",  "{",    "}",    "x",    " ",    "ab",   "%0%",   "{x}",
};

std::string RandomText(std::mt19937& random, std::size_t max_fragments) {
  std::uniform_int_distribution<std::size_t> count(0, max_fragments);
  std::uniform_int_distribution<std::size_t> fragment(0, std::size(kFragments) - 1);
  std::string text;
  for (std::size_t n = count(random); n > 0; --n) {
    text += kFragments[fragment(random)];
  }
  return text;
}

std::string DecimalOf(const Param& param) {
  if (const auto* text = std::get_if<std::string>(&param)) {
    return *text;
  }
  return std::to_string(std::get<unsigned int>(param));
}

std::string HexOf(const Param& param) {
  char digits[16];
  if (const auto* text = std::get_if<std::string>(&param)) {
    std::string hex;
    for (const char byte : *text) {
      std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(byte));
      hex += digits;
    }
    return hex;
  }
  std::snprintf(digits, sizeof digits, "%X", std::get<unsigned int>(param));
  return digits;
}

// Every occurrence from the start, the search resuming after each inserted text.
bool ReplaceEach(std::string& text, const std::string& placeholder, const std::string& value) {
  bool found = false;
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
    found = true;
  }
  return found;
}

// The placing rules written the plain way, one replacement at a time.
struct Model {
  std::string text;
  std::string unplaced;
  unsigned unplaced_count = 0;
  bool brace = false;
  unsigned next = 1;

  void Put(const Param& param) {
    bool placed = false;
    if (next <= 10) {
      const std::string number = std::to_string(next++);
      const std::string open = brace ? "{" : "%";
      const std::string close = brace ? "}" : "%";
      placed = ReplaceEach(text, open + number + close, DecimalOf(param));
      placed = ReplaceEach(text, open + "x" + number + close, HexOf(param)) || placed;
    }
    if (!placed) {
      unplaced += unplaced_count++ == 0 ? "" : ", ";
      unplaced += DecimalOf(param);
    }
  }
};

TEST(ParamsToTextRandomTest, PlacesLikeThePlainReplacementRules) {
  std::mt19937 random(20261212);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<unsigned int> number(0, 0xFFFFFFFF);
  std::uniform_int_distribution<int> param_count(0, 13);
  for (int round = 0; round < 3000; ++round) {
    const std::string format = RandomText(random, 12);
    std::vector<Param> params;
    for (int n = param_count(random); n > 0; --n) {
      if (kind(random) == 0) {
        params.emplace_back(number(random));
      } else {
        params.emplace_back(RandomText(random, 4));
      }
    }
    // Some renderings switch to brace placeholders after a few parameters.
    const std::size_t switch_at = round % 3 == 0 ? round % (params.size() + 1) : params.size() + 1;

    std::string text = format;
    ParamsToTextConverter converter(text);
    Model model;
    model.text = format;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i == switch_at) {
        converter.UseBraceFormat();
        model.brace = true;
        model.next = 0;
      }
      std::visit([&converter](const auto& value) { converter.Put(value); }, params[i]);
      model.Put(params[i]);
    }
    converter.Finish();
    SCOPED_TRACE("round " + std::to_string(round) + ", format '" + format + "'");
    ASSERT_EQ(text, model.text);
    ASSERT_EQ(converter.TakeUnplaced(), model.unplaced);
  }
}

TEST(ParamsToTextRandomTest, ParametersThatRepeatLaterPlaceholdersCannotMultiplyTheText) {
  const auto repeat = [](std::string_view fragment, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
      text += fragment;
    }
    return text;
  };
  constexpr std::size_t kBound = std::size_t{1} << 20;
  {
    // 2000 copies of a 2000-byte parameter would be 4 MB.
    std::string text = "%1%";
    ParamsToTextConverter converter(text);
    converter.Put(repeat("%2%", 2000));
    converter.Put(std::string(2000, 'y'));
    EXPECT_LE(text.size(), 6000 + 2000 + kBound);
    EXPECT_EQ(text.substr(0, 2000), std::string(2000, 'y'));
    EXPECT_EQ(text.substr(text.size() - 3), "%2%");
  }
  {
    // A chain: each parameter repeats the next one's placeholders 100 times (10^10 bytes).
    // Each parameter may add its own forms and twice the bound.
    std::string text = "%1%";
    ParamsToTextConverter converter(text);
    converter.Put(repeat("%2%", 100));
    converter.Put(repeat("%3%%x3%", 50));
    converter.Put(repeat("%4%", 100));
    converter.Put(repeat("%5%", 100));
    converter.Put(std::string(100, 'z'));
    EXPECT_LE(text.size(), std::size_t{5} * 2 * kBound);
    EXPECT_EQ(converter.TakeUnplaced(), "");
  }
  {
    // Replacements that do not grow the text are all made, however many there are.
    std::string text = "%1%";
    ParamsToTextConverter converter(text);
    converter.Put(repeat("%2%|", 400000));
    converter.Put(std::string());
    EXPECT_EQ(text, std::string(400000, '|'));
  }
}

TEST(ParamsToTextRandomTest, PrintfFormatsAreEitherFormattedOrLeftAlone) {
  // Every width and a few flags for the hexadecimal conversions: the result is what snprintf
  // gives for the same conversion and value.
  for (const char* flags : {"", "-", "0", "#", "#0", "-#"}) {
    for (int width = 0; width <= 64; ++width) {
      for (const char* conversion : {"x", "X", "hx", "hhX"}) {
        const std::string format = std::string("[%") + flags +
                                   (width == 0 ? "" : std::to_string(width)) + conversion + "]";
        SCOPED_TRACE(format);
        std::string text = format;
        ParamsToTextConverter converter(text);
        converter.UsePrintfFormat();
        converter.Put(0xBEEFU);
        converter.Finish();
        char want[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(want, sizeof want, format.c_str(), 0xBEEFU);
#pragma GCC diagnostic pop
        EXPECT_EQ(text, want);
        EXPECT_EQ(converter.TakeUnplaced(), "");
      }
    }
  }

  // Random conversion soup, every parameter type: nothing may read or write memory that was
  // not passed (the sanitizers watch), and a format ending in '%' keeps its '%'.
  constexpr std::string_view kConversions[] = {
      "%d", "%5d", "%-3x", "%08X", "%lu",    "%lld", "%s",  "%.3s", "%c",  "%f",  "%.2e", "%g",
      "%p", "%n",  "%*d",  "%1$d", "%hhd",   "%hd",  "%ld", "%zu",  "%qd", "%%",  "%",    "x",
      " ",  "%lc", "%ls",  "%m",   "%10.4f", "%#o",  "%I",  "%'d",  "%Lf", "%jd", "%.*s", "%-",
  };
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> fragment(0, std::size(kConversions) - 1);
  std::uniform_int_distribution<int> kind(0, 11);
  for (int round = 0; round < 2000; ++round) {
    std::string format;
    for (int n = round % 9; n > 0; --n) {
      format += kConversions[fragment(random)];
    }
    const bool ends_in_per_cent = round % 5 == 0;
    if (ends_in_per_cent) {
      format += '%';
    }
    std::string text = format;
    ParamsToTextConverter converter(text);
    converter.UsePrintfFormat();
    for (int n = round % 7; n > 0; --n) {
      switch (kind(random)) {
        case 0:
          converter.Put(true);
          break;
        case 1:
          converter.Put('\0');
          break;
        case 2:
          converter.Put(static_cast<short>(-7));
          break;
        case 3:
          converter.Put(-1);
          break;
        case 4:
          converter.Put(0xFFFFFFFFU);
          break;
        case 5:
          converter.Put(-1L);
          break;
        case 6:
          converter.Put(~0ULL);
          break;
        case 7:
          converter.Put(1e300);
          break;
        case 8:
          converter.Put(-0.0F);
          break;
        case 9:
          converter.Put(static_cast<const void*>(&text));
          break;
        case 10:
          converter.Put(std::string("s\0t", 3));
          break;
        default:
          converter.Put(KESTROVA_ERROR(0x980001, "nested %1%", 5));
          break;
      }
    }
    converter.Finish();
    if (ends_in_per_cent) {
      SCOPED_TRACE(format);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '%');
    }
  }
}

}  // namespace
}  // namespace Kestrova::Trace
