/*
 * Pins down how ProgramOptions registers, parses, checks, converts and prints options, and how
 * ProgramOptionsModule lets configuration elements replace values from the command line. Most
 * cases are tables whose rows start from a fresh object, so no value carries over from one row to
 * the next. AddBuiltins supplies the common options, ParseArguments turns strings into the argc
 * and argv that Parse edits in place, and InvokeCatchingError turns a thrown error into a value
 * that can be inspected.
 */
#include "common/program_options.h"

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"

namespace Kestrova {
namespace {

// The four options every program registers.
void AddBuiltins(ProgramOptions& options) {
  // Registered out of name order on purpose of the listing checks: UsageText expects the lines
  // sorted by name.
  options.AddOption("config-file",
                    std::make_unique<DefaultOption>("path to configuration file", "config.xml"));
  options.AddOption("version",
                    std::make_unique<DefaultBoolOption>("print version of application", "false"));
  options.AddOption("usage",
                    std::make_unique<DefaultBoolOption>("print usage of application", "false"));
  options.AddOption("help",
                    std::make_unique<DefaultBoolOption>("print usage of application", "false"));
}

// Fills the message template with its parameters, giving the complete text that the tests compare.
std::string Message(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

// Runs Parse over `arguments` and returns what is left in the vector.
std::vector<std::string> ParseArguments(ProgramOptions& options,
                                        const std::vector<std::string>& arguments) {
  // Parse needs writable char pointers, so they point into a local copy. Growing argv moves only
  // the pointers, not the strings.
  std::vector<std::string> storage = arguments;
  std::vector<char*> argv;
  for (std::string& argument : storage) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  options.Parse(argc, argv.data());
  EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
  // The remaining arguments are copied into new strings before the local storage goes away.
  return {argv.begin(), argv.begin() + argc};
}

TEST(ProgramOptionsTest, ParseTakesOneArgumentPerOption) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> want;  // values that differ from the defaults
    std::vector<std::string> left;
  };

  // "--versions" begins with "--version" but has no '=' after it, so it is removed and the option
  // keeps its default "0". A second "--help=0" stays, since one argument per option is taken.
  const Row rows[] = {
      {"nothing given", {"prog"}, {}, {"prog"}},
      {"value and switch",
       {"prog", "--config-file=/etc/x.xml", "--version", "--other=1"},
       {{"config-file", "/etc/x.xml"}, {"version", ""}},
       {"prog", "--other=1"}},
      {"no equals sets the empty value",
       {"prog", "--config-file"},
       {{"config-file", ""}},
       {"prog"}},
      {"empty after equals", {"prog", "--usage="}, {{"usage", ""}}, {"prog"}},
      {"longer word is dropped", {"prog", "--versions", "--config-file-2=x"}, {}, {"prog"}},
      {"second occurrence stays",
       {"prog", "--help", "--help=0"},
       {{"help", ""}},
       {"prog", "--help=0"}},
      {"single dash is not an option", {"prog", "-help", "help"}, {}, {"prog", "-help", "help"}},
      {"value keeps later equals signs",
       {"prog", "--config-file=a=b"},
       {{"config-file", "a=b"}},
       {"prog"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramOptions options;
    AddBuiltins(options);
    EXPECT_EQ(ParseArguments(options, row.arguments), row.left);
    // Start from the defaults and overlay the row's values, so options that the row does not
    // mention are checked for staying untouched. A "false" default reads back as "0".
    std::map<std::string, std::string> want = {
        {"config-file", "config.xml"}, {"help", "0"}, {"usage", "0"}, {"version", "0"}};
    for (const auto& [name, value] : row.want) {
      want[name] = value;
    }
    for (const auto& [name, value] : want) {
      EXPECT_EQ(options.GetString(name), value) << name;
    }
  }
}

TEST(ProgramOptionsTest, SwitchForms) {
  struct Row {
    const char* argument;
    bool want;
  };

  // An empty value and exactly "true" switch on, and so does a number other than zero, even after
  // a space as in " 2". Other words, "yes" and "True" included, switch off.
  const Row rows[] = {
      {"--usage", true},        {"--usage=", true},    {"--usage=true", true},
      {"--usage=1", true},      {"--usage=-1", true},  {"--usage=0", false},
      {"--usage=false", false}, {"--usage=no", false}, {"--usage=yes", false},
      {"--usage=True", false},  {"--usage= 2", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    ProgramOptions options;
    AddBuiltins(options);
    ParseArguments(options, {"prog", row.argument});
    EXPECT_EQ(options.GetBool("usage"), row.want);
  }
}

// The default text is turned into "1" or "0" and the comparison is case sensitive, so "True" ends
// up as "0".
TEST(ProgramOptionsTest, DefaultSwitchIsOnOnlyForExactlyTrue) {
  ProgramOptions options;
  options.AddOption("a", std::make_unique<DefaultBoolOption>("a", "true"));
  options.AddOption("b", std::make_unique<DefaultBoolOption>("b", "True"));
  EXPECT_EQ(options.GetString("a"), "1");
  EXPECT_EQ(options.GetString("b"), "0");
}

TEST(ProgramOptionsTest, NumberOptionAcceptsOnlyDecimalIntegers) {
  struct Row {
    const char* value;
    bool accepted;
  };

  // An optional minus sign and at least one digit are required. Size does not matter: the
  // twenty-digit value is accepted although it exceeds 64 bits.
  const Row rows[] = {
      {"-12", true},  {"007", true},  {"0", true},   {"99999999999999999999", true},
      {"", false},    {"-", false},   {"+5", false}, {"1e3", false},
      {"12 ", false}, {"--1", false}, {" 1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    ProgramOptions options;
    options.AddOption("count", std::make_unique<NumberOption>("count"));
    // A known earlier value lets the rejected rows show that a failed Set leaves "5" in place.
    options.Set("count", "5");
    const Error error = InvokeCatchingError([&] { options.Set("count", row.value); });
    if (row.accepted) {
      EXPECT_FALSE(error) << error.ToString();
      // The text is kept as given, so "007" does not become "7".
      EXPECT_EQ(options.GetString("count"), row.value);
    } else {
      EXPECT_EQ(error.GetCode(), 0x980258u);
      EXPECT_STREQ(error.GetFunction().GetText(), "Set<std::basic_string<char> >");
      EXPECT_EQ(Message(error),
                std::string("Parameter 'count' is not a number or is empty: '") + row.value + "'.");
      EXPECT_EQ(options.GetString("count"), "5");
    }
  }
}

// DefaultOption accepts any of these texts, and conversion happens in Get. "-1" wraps to
// 4294967295 for a 32-bit unsigned int, "12abc" yields its leading 12, and "abc" without digits
// yields 0 instead of an error.
TEST(ProgramOptionsTest, NumbersAreReadLeniently) {
  ProgramOptions options;
  options.AddOption("n", std::make_unique<DefaultOption>("n", "-1"));
  EXPECT_EQ(options.Get<unsigned int>("n"), 4294967295u);
  options.Set("n", "12abc");
  EXPECT_EQ(options.Get<unsigned int>("n"), 12u);
  options.Set("n", "abc");
  EXPECT_EQ(options.Get<unsigned int>("n"), 0u);
}

TEST(ProgramOptionsTest, UnknownAndUnsetNamesFail) {
  ProgramOptions options;
  // A plain Option has no default, so it is registered but has no value.
  options.AddOption("plain", std::make_unique<Option>("plain help"));

  Error error = InvokeCatchingError([&] { options.Set("nope", "1"); });
  EXPECT_EQ(error.GetCode(), 0x980007u);
  EXPECT_EQ(Message(error), "no such option: 'nope'.");
  EXPECT_STREQ(error.GetFile().GetText(), "common/program_options");
  EXPECT_STREQ(error.GetFunction().GetText(), "Set<std::basic_string<char> >");

  // Reading does not tell the two cases apart: a registered option without a value and an unknown
  // name give the same error. It is reported from GetString although GetBool was called.
  for (const char* name : {"plain", "nope"}) {
    SCOPED_TRACE(name);
    error = InvokeCatchingError([&] { options.GetBool(name); });
    EXPECT_EQ(error.GetCode(), 0x980032u);
    EXPECT_EQ(Message(error), std::string("--") + name + " command line parameter not found.");
    EXPECT_STREQ(error.GetFunction().GetText(), "GetString");
  }
}

TEST(ProgramOptionsTest, UsageText) {
  ProgramOptions options;
  AddBuiltins(options);
  // Setting a value first shows that the usage text prints the registered default, "false", and
  // neither the current value nor the stored "0".
  ParseArguments(options, {"prog", "--version=1"});
  std::ostringstream usage;
  options.PrintUsage(usage);
  EXPECT_EQ(usage.str(),
            "Options: \n"
            "\t--config-file: path to configuration file [default: config.xml]\n"
            "\t--help: print usage of application [default: false]\n"
            "\t--usage: print usage of application [default: false]\n"
            "\t--version: print version of application [default: false]\n");
}

TEST(ProgramOptionsTest, MissingOptionsAreListed) {
  ProgramOptions options;
  AddBuiltins(options);
  std::ostringstream log;
  // Defaults count as set, so nothing is missing here, yet PrintMissing still writes its heading.
  EXPECT_TRUE(options.AllSet());
  options.PrintMissing(log);
  EXPECT_EQ(log.str(), "Could not find options: \n");

  // Added in reverse order to show that missing options are listed by name.
  options.AddOption("zeta", std::make_unique<NumberOption>("zeta"));
  options.AddOption("alpha", std::make_unique<BoolOption>("alpha"));
  EXPECT_FALSE(options.AllSet());
  // Empties the stream; otherwise the second listing would follow the first.
  log.str("");
  options.PrintMissing(log);
  EXPECT_EQ(log.str(), "Could not find options: \n\t--alpha\n\t--zeta\n");

  // An empty value is valid for a switch and counts as set, whereas the number option needs
  // digits.
  options.Set("alpha", "");
  options.Set("zeta", "3");
  EXPECT_TRUE(options.AllSet());
}

TEST(ProgramOptionsModuleTest, ConfigurationOverridesTheCommandLine) {
  ProgramOptionsModule module;
  // Constructing the module is enough to publish it through the static instance pointer.
  EXPECT_EQ(Module<ProgramOptionsModule>::instance.load(), &module);
  AddBuiltins(module);
  ParseArguments(module, {"prog", "--config-file=/cmd.xml", "--help=1"});

  auto section = std::make_shared<Xml::Section>("FrontEndServer", nullptr);
  // "config-file" appears twice to show which element wins when a name is repeated.
  for (const auto& [name, text] :
       {std::pair{"config-file", "/etc/file.xml"}, std::pair{"usage", ""},
        std::pair{"config-file", "/later.xml"}}) {
    auto child = std::make_shared<Xml::Section>(name, section);
    child->AppendText(text);
    section->AddChild(child);
  }
  // Loading comes after parsing, so both sources have had their say on "config-file".
  module.LoadConfiguration(*section);

  // The element beats "/cmd.xml" from the command line, and the first element beats the later
  // "/later.xml".
  EXPECT_EQ(module.GetString("config-file"), "/etc/file.xml");
  EXPECT_TRUE(module.GetBool("usage"));  // an empty element switches on
  EXPECT_TRUE(module.GetBool("help"));   // no element: the command line's value stays
  EXPECT_FALSE(module.GetBool("version"));
}

}  // namespace
}  // namespace Kestrova
