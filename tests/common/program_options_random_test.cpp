/*
 * Builds 5000 short argument lists from fragments and compares ProgramOptions::Parse with a simple
 * model written out in the test. For each list the model first works out the remaining arguments,
 * the values and whether an error is due; then a fresh ProgramOptions parses a copy of the same
 * list. The error code is compared first, and the arguments and values only when no error is due.
 */
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/program_options.h"

// Randomized command lines: Parse takes out exactly the first argument of each option, sets
// what the plain rules say, keeps every other argument in order and never reads or writes past
// the vector. Fixed seed, so a failure repeats.

namespace Kestrova {
namespace {

// No name is a prefix of another, so an argument can match one option at most.
constexpr const char* kNames[] = {"config-file", "help", "level", "usage", "version"};

TEST(ProgramOptionsRandomTest, ParseTakesTheFirstArgumentOfEachOption) {
  // Joined at random, these give forms such as "--level=-2", "--help==", "--usagex" and plain
  // words, so near misses turn up beside valid options.
  static constexpr std::string_view kFragments[] = {
      "--", "-",  "config-file", "help", "level", "usage", "version",
      "=",  "==", "x",           "-2",   "s",     " ",     "",
  };
  std::mt19937 random(99);
  // The distribution includes both ends, so the result is 0 to count - 1; count must not be 0.
  const auto pick = [&random](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> arguments;
    // Zero to six arguments of zero to four fragments each, so empty lists and empty arguments
    // occur as well.
    for (std::size_t n = pick(7); n > 0; --n) {
      std::string argument;
      for (std::size_t k = pick(5); k > 0; --k) {
        argument += kFragments[pick(std::size(kFragments))];
      }
      arguments.push_back(argument);
    }

    // The plain rules, one option at a time in name order.
    std::vector<std::string> want_left = arguments;
    // "level" has no default and is therefore absent until an argument sets it; its value is
    // compared only in that case.
    std::map<std::string, std::string> want_values = {
        {"config-file", "config.xml"}, {"help", "0"}, {"usage", "0"}, {"version", "0"}};
    bool want_error = false;
    for (const char* name : kNames) {
      const std::string pattern = std::string("--") + name;
      // The search starts at index 0: the first argument is not treated as a program name.
      for (std::size_t i = 0; i < want_left.size(); ++i) {
        const std::string argument = want_left[i];
        if (argument.rfind(pattern, 0) != 0) {
          continue;
        }
        // Removal comes before the value is looked at, so "--helpx" disappears too although it
        // sets nothing.
        want_left.erase(want_left.begin() + static_cast<std::ptrdiff_t>(i));
        std::string value;
        if (argument.size() == pattern.size()) {
          value = "";
        } else if (argument[pattern.size()] == '=') {
          value = argument.substr(pattern.size() + 1);
        } else {
          // The name runs on, as in "--helpx". The search for this option still ends here, and a
          // later "--help" stays in the list.
          break;
        }
        // "level" is a number option: an empty or non-numeric value ends the parse.
        if (std::string_view(name) == "level") {
          // A minus sign is skipped only when something follows it: "-2" is checked from the '2',
          // while a lone "-" is checked from the sign itself and rejected.
          const std::size_t first = value.size() >= 2 && value[0] == '-' ? 1 : 0;
          if (value.empty() || value.find_first_not_of("0123456789", first) != std::string::npos) {
            want_error = true;
            break;
          }
        }
        want_values[name] = value;
        break;
      }
      if (want_error) {
        break;
      }
    }

    ProgramOptions options;
    options.AddOption("config-file", std::make_unique<DefaultOption>("path", "config.xml"));
    options.AddOption("help", std::make_unique<DefaultBoolOption>("help", "false"));
    options.AddOption("level", std::make_unique<NumberOption>("level"));
    options.AddOption("usage", std::make_unique<DefaultBoolOption>("usage", "false"));
    options.AddOption("version", std::make_unique<DefaultBoolOption>("version", "false"));
    // The pointers in argv refer to these strings, so the copy must stay alive and unchanged in
    // size until the last comparison.
    std::vector<std::string> storage = arguments;
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& argument : storage) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(arguments.size());
    const Error error = InvokeCatchingError([&] { options.Parse(argc, argv.data()); });

    std::string joined;
    for (const std::string& argument : arguments) {
      joined += "[" + argument + "]";
    }
    SCOPED_TRACE(joined);
    // Together the two checks allow just this code or no error; a different code fails the round
    // either way.
    ASSERT_EQ(error.GetCode() == 0x980258, want_error);
    ASSERT_EQ(error.GetCode() == 0, !want_error);
    if (want_error) {
      continue;
    }
    // Parse has lowered argc to the number of arguments left, and the terminating null must have
    // moved down with them.
    ASSERT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
    ASSERT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + argc), want_left);
    for (const auto& [name, value] : want_values) {
      EXPECT_EQ(options.GetString(name), value) << name;
    }
  }
}

}  // namespace
}  // namespace Kestrova
