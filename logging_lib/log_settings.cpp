/*
 * Turns the "LoggingSettings" section into plain settings objects that the log writer reads.
 * LoggingSettings::Load hands each child element it finds to the matching output or queue loader,
 * and every output loader picks its filter before its own fields. Terminal detection and the
 * combined filter are separate steps; the combined filter must come after loading, because it
 * takes the filters as they are at that moment.
 */
#include "logging_lib/log_settings.h"

#include <unistd.h>

#include <limits>
#include <sstream>
#include <utility>
#include <vector>

namespace Kestrova::LoggingLib {
namespace {

constexpr unsigned kMiBShift = 20;

// Stream extraction in numeric form, failures unexamined: existing configurations write
// "0"/"1" and some carry texts such as "true" that have always read as false.
bool ReadNumericBool(const std::string& text) {
  std::istringstream stream(text);
  bool value = false;
  // Without boolalpha the text is parsed as an integer: "2" sets the fail bit yet still stores
  // true, while "true" fails to parse and stores false.
  stream >> value;
  return value;
}

void LoadOptionalBool(const Xml::Section& output, const char* name, bool& target) {
  if (const std::shared_ptr<Xml::Section> element = output.FindChild(name)) {
    target = ReadNumericBool(element->GetText());
  }
}

// A shifted count that does not fit would wrap to a tiny limit (rotating on every record) or
// a tiny retention size (deleting every file); the largest value is the closest safe reading.
uint64_t MiBToBytes(uint64_t mebibytes) {
  // The bound is 2^44 - 1. One more, 2^44, would shift to exactly 0, while 128 gives 134217728.
  if (mebibytes > (std::numeric_limits<uint64_t>::max() >> kMiBShift)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return mebibytes << kMiBShift;
}

constexpr uint8_t kAllButDebug = 0xFE;

}  // namespace

void OutputSettings::LoadFilter(const Xml::Section& output) {
  const std::shared_ptr<Xml::Section> element = output.FindChild("Filter");
  const std::shared_ptr<Xml::Section> only = element ? element->GetOnlyChild() : nullptr;
  filter = only ? Filters::CreateFilter(*only) : std::make_shared<Filters::Levels>(kAllButDebug);
}

void TextOutputSettings::Load(const Xml::Section& output) {
  LoadFilter(output);
  LoadOptionalBool(output, "WithHeader", WithHeader);
  LoadOptionalBool(output, "WithContexts", WithContexts);
  LoadOptionalBool(output, "WithTimestamp", WithTimestamp);
}

void TextOutputSettings::SetColourFromTerminal(int descriptor) {
  // A closed or invalid descriptor makes isatty return 0 as well, so it simply leaves colour off.
  colour = isatty(descriptor) == 1;
}

void BinaryOutputSettings::Load(const Xml::Section& binary) {
  LoadFilter(binary);
  Xml::LoadRequired(binary, Xml::TagLoader<std::string>{"LogFilePrefix", {LogFilePrefix}});

  // Must be read before the retention policy, whose minimum derives from it: the default of 128
  // MiB demands a "Size" of at least 256.
  if (const std::shared_ptr<Xml::Section> element = binary.FindChild("LogFileSizeLimit")) {
    uint64_t limit_mebibytes = 0;
    Xml::Load(limit_mebibytes, *element);
    LogFileSizeLimit = MiBToBytes(limit_mebibytes);
  }

  if (const std::shared_ptr<Xml::Section> policy = binary.FindChild("RetentionPolicy")) {
    if (const std::shared_ptr<Xml::Section> limits = policy->FindChild("Limits")) {
      // Keeping less than two files' worth would delete the file being written.
      const uint64_t minimum = (LogFileSizeLimit >> kMiBShift) * 2;
      uint64_t size_mebibytes = 0;
      Xml::Loader<uint64_t>{size_mebibytes, Xml::MinChecker<uint64_t>(minimum)}.Do(
          *(*limits)["Size"]);
      retention_size = MiBToBytes(size_mebibytes);
    }
  }

  // Absence of the flag leaves the current value alone; it does not reset it to false.
  if (Xml::HasFlag(binary, "UseLocalTime")) {
    UseLocalTime = true;
  }
}

void QueueSettings::Load(const Xml::Section& queue) {
  // Both defaults survive only when "Queue" is absent altogether; an element holding just one
  // threshold throws.
  Xml::LoadRequired(queue, Xml::TagLoader<uint64_t>{"OverloadThreshold", {OverloadThreshold}});
  Xml::LoadRequired(queue, Xml::TagLoader<uint64_t>{"HighLoadThreshold", {HighLoadThreshold}});
}

void LoggingSettings::Load(const Xml::Section& program) {
  const std::shared_ptr<Xml::Section> settings = program["LoggingSettings"];
  const std::pair<const char*, TextOutputSettings*> text_outputs[] = {
      {"Clog", &clog}, {"Cout", &cout}, {"Cerr", &cerr}, {"Syslog", &syslog}};
  for (const auto& [name, output] : text_outputs) {
    if (const std::shared_ptr<Xml::Section> element = settings->FindChild(name)) {
      output->Load(*element);
    }
  }
  if (const std::shared_ptr<Xml::Section> element = settings->FindChild("Binary")) {
    binary.Load(*element);
  }
  if (const std::shared_ptr<Xml::Section> element = settings->FindChild("Queue")) {
    queue.Load(*element);
  }
}

// Touches only the colour fields, which Load never sets, so neither call undoes the other.
void LoggingSettings::DetectTerminals() {
  cout.SetColourFromTerminal(STDOUT_FILENO);
  cerr.SetColourFromTerminal(STDERR_FILENO);
  clog.SetColourFromTerminal(STDERR_FILENO);
}

std::shared_ptr<Filters::Or> LoggingSettings::CombinedFilter() const {
  // Copies the shared pointers, so a later Load, which replaces them, would not reach a filter
  // already built here.
  std::vector<std::shared_ptr<Filters::Filter>> filters = {clog.filter, cout.filter, cerr.filter,
                                                           syslog.filter, binary.filter};
  return std::make_shared<Filters::Or>(std::move(filters));
}

}  // namespace Kestrova::LoggingLib
