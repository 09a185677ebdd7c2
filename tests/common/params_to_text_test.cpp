/*
 * Drives ParamsToTextConverter through its three placeholder styles: per cent, brace and printf.
 * The converter edits the caller's string in place: the style is chosen first, each Put then fills
 * its places at once, and Finish does the closing work. A parameter that finds no place is
 * collected as text, joined with ", ", until TakeUnplaced hands the list out. Most tests therefore
 * compare two results, the edited text and the unplaced list. The printf cases also check that a
 * conversion which does not suit its parameter is left as written.
 */
#include "common/params_to_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/exception.h"

namespace Kestrova::Trace {
namespace {

struct Rendered {
  std::string text;
  std::string unplaced;
};

// The format is taken by value because the converter writes into that very string; the copy
// returned after Finish is the finished text. The feeder puts the arguments in order and returns
// how many it put, which must be all of them.
template <class... Args>
Rendered Convert(std::string format, Args&&... args) {
  ParamsToTextConverter converter(format);
  const ParamsFeeder feeder = MakeFeeder(std::forward<Args>(args)...);
  EXPECT_EQ(feeder(converter), sizeof...(Args));
  converter.Finish();
  return {format, converter.TakeUnplaced()};
}

// Works like Convert, but the style has to be switched before the feeder runs, since each Put
// changes the text immediately.
template <class... Args>
Rendered ConvertPrintf(std::string format, Args&&... args) {
  ParamsToTextConverter converter(format);
  converter.UsePrintfFormat();
  const ParamsFeeder feeder = MakeFeeder(std::forward<Args>(args)...);
  EXPECT_EQ(feeder(converter), sizeof...(Args));
  converter.Finish();
  return {format, converter.TakeUnplaced()};
}

// The error's code, line, file, function, message and one parameter are fixed here, so its text
// form is predictable: "E:980003: f:5 (g) inner 7".
Error Nested() {
  return {0x980003, 5, Text("f"), Text("g"), Text("inner %1%"), 7};
}

TEST(ParamsToTextConverterTest, PlacesPerCentParameters) {
  struct Row {
    const char* name;
    // Converted while the table is being built, so a wrong feeder count inside Convert is reported
    // without the row's name.
    Rendered got;
    Rendered want;
  };

  // A parameter's own placeholder is not searched for in the text it inserted: "%1%%b" with "a%1"
  // becomes "a%1%b", and the "%1%" formed at the seam stays. A later parameter does search
  // inserted text, so "%1%" fed "%2%" and then "z" ends as "z".
  const Row rows[] = {
      {"repeated, never searched again",
       Convert("%1% and %1%", std::string("a%1%b")),
       {"a%1%b and a%1%b", ""}},
      {"inserted text is not a placeholder", Convert("%1%%b", std::string("a%1")), {"a%1%b", ""}},
      {"decimal and hex of one parameter",
       Convert("size %1% (%x1%)", 255UL),
       {"size 255 (FF)", ""}},
      {"negative int in hex", Convert("%x1%", -1), {"FFFFFFFF", ""}},
      {"zero in hex", Convert("%x1%", 0U), {"0", ""}},
      {"string in hex", Convert("%x1%", std::string("AB")), {"4142", ""}},
      {"empty string in hex", Convert("[%x1%]", std::string()), {"[]", ""}},
      {"bool", Convert("%1%/%x1%", true), {"true/1", ""}},
      {"no placeholders", Convert("done", 5, std::string("x")), {"done", "5, x"}},
      {"out of order",
       Convert("%2% then %1%", std::string("a"), std::string("b")),
       {"b then a", ""}},
      {"later parameter fills earlier text",
       Convert("%1%", std::string("%2%"), std::string("z")),
       {"z", ""}},
      {"char is signed", Convert("%1%", static_cast<char>(-1)), {"-1", ""}},
      {"double", Convert("%1%", 0.5), {"0.5", ""}},
      {"large double", Convert("%1%", 1234567.0), {"1.23457e+06", ""}},
      {"null pointer", Convert("%1%", static_cast<const void*>(nullptr)), {"0", ""}},
      {"pointer", Convert("%1%", reinterpret_cast<const void*>(0xABCDULL)), {"0xabcd", ""}},
      {"missing parameter stays", Convert("%3%", 1, 2), {"%3%", "1, 2"}},
      {"const char* becomes a string", Convert("<%1%>", "text"), {"<text>", ""}},
      {"enum reaches its underlying type", Convert("%1%", std::byte{7}), {"7", ""}},
      {"nested error between braces",
       Convert("a {%1%} b", Nested()),
       {"a {E:980003: f:5 (g) inner 7} b", ""}},
      {"an error has no hex form", Convert("%x1%", Nested()), {"E:980003: f:5 (g) inner 7", ""}},
      {"unplaced error in its text form",
       Convert("none", Nested(), 2),
       {"none", "E:980003: f:5 (g) inner 7, 2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got.text, row.want.text);
    EXPECT_EQ(row.got.unplaced, row.want.unplaced);
  }
}

// Integers print as the unsigned value of their own width, without leading zeros: a char of -1
// gives FF, not the FFFFFFFF that widening to int would give. Floating-point values print their
// bit pattern, so 1.0F is 3F800000 and 0.0F, whose bits are all zero, is "0".
TEST(ParamsToTextConverterTest, HexFormsHaveTheWidthOfTheirType) {
  struct Row {
    const char* name;
    std::string got;
    const char* want;
  };

  const Row rows[] = {
      {"unsigned char", Convert("%x1%", static_cast<unsigned char>(255)).text, "FF"},
      {"char -1", Convert("%x1%", static_cast<char>(-1)).text, "FF"},
      {"short -1", Convert("%x1%", static_cast<short>(-1)).text, "FFFF"},
      {"unsigned short", Convert("%x1%", static_cast<unsigned short>(0xBEEF)).text, "BEEF"},
      {"long -1", Convert("%x1%", -1L).text, "FFFFFFFFFFFFFFFF"},
      {"long long -2", Convert("%x1%", -2LL).text, "FFFFFFFFFFFFFFFE"},
      {"unsigned long 4096", Convert("%x1%", 4096UL).text, "1000"},
      {"unsigned long long max", Convert("%x1%", ~0ULL).text, "FFFFFFFFFFFFFFFF"},
      {"float 1.0", Convert("%x1%", 1.0F).text, "3F800000"},
      {"double 1.0", Convert("%x1%", 1.0).text, "3FF0000000000000"},
      {"float 0.0", Convert("%x1%", 0.0F).text, "0"},
      {"bool false", Convert("%x1%", false).text, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(ParamsToTextConverterTest, PrintfMode) {
  {
    std::string text = "%d items, %s";
    ParamsToTextConverter converter(text);
    converter.UsePrintfFormat();
    converter.Put(3);
    converter.Put(std::string("x"));
    converter.Finish();
    EXPECT_EQ(text, "3 items, x");
    EXPECT_EQ(converter.TakeUnplaced(), "");
  }
  {
    // The "%%" stands before the conversion, so the Put that fills "%d" also collapses it, without
    // a call to Finish.
    std::string text = "100%% of %d";
    ParamsToTextConverter converter(text);
    converter.UsePrintfFormat();
    converter.Put(7);
    EXPECT_EQ(text, "100% of 7");
  }
  {
    // A "%%" after the last conversion is collapsed by Finish alone.
    std::string text = "%d and 5%%";
    ParamsToTextConverter converter(text);
    converter.UsePrintfFormat();
    converter.Put(1);
    EXPECT_EQ(text, "1 and 5%%");
    converter.Finish();
    EXPECT_EQ(text, "1 and 5%");
  }
  {
    // A conversion that snprintf rejects (a surrogate has no multibyte form in any locale)
    // stays in the text; its parameter goes unplaced and the next conversion still works.
    std::string text = "char %lc here, %d";
    ParamsToTextConverter converter(text);
    converter.UsePrintfFormat();
    // 0xD800 is 55296, the decimal form in which it turns up among the unplaced parameters.
    converter.Put(0xD800);
    converter.Put(7);
    converter.Finish();
    EXPECT_EQ(text, "char %lc here, 7");
    EXPECT_EQ(converter.TakeUnplaced(), "55296");
  }
  {
    // An error is never formatted, and a parameter after the last conversion has no place.
    std::string text = "%s!";
    ParamsToTextConverter converter(text);
    converter.UsePrintfFormat();
    converter.Put(KESTROVA_ERROR(0x980001, "inner"));
    converter.Put(9);
    EXPECT_EQ(text, "%s!");
    const std::string unplaced = converter.TakeUnplaced();
    // The error's text form also carries its position, so the test looks for the parts instead of
    // comparing the whole string.
    EXPECT_NE(unplaced.find("inner"), std::string::npos);
    EXPECT_NE(unplaced.find(", 9"), std::string::npos);
  }
}

// Letter and length modifier must both suit the parameter's type: "%ld" accepts a long but refuses
// an int. A refused conversion still uses up its parameter: in "%s and %d" fed 1 and 2, the 1 goes
// unplaced with "%s" and the 2 fills "%d".
TEST(ParamsToTextConverterTest, PrintfConversionMustFitTheParameterType) {
  struct Row {
    const char* name;
    Rendered got;
    Rendered want;
  };

  // The expected "(nil)" is how glibc prints a null pointer; the placeholder styles write "0" for
  // it.
  const Row rows[] = {
      {"flags, width and precision", ConvertPrintf("[%-+8.2f]", 2.5), {"[+2.50   ]", ""}},
      {"float promoted to double", ConvertPrintf("%g", 0.5F), {"0.5", ""}},
      {"char as %c", ConvertPrintf("%c", 'A'), {"A", ""}},
      {"short with h", ConvertPrintf("%hd", static_cast<short>(-3)), {"-3", ""}},
      {"unsigned long with l", ConvertPrintf("%lX", 0xABCUL), {"ABC", ""}},
      {"long long with ll", ConvertPrintf("%lld", -5LL), {"-5", ""}},
      {"string", ConvertPrintf("<%5s>", std::string("ab")), {"<   ab>", ""}},
      {"pointer", ConvertPrintf("%p", static_cast<const void*>(nullptr)), {"(nil)", ""}},
      // Each of these would make snprintf read or write memory that was never passed.
      {"%s fed an int", ConvertPrintf("a %s b", 1), {"a %s b", "1"}},
      {"%d fed a string", ConvertPrintf("%d", std::string("x")), {"%d", "x"}},
      {"%n", ConvertPrintf("%n", 1), {"%n", "1"}},
      {"star width", ConvertPrintf("%*d", 1), {"%*d", "1"}},
      {"positional", ConvertPrintf("%1$d", 1), {"%1$d", "1"}},
      {"int read as long", ConvertPrintf("%ld", 1), {"%ld", "1"}},
      {"long read as int", ConvertPrintf("%d", 1L), {"%d", "1"}},
      {"double read as long double", ConvertPrintf("%Lf", 1.0), {"%Lf", "1"}},
      {"wide string", ConvertPrintf("%ls", std::string("x")), {"%ls", "x"}},
      {"no conversion letter", ConvertPrintf("%-5", 1), {"%-5", "1"}},
      {"a rejected one does not stop the next",
       ConvertPrintf("%s and %d", 1, 2),
       {"%s and 2", "1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got.text, row.want.text);
    EXPECT_EQ(row.got.unplaced, row.want.unplaced);
  }
}

TEST(ParamsToTextConverterTest, PrintfWidthAndPrecisionAreBounded) {
  // 2^20 is 1048576, the largest width or number precision that is still formatted; 1048577 is
  // refused. The row with 18446744073709551617 is 2^64 + 1, which a wrapping 64-bit count would
  // take for a width of 1.
  constexpr std::size_t kBound = std::size_t{1} << 20;

  struct Row {
    const char* name;
    Rendered got;
    Rendered want;
  };

  // Without the bound the first rows would each render (and first measure) a gigabyte.
  const Row rows[] = {
      {"huge width", ConvertPrintf("[%999999999d]", 1), {"[%999999999d]", "1"}},
      {"huge precision of an integer", ConvertPrintf("%.999999999d", 1), {"%.999999999d", "1"}},
      {"huge precision of a double", ConvertPrintf("%.999999999f", 1.0), {"%.999999999f", "1"}},
      {"width just past the bound", ConvertPrintf("%1048577d", 1), {"%1048577d", "1"}},
      {"width that would wrap a 64-bit count",
       ConvertPrintf("%18446744073709551617d", 1),
       {"%18446744073709551617d", "1"}},
      {"a string's precision only cuts it",
       ConvertPrintf("%.999999999s", std::string("ab")),
       {"ab", ""}},
      {"a refused one does not stop the next",
       ConvertPrintf("%999999999d and %d", 1, 2),
       {"%999999999d and 2", "1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got.text, row.want.text);
    EXPECT_EQ(row.got.unplaced, row.want.unplaced);
  }

  // Both conversions sit exactly on the bound. The first gives 1048575 spaces and a 7, then comes
  // the '|', then 1048575 zeros and an 8: 2097153 characters. The size is asserted first because
  // substr throws when its start lies past the end.
  const Rendered at_bound = ConvertPrintf("%1048576d|%.1048576d", 7, 8);
  ASSERT_EQ(at_bound.text.size(), 2 * kBound + 1);
  EXPECT_EQ(at_bound.text.substr(kBound - 2, 5), " 7|00");
  EXPECT_EQ(at_bound.text.back(), '8');
  EXPECT_EQ(at_bound.unplaced, "");
}

// Switching before the first Put makes the numbering start at 0: "a" fills {0}, and 255 fills both
// {1} and, as FF, {x1}.
TEST(ParamsToTextConverterTest, BraceModeCountsFromZero) {
  std::string text = "{1}-{0}-{x1}";
  ParamsToTextConverter converter(text);
  converter.UseBraceFormat();
  converter.Put(std::string("a"));
  converter.Put(255);
  EXPECT_EQ(text, "255-a-FF");
}

// Placeholders are numbered up to 10. The tenth parameter fills "%10%", the first does not match
// it because "%1%" needs its closing sign right after the 1, and the eleventh has no number left.
TEST(ParamsToTextConverterTest, ParametersBeyondTheTableGoUnplaced) {
  const Rendered got = Convert("%10%", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  EXPECT_EQ(got.text, "10");
  EXPECT_EQ(got.unplaced, "1, 2, 3, 4, 5, 6, 7, 8, 9, 11");
}

// The second constructor argument is the offset where the converter's part begins, here just past
// each '|'. "%1% {0} %%|" is 11 characters long, so the same placeholders before that point stay
// as written.
TEST(ParamsToTextConverterTest, TextBeforeTheStartIsLeftAlone) {
  {
    std::string text = "%1% {0} %%|%1% %x1% %2%";
    ParamsToTextConverter converter(text, 11);
    converter.Put(std::string("a"));
    converter.Put(10);
    EXPECT_EQ(text, "%1% {0} %%|a 61 10");
  }
  {
    std::string text = "{0}|{0}{x0}";
    ParamsToTextConverter converter(text, 4);
    converter.UseBraceFormat();
    converter.Put(26);
    EXPECT_EQ(text, "{0}|261A");
  }
  {
    std::string text = "%d %%|%d %%";
    ParamsToTextConverter converter(text, 6);
    converter.UsePrintfFormat();
    converter.Put(4);
    // Finish respects the start as well: the "%%" before the '|' stays doubled while the last one
    // becomes a single sign.
    converter.Finish();
    EXPECT_EQ(text, "%d %%|4 %");
  }
}

// The list is handed out once, so a caller that needs it again has to keep the result. It can be
// taken right after a Put, without Finish.
TEST(ParamsToTextConverterTest, TakeUnplacedEmptiesIt) {
  std::string text = "none";
  ParamsToTextConverter converter(text);
  converter.Put(1);
  EXPECT_EQ(converter.TakeUnplaced(), "1");
  EXPECT_EQ(converter.TakeUnplaced(), "");
}

}  // namespace
}  // namespace Kestrova::Trace
