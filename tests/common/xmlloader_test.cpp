/*
 * Checks the section tree and the loaders that turn its text into typed settings. Small helpers
 * build trees in memory, so no XML is parsed here, and another turns a thrown Error into its
 * message for comparison. The cases climb from lookups in the tree, through lenient integers and
 * durations summed from unit elements, to loaders that find a tag, read its value and then apply a
 * check. The array and pair loaders come last, with what they leave in the target when an item
 * fails.
 */
#include "common/xmlloader.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace Kestrova::Xml {
namespace {

using std::chrono::nanoseconds;
using SectionPtr = std::shared_ptr<Section>;

// Builds a child with optional text under `parent`.
SectionPtr Add(const SectionPtr& parent, const std::string& name, const std::string& text = "") {
  // Both links are needed: the constructor gives the child its way up, and AddChild below makes
  // the parent list it. Only the parent's link keeps its target alive.
  auto child = std::make_shared<Section>(name, parent);
  child->AppendText(text);
  parent->AddChild(child);
  return child;
}

// Makes a section without a parent and adds the children in the order given; repeated names stay
// separate children.
SectionPtr Element(const std::string& name,
                   std::initializer_list<std::pair<const char*, const char*>> children) {
  auto section = std::make_shared<Section>(name, nullptr);
  for (const auto& [child, text] : children) {
    Add(section, child, text);
  }
  return section;
}

// Runs `body` and returns the text of the Error it threw ("" when nothing was thrown).
template <class Body>
std::string ErrorText(Body body) {
  // The returned Error tests false when the body finished without throwing.
  const Error error = InvokeCatchingError(body);
  if (!error) {
    return "";
  }
  // Only the message is rendered, without code, file or line, so expected texts stay short and
  // stable.
  return Trace::Render(error.GetMessage(), error.GetParams());
}

TEST(SectionTest, LookupsAndSharing) {
  const SectionPtr root = std::make_shared<Section>(kRootSectionName, nullptr);
  const SectionPtr program = Add(root, "FrontEndServer");
  const SectionPtr first = Add(program, "Item", "1");
  Add(program, "Item", "2");
  Add(program, "maxFiles", "5");

  // With two children of the same name, lookup returns the one added first.
  EXPECT_EQ(program->FindChild("Item"), first);
  EXPECT_EQ((*program)["Item"], first);
  // Names are matched by case: the child is "maxFiles", so "MaxFiles" is not found. FindChild
  // answers with null, while operator[] below raises an error for the same name.
  EXPECT_EQ(program->FindChild("MaxFiles"), nullptr);
  EXPECT_EQ(program->GetParent(), root);
  EXPECT_EQ(root->GetParent(), nullptr);
  // Null stands for both several children, as here, and none, as for the leaf below.
  EXPECT_EQ(program->GetOnlyChild(), nullptr);
  EXPECT_EQ(root->GetOnlyChild(), program);
  EXPECT_EQ(first->GetOnlyChild(), nullptr);

  const Error error = InvokeCatchingError([&] { (*program)["MaxFiles"]; });
  EXPECT_EQ(error.GetCode(), 0x98001BU);
  EXPECT_STREQ(error.GetFunction().GetText(), "operator[]");
  EXPECT_STREQ(error.GetFile().GetText(), "common/xmlloader");
  EXPECT_EQ(Trace::Render(error.GetMessage(), error.GetParams()), "No such tag name: MaxFiles.");

  // Copying a section does not copy its children: the copy's lookup returns the very same child
  // object.
  const Section copy = *program;
  EXPECT_EQ(copy.FindChild("Item"), first);
  std::vector<std::string> texts;
  copy.ForEachChild([&texts](const Section& child) { texts.push_back(child.GetText()); });
  // Children are visited in the order they were added.
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "5"}));

  // The program's section outlives the root, and then has no parent.
  const SectionPtr kept = program;
  // Watches the root without owning it. Its expiry while the program's section is still held shows
  // that a child does not own its parent; otherwise the two would keep each other alive.
  const std::weak_ptr<Section> weak_root = root;
  const_cast<SectionPtr&>(root).reset();  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  EXPECT_TRUE(weak_root.expired());
  EXPECT_EQ(kept->GetParent(), nullptr);
  EXPECT_EQ(kept->FindChild("Item"), first);
}

TEST(ReadIntegerTest, LenientDecimal) {
  struct Row {
    const char* text;
    int64_t as_int64;
    uint32_t as_uint32;
    int32_t as_int32;
  };

  // Reading skips leading blanks, takes a sign and stops at the first non-digit, so "0x1F" gives
  // 0, and so does text without digits. Signed results are held at the type's limits. For unsigned
  // types a minus sign wraps: "-5" gives 4294967296 - 5 = 4294967291. A magnitude too large for
  // the type gives its largest value, whatever the sign.
  const Row rows[] = {
      {"12", 12, 12, 12},
      {"12abc", 12, 12, 12},
      {"0x1F", 0, 0, 0},
      {"abc", 0, 0, 0},
      {"", 0, 0, 0},
      {"  +7", 7, 7, 7},
      {"-1", -1, 4294967295U, -1},
      {"-5", -5, 4294967291U, -5},
      {"1.5", 1, 1, 1},
      {"4294967296", 4294967296, 4294967295U, 2147483647},
      {"-2147483649", -2147483649, 2147483647U, -2147483647 - 1},
      {"99999999999999999999", INT64_MAX, 4294967295U, 2147483647},
      {"-9223372036854775808", INT64_MIN, 4294967295U, -2147483647 - 1},
      {"-99999999999999999999", INT64_MIN, 4294967295U, -2147483647 - 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ReadInteger<int64_t>(row.text), row.as_int64);
    EXPECT_EQ(ReadInteger<uint32_t>(row.text), row.as_uint32);
    EXPECT_EQ(ReadInteger<int32_t>(row.text), row.as_int32);
  }
  // Wrapping holds for 64 bits as well: minus one becomes the largest value.
  EXPECT_EQ(ReadInteger<uint64_t>("-1"), UINT64_MAX);
  // Out of range is clamped and not cut to the low byte, which would give 44.
  EXPECT_EQ(ReadInteger<uint8_t>("300"), 255);
}

TEST(DurationTest, SumsUnitElements) {
  struct Row {
    const char* name;
    SectionPtr section;
    nanoseconds want;
  };

  // Values are summed over the units, and only the sum is clamped. In the row with a part beyond
  // range, -9223372037 s is already below the smallest nanosecond count, yet the sum fits.
  // Clamping each part first would give the largest plus the smallest value, -1, in place of
  // -145224193.
  const Row rows[] = {
      {"seconds and milliseconds", Element("T", {{"Seconds", "1"}, {"Milliseconds", "500"}}),
       nanoseconds(1'500'000'000)},
      {"first of duplicates", Element("T", {{"Seconds", "5"}, {"Seconds", "7"}}),
       std::chrono::seconds(5)},
      {"negative subtracts", Element("T", {{"Minutes", "2"}, {"Seconds", "-30"}}),
       std::chrono::seconds(90)},
      {"fraction truncated", Element("T", {{"Seconds", "1.5"}}), std::chrono::seconds(1)},
      {"not a number", Element("T", {{"Seconds", "abc"}}), nanoseconds(0)},
      {"every unit",
       Element("T", {{"Hours", "1"},
                     {"Minutes", "1"},
                     {"Seconds", "1"},
                     {"Milliseconds", "1"},
                     {"Microseconds", "1"},
                     {"Nanoseconds", "1"}}),
       nanoseconds(3'661'001'001'001)},
      {"overflow saturates", Element("T", {{"Seconds", "9223372036854775807"}}),
       nanoseconds::max()},
      {"sum overflow saturates", Element("T", {{"Seconds", "9000000000"}, {"Hours", "2147483647"}}),
       nanoseconds::max()},
      {"negative overflow saturates", Element("T", {{"Seconds", "-9223372036854775807"}}),
       nanoseconds::min()},
      {"a part beyond range, the sum within",
       Element("T", {{"Nanoseconds", "9223372036854775807"}, {"Seconds", "-9223372037"}}),
       nanoseconds(-145'224'193)},  // 9223372036854775807 - 9223372037000000000
      {"a part beyond range, the sum beyond on the other side",
       Element("T", {{"Seconds", "9300000000"}, {"Hours", "-2147483647"}}), nanoseconds::min()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at a value that no row expects, so a result of 0 proves that the target was written,
    // and a leftover added to the sum would show.
    nanoseconds got{-1};
    Get(*row.section, got);
    EXPECT_EQ(got, row.want);
  }
}

TEST(DurationTest, NoUnitElementIsAnError) {
  // "Weeks" is not a known unit, so no unit element is found. That is an error, whereas a known
  // unit with unreadable text, as in the table above, counts as 0.
  const SectionPtr section = Element("RequestTimeout", {{"Weeks", "1"}});
  // The section's own text is quoted in the message, so some is given here.
  section->AppendText("text");
  nanoseconds got{};
  const Error error = InvokeCatchingError([&] { Get(*section, got); });
  EXPECT_EQ(error.GetCode(), 0x9801FFU);
  EXPECT_STREQ(error.GetFunction().GetText(), "Get");
  EXPECT_EQ(Trace::Render(error.GetMessage(), error.GetParams()),
            "Invalid duration period 'text' specified in section RequestTimeout. Use "
            "Seconds/Milliseconds/... tags.");
}

TEST(LoaderTest, ChecksAtTheEdges) {
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and each row builds its own section
    // and target.
    std::string (*run)();
    const char* want_error;
  };

  // Limits are inclusive, so rows come in pairs: the exact limit passes, and one nanosecond beyond
  // it is refused. An empty expected text means that no error is thrown.
  const Row rows[] = {
      {"1000 s accepted",
       [] {
         nanoseconds value{};
         const SectionPtr program = std::make_shared<Section>("FrontEndServer", nullptr);
         // Add returns the new child, so the calls nest: Seconds goes under RequestTimeout, not
         // beside it.
         Add(Add(program, "RequestTimeout"), "Seconds", "1000");
         return ErrorText([&] {
           LoadRequired(*program,
                        TagLoader<nanoseconds>{
                            "RequestTimeout",
                            {value, MaxChecker<std::chrono::seconds>(std::chrono::seconds(1000))}});
         });
       },
       ""},
      {"1000 s + 1 ns rejected",
       [] {
         nanoseconds value{};
         const SectionPtr program = std::make_shared<Section>("FrontEndServer", nullptr);
         const SectionPtr timeout = Add(program, "RequestTimeout");
         Add(timeout, "Seconds", "1000");
         // The limit is given in seconds but the value must not be rounded to them: cut to whole
         // seconds, 1000 s and 1 ns would pass.
         Add(timeout, "Nanoseconds", "1");
         return ErrorText([&] {
           LoadRequired(*program,
                        TagLoader<nanoseconds>{
                            "RequestTimeout",
                            {value, MaxChecker<std::chrono::seconds>(std::chrono::seconds(1000))}});
         });
       },
       "The check parameter RequestTimeout ended with error."},
      {"100 ms minimum accepted",
       [] {
         nanoseconds value{};
         const SectionPtr keep = Element("KeepConnectionTime", {{"Milliseconds", "100"}});
         return ErrorText([&] {
           // Loader reads the section it is given, whereas LoadRequired above first looks up a tag
           // inside its section.
           Loader<nanoseconds>{
               value, MinChecker<std::chrono::milliseconds>(std::chrono::milliseconds(100))}
               .Do(*keep);
         });
       },
       ""},
      {"100 ms - 1 ns rejected",
       [] {
         nanoseconds value{};
         // A negative part brings the sum just under the limit: 100000000 - 1 = 99999999 ns.
         const SectionPtr keep =
             Element("KeepConnectionTime", {{"Milliseconds", "100"}, {"Nanoseconds", "-1"}});
         return ErrorText([&] {
           Loader<nanoseconds>{
               value, MinChecker<std::chrono::milliseconds>(std::chrono::milliseconds(100))}
               .Do(*keep);
         });
       },
       "The check parameter KeepConnectionTime ended with error."},
      {"ThreadCount 0 rejected",
       [] {
         // Starts from a valid number, so the refusal must come from the 0 that was read and not
         // from the initial value.
         uint32_t value = 7;
         const SectionPtr program = Element("NetworkOptions", {{"ThreadCount", "0"}});
         return ErrorText([&] {
           LoadRequired(*program,
                        TagLoader<uint32_t>{"ThreadCount", {value, CheckMin<uint32_t, 1>()}});
         });
       },
       "The check parameter ThreadCount ended with error."},
      {"ThreadCount -1 accepted as the largest value",
       [] {
         uint32_t value = 7;
         const SectionPtr program = Element("NetworkOptions", {{"ThreadCount", "-1"}});
         LoadRequired(*program,
                      TagLoader<uint32_t>{"ThreadCount", {value, CheckMin<uint32_t, 1>()}});
         // The error column doubles as the report of a wrong value. An Error thrown by the load
         // would not be caught here, since ErrorText is not used.
         return std::string(value == 4294967295U ? "" : "wrong value");
       },
       ""},
      {"unsigned 64-bit minimum compares unsigned",
       [] {
         uint64_t value = 0;
         const SectionPtr size = Element("Limits", {{"Size", "-1"}});
         return ErrorText([&] {
           // "-1" is read as 18446744073709551615, well above 200; a signed comparison would see
           // -1 and refuse it.
           LoadRequired(*size, TagLoader<uint64_t>{"Size", {value, MinChecker<uint64_t>(200)}});
         });
       },
       ""},
      {"empty path rejected",
       [] {
         std::string value = "default";
         // The element exists but has no text, so the lookup succeeds and it is the check that
         // fails.
         const SectionPtr security = Element("Security", {{"CertificatePath", ""}});
         return ErrorText([&] {
           LoadRequired(*security, TagLoader<std::string>{"CertificatePath",
                                                          {value, CheckNonEmpty<std::string>()}});
         });
       },
       "The check parameter CertificatePath ended with error."},
      {"required key missing",
       [] {
         std::string value;
         const SectionPtr security = Element("Security", {});
         return ErrorText([&] {
           // No check is given, as it may be left out; the error comes from the lookup of the tag.
           LoadRequired(*security, TagLoader<std::string>{"CertificatePath", {value}});
         });
       },
       "No such tag name: CertificatePath."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.run(), row.want_error);
  }
}

TEST(LoaderTest, OptionalKeysFlagsAndLoad) {
  const SectionPtr section = Element("S", {{"Count", "1 000"}, {"Quiet", "false"}});
  int count = 5;
  int missing = 5;
  LoadOptional(*section, TagLoader<int>{"Count", {count}});
  // A missing optional key leaves the target alone, so the value set beforehand serves as the
  // default.
  LoadOptional(*section, TagLoader<int>{"Missing", {missing}});
  EXPECT_EQ(count, 1);  // the parser drops blanks; text given here keeps them
  EXPECT_EQ(missing, 5);
  // Presence alone sets a flag: its text is "false" and it still counts as set.
  EXPECT_TRUE(HasFlag(*section, "Quiet"));
  EXPECT_FALSE(HasFlag(*section, "Loud"));
  std::string text;
  Load(text, *(*section)["Quiet"]);
  EXPECT_EQ(text, "false");
}

TEST(ArrayLoaderTest, ReadsItemsInOrderAndAppends) {
  const SectionPtr list =
      Element("MetadataServers", {{"Item", "a:1"}, {"Other", "x"}, {"Item", "b:2"}});
  // The loader adds to what the target already holds; children with other names are skipped.
  std::vector<std::string> items = {"kept"};
  ArrayLoader<std::string>{"Item", items}.Do(*list);
  EXPECT_EQ(items, (std::vector<std::string>{"kept", "a:1", "b:2"}));

  std::vector<std::string> checked;
  const Error error = InvokeCatchingError([&] {
    ArrayLoader<std::string>{"Item", checked,
                             [](const std::string& item) {
                               // The check sees items one at a time.
                               return item != "b:2";
                             }}
        .Do(*list);
  });
  EXPECT_EQ(Trace::Render(error.GetMessage(), error.GetParams()),
            "The check array items ended with error.");
  // Loading is not undone on failure: items accepted before the refused one stay in the target,
  // and the refused one is not added. A caller that catches the error must expect a partial list.
  EXPECT_EQ(checked, std::vector<std::string>{"a:1"});
}

TEST(PairArrayLoaderTest, PairsAndTheirErrors) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Results are written straight to the given vector, which must outlive the loader. The arguments
  // are the tag of the list, the tag of each entry, the target, then the key and check for each
  // half of the pair.
  auto make = [](Pairs& target) {
    return PairArrayLoader{"CheckFiles",
                           "Pair",
                           target,
                           {"Certificate", CheckNonEmpty<std::string>()},
                           {"RevocationList", CheckNonEmpty<std::string>()}};
  };
  const SectionPtr section = std::make_shared<Section>("Security", nullptr);
  const SectionPtr files = Add(section, "CheckFiles");
  const SectionPtr pair = Add(files, "Pair");
  Add(pair, "Certificate", "ca.pem");
  Add(pair, "RevocationList", "crl.pem");
  // Only children named "Pair" are read, so this one must not raise an error.
  Add(files, "Skipped");
  Pairs pairs;
  make(pairs).Do(*section);
  EXPECT_EQ(pairs, (Pairs{{"ca.pem", "crl.pem"}}));

  // A second entry lacking one half. The first, complete entry is stored before the error, as the
  // vector shows afterwards.
  const SectionPtr incomplete = Add(files, "Pair");
  Add(incomplete, "Certificate", "other.pem");
  Pairs failing;
  EXPECT_EQ(ErrorText([&] { make(failing).Do(*section); }), "No such tag name: RevocationList.");
  EXPECT_EQ(failing, (Pairs{{"ca.pem", "crl.pem"}}));

  const SectionPtr empty_section = std::make_shared<Section>("Security", nullptr);
  const SectionPtr empty_pair = Add(Add(empty_section, "CheckFiles"), "Pair");
  // Here the key exists but is empty, so the check refuses it; in the entry above the key itself
  // was absent and the lookup failed.
  Add(empty_pair, "Certificate");
  Add(empty_pair, "RevocationList", "crl.pem");
  Pairs rejected;
  EXPECT_EQ(ErrorText([&] { make(rejected).Do(*empty_section); }),
            "The check parameter Certificate ended with error.");
  Pairs none;
  // The list itself is required: without it the loader raises an error and does not return an
  // empty result.
  EXPECT_EQ(ErrorText([&] { make(none).Do(*std::make_shared<Section>("Security", nullptr)); }),
            "No such tag name: CheckFiles.");
}

}  // namespace
}  // namespace Kestrova::Xml
