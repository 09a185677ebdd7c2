/*
 * Keeps option values as plain text beside a map of the registered options, and converts them only
 * when they are read. AddOption, Parse and Configure all write through Set, so its checks cover
 * defaults, arguments and configuration alike, and the later call wins. AllSet and PrintMissing
 * apply one test, so the names printed are exactly those that make AllSet false.
 */
#include "common/program_options.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "common/exception.h"

namespace Kestrova {
namespace {

bool IsDecimalInteger(const std::string& value) {
  if (value.empty()) {
    return false;
  }
  // A lone "-" is no number, so the sign needs at least one character after it.
  const std::size_t first = value.size() >= 2 && value[0] == '-' ? 1 : 0;
  // Checks the form, not the range: "-12" is tested from the '1' on, while "+5" and "1.5" fail.
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(first), value.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The function that Set's failures record: the name of the string instance of Set, which
// error reports (and the log readers that match them) have always shown for these failures.
Trace::Text SetFunctionText() {
  return KESTROVA_TEXT("Set<std::basic_string<char> >");
}

}  // namespace

void ProgramOptions::AddOption(const std::string& name, std::unique_ptr<Option> option) {
  std::shared_ptr<Option> owned(std::move(option));
  // Must come before the default is stored, because Set throws for a name not yet in this map.
  options_[name] = owned;
  // Tested before the general case: a switch with a default is a DefaultOption too, and would
  // otherwise store its default text instead of "1" or "0".
  if (dynamic_cast<const DefaultBoolOption*>(owned.get()) != nullptr) {
    const auto& with_default = dynamic_cast<const DefaultOption&>(*owned);
    Set(name, with_default.GetDefault() == "true" ? "1" : "0");
  } else if (const auto* with_default = dynamic_cast<const DefaultOption*>(owned.get())) {
    Set(name, with_default->GetDefault());
  }
}

void ProgramOptions::Parse(int& argc, char** argv) {
  for (const auto& entry : options_) {
    const std::string& name = entry.first;
    const std::string pattern = "--" + name;
    for (int i = 0; i < argc; ++i) {
      const std::string argument = argv[i] != nullptr ? argv[i] : "";
      if (argument.compare(0, pattern.size(), pattern) != 0) {
        continue;
      }
      // Only pointers move, and `argument` is a copy, so it stays usable below. With argc 3 and a
      // match at 1, argv[2] moves to slot 1, argc becomes 2 and argv[2] becomes null.
      std::move(argv + i + 1, argv + argc, argv + i);
      --argc;
      argv[argc] = nullptr;
      if (argument.size() == pattern.size()) {
        Set(name, "");
      } else if (argument[pattern.size()] == '=') {
        Set(name, argument.substr(pattern.size() + 1));
      }
      // Even a dropped argument ends the search for this name.
      break;
    }
  }
}

void ProgramOptions::Set(const std::string& name, const std::string& value) {
  const auto option = options_.find(name);
  if (option == options_.end()) {
    throw ErrorT<0x980007>(__LINE__, KESTROVA_SOURCE_TEXT, SetFunctionText(),
                           KESTROVA_TEXT("no such option: '%1%'."), name);
  }
  // A bare "--name" arrives here as "", which a number option refuses.
  if (dynamic_cast<const NumberOption*>(option->second.get()) != nullptr &&
      !IsDecimalInteger(value)) {
    throw ErrorT<0x980258>(__LINE__, KESTROVA_SOURCE_TEXT, SetFunctionText(),
                           KESTROVA_TEXT("Parameter '%1%' is not a number or is empty: '%2%'."),
                           name, value);
  }
  values_[name] = value;
}

std::string ProgramOptions::GetString(const std::string& name) const {
  const auto value = values_.find(name);
  if (value == values_.end()) {
    KESTROVA_THROW(0x980032, "--%1% command line parameter not found.", name);
  }
  return value->second;
}

bool ProgramOptions::GetBool(const std::string& name) const {
  const std::string value = GetString(name);
  // The texts come first because the lenient read would turn both into 0; "-1" reads as non-zero
  // and so counts as true.
  return value.empty() || value == "true" || Get<unsigned int>(name) != 0;
}

bool ProgramOptions::AllSet() const {
  return std::all_of(options_.begin(), options_.end(), [this](const auto& entry) {
    return entry.second->IsOptional() || values_.contains(entry.first);
  });
}

void ProgramOptions::PrintMissing(std::ostream& stream) const {
  stream << "Could not find options: " << std::endl;
  for (const auto& [name, option] : options_) {
    if (!option->IsOptional() && !values_.contains(name)) {
      stream << "\t--" << name << std::endl;
    }
  }
}

void ProgramOptions::PrintUsage(std::ostream& stream) const {
  stream << "Options: " << std::endl;
  for (const auto& [name, option] : options_) {
    const bool optional = option->IsOptional();
    stream << "\t--" << (optional ? "[" : "") << name << ": " << option->GetHelp();
    if (const auto* with_default = dynamic_cast<const DefaultOption*>(option.get())) {
      stream << " [default: " << with_default->GetDefault() << "]";
    }
    stream << (optional ? "]" : "") << std::endl;
  }
}

void ProgramOptions::Configure(const Xml::Section& section) {
  for (const auto& entry : options_) {
    // Looking up by option name means elements that match no option are ignored instead of raising
    // Set's error. If a Set throws, options earlier in name order keep their new values.
    if (const std::shared_ptr<Xml::Section> element = section.FindChild(entry.first)) {
      Set(entry.first, element->GetText());
    }
  }
}

}  // namespace Kestrova
