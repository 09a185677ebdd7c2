#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/xmlloader.h"
#include "logging_lib/log_filter.h"

namespace Kestrova::LoggingLib {

// The settings of the log outputs and the queue, read once from "LoggingSettings" on the main
// thread before the log writer thread exists, and only read afterwards. Each loader changes
// only the fields whose elements it finds; what it does not find keeps its value. Loaders throw
// the configuration layer's errors; fields loaded before the error keep their new values.

// The head of every output's settings.
struct OutputSettings {
  // From the output element's first "Filter" child: when it holds exactly one element, the
  // filter that element describes (empty for an unknown name: the output writes nothing);
  // otherwise, or without "Filter", a filter passing every severity but Debug.
  void LoadFilter(const Xml::Section& output);

  // Empty: the output writes nothing.
  std::shared_ptr<Filters::Filter> filter;
};

// "Clog", "Cout", "Cerr" or "Syslog".
struct TextOutputSettings : OutputSettings {
  // The filter, then "WithHeader", "WithContexts", "WithTimestamp", each a number: 0 is
  // false, any other number true, and a text that does not start with a number (such as
  // "true", or nothing) false. Nothing is reported, as configurations in use rely on.
  void Load(const Xml::Section& output);

  // Colour is used only when `descriptor` is a terminal now; it is never configured.
  void SetColourFromTerminal(int descriptor);

  // The switches carry the names of their configuration elements.
  // NOLINTBEGIN(readability-identifier-naming)
  bool WithHeader = false;
  bool WithContexts = true;
  // No effect for the system log.
  bool WithTimestamp = true;
  // NOLINTEND(readability-identifier-naming)
  bool colour = false;
};

// "Binary".
struct BinaryOutputSettings : OutputSettings {
  static constexpr uint64_t kDefaultSizeLimit = uint64_t{128} << 20;

  // The filter; "LogFilePrefix" (required, 0x98001B when absent, empty text accepted);
  // "LogFileSizeLimit" in MiB (optional); "RetentionPolicy"/"Limits"/"Size" in MiB (optional
  // "RetentionPolicy" and "Limits", required "Size" inside "Limits"), which must be at least
  // twice the size limit in MiB, else 0x9801FF "The check parameter %1% ended with error."
  // with "Size" and the retention size unchanged; the "UseLocalTime" flag (presence alone).
  // MiB counts whose byte count exceeds 64 bits store the largest value rather than wrap.
  void Load(const Xml::Section& binary);

  // The settings carry the names of their configuration elements.
  // NOLINTBEGIN(readability-identifier-naming)
  std::string LogFilePrefix;
  // Bytes; the current file is closed at this size.
  uint64_t LogFileSizeLimit = kDefaultSizeLimit;
  // NOLINTEND(readability-identifier-naming)
  // Bytes of binary log files to keep; 0 keeps everything.
  uint64_t retention_size = 0;
  // File-name time stamps in local time, without the "UTC_" mark.
  bool UseLocalTime = false;  // NOLINT(readability-identifier-naming)
};

// "Queue".
struct QueueSettings {
  // "OverloadThreshold", then "HighLoadThreshold", both required (0x98001B naming the missing
  // one). Their order is not checked.
  void Load(const Xml::Section& queue);

  // The thresholds carry the names of their configuration elements.
  // NOLINTBEGIN(readability-identifier-naming)
  // Above this many queued messages the writer drops the oldest ...
  uint64_t OverloadThreshold = 0x80000;
  // ... down to this many.
  uint64_t HighLoadThreshold = 0x40000;
  // NOLINTEND(readability-identifier-naming)
};

// Everything under "LoggingSettings".
struct LoggingSettings {
  // From the program's section: "LoggingSettings" is required (0x98001B); inside it the first
  // "Clog", "Cout", "Cerr", "Syslog", "Binary" and "Queue", each optional; an absent output
  // keeps an empty filter and writes nothing. Other children are ignored.
  void Load(const Xml::Section& program);

  // Colour for Cout when descriptor 1 is a terminal, for Cerr and Clog (both the standard
  // error stream) when descriptor 2 is; never for Syslog.
  void DetectTerminals();

  // An `Or` over the filters of Clog, Cout, Cerr, Syslog and Binary in that order, empty ones
  // left out: its `LevelsFor` gives every logging object its mask.
  std::shared_ptr<Filters::Or> CombinedFilter() const;

  TextOutputSettings clog;
  TextOutputSettings cout;
  TextOutputSettings cerr;
  TextOutputSettings syslog;
  BinaryOutputSettings binary;
  QueueSettings queue;
};

}  // namespace Kestrova::LoggingLib
