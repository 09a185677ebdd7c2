#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "common/module.h"
#include "common/xmlloader.h"

namespace Kestrova {

// One registered option: its one-line help. Every kind counts as required (IsOptional is
// false); an option is satisfied once it has a value, and every kind with a default has one
// from its registration on.
class Option {
 public:
  explicit Option(std::string help) : help_(std::move(help)) {}

  Option(const Option&) = delete;
  Option& operator=(const Option&) = delete;
  virtual ~Option() = default;

  virtual bool IsOptional() const { return false; }

  const std::string& GetHelp() const { return help_; }

 private:
  std::string help_;
};

// An option with a value from its registration on: the default text.
class DefaultOption : public virtual Option {
 public:
  DefaultOption(std::string help, std::string default_value)
      : Option(std::move(help)), default_(std::move(default_value)) {}

  // The default as registered (for a switch: "false", never the stored "0").
  const std::string& GetDefault() const { return default_; }

 private:
  std::string default_;
};

// A switch: read with ProgramOptions::GetBool.
class BoolOption : public virtual Option {
 public:
  explicit BoolOption(std::string help) : Option(std::move(help)) {}
};

// A switch with a default: on ("1") when the default is exactly "true", off ("0") otherwise.
class DefaultBoolOption : public DefaultOption, public BoolOption {
 public:
  DefaultBoolOption(const std::string& help, std::string default_value)
      : Option(help), DefaultOption(help, std::move(default_value)), BoolOption(help) {}
};

// An option whose values must be decimal integers (see ProgramOptions::Set).
class NumberOption : public virtual Option {
 public:
  explicit NumberOption(std::string help) : Option(std::move(help)) {}
};

// Named string values given on the command line as --name or --name=value and, for the
// module, as elements of the program's section. Used on the main thread only; no locking.
class ProgramOptions {
 public:
  // Registers `option` under `name`, replacing an option registered under that name, and
  // gives a default option its value.
  void AddOption(const std::string& name, std::unique_ptr<Option> option);

  // For each option in name order, takes the first argument beginning with "--name" out of
  // `argv` (the rest moves down, argc shrinks, argv[argc] becomes null) and reads it:
  // "--name" sets the empty value, "--name=value" sets value; an argument that merely begins
  // with "--name" (such as "--names" or "--name-2=x") is dropped without effect. A second
  // argument for one option stays in the vector, as does any argument of no option.
  // argv[0], the program path, is searched too. Throws the errors of Set.
  void Parse(int& argc, char** argv);

  // Stores the value. Throws 0x980007 "no such option: '%1%'." for an unregistered name and
  // 0x980258 "Parameter '%1%' is not a number or is empty: '%2%'." when a NumberOption's value
  // is not an optional '-' (on two or more characters) followed by decimal digits. A failing
  // call leaves the stored value unchanged.
  void Set(const std::string& name, const std::string& value);

  // The stored value. Throws 0x980032 "--%1% command line parameter not found." when the
  // option has no value or does not exist.
  std::string GetString(const std::string& name) const;

  // The value read leniently as a decimal integer (Xml::ReadInteger): not a number gives 0,
  // "-1" the largest unsigned value. Throws as GetString.
  template <class T>
  T Get(const std::string& name) const {
    return Xml::ReadInteger<T>(GetString(name));
  }

  // True for "", "true" or a number other than 0; false otherwise ("0", "false", "no").
  // Throws as GetString.
  bool GetBool(const std::string& name) const;

  // True when every required option has a value.
  bool AllSet() const;

  // "Could not find options: " and one "\t--name" line per required option without a value.
  // Every line is flushed.
  void PrintMissing(std::ostream& stream) const;

  // "Options: " and one line per option in name order: "\t--name: help", with
  // " [default: <default as registered>]" for options with a default. Every line is flushed.
  void PrintUsage(std::ostream& stream) const;

  // Sets every option that has a child element of its name (the first one) to that element's
  // whole text, replacing the command line's value or the default. Throws the errors of Set.
  void Configure(const Xml::Section& section);

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, std::shared_ptr<Option>> options_;
};

// The first module: the program options whose values the configuration file may override.
// A reload does not touch them; start and stop do nothing.
class ProgramOptionsModule : public Module<ProgramOptionsModule>, public ProgramOptions {
 public:
  ProgramOptionsModule() = default;

  void LoadConfiguration(const Xml::Section& section) override { Configure(section); }

  void Start() {}

  void Stop() {}
};

}  // namespace Kestrova
