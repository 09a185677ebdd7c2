#pragma once

#include <cstdint>

namespace Kestrova::LoggingLib {

// Severities: one bit each of an unsigned 8-bit value. A message carries exactly one of them;
// logging objects, filters and outputs work with masks, which are unions of these bits.
inline constexpr uint8_t kDebug = 0x01;
inline constexpr uint8_t kInfo = 0x02;
inline constexpr uint8_t kEvent = 0x04;
inline constexpr uint8_t kRaredump = 0x08;
inline constexpr uint8_t kWarning = 0x10;
inline constexpr uint8_t kMinor = 0x20;
inline constexpr uint8_t kMajor = 0x40;
inline constexpr uint8_t kCritical = 0x80;

// Every severity.
inline constexpr uint8_t kAllSeverities = 0xFF;

// How a severity shows in a text line and which system-log priority it maps to.
struct SeverityStyle {
  // Four characters that open every text line.
  const char* marker;
  // Selects the line's foreground colour from the terminal's 256-colour palette.
  const char* colour;
  // LOG_DEBUG (7) to LOG_ALERT (1), without facility bits.
  int syslog_priority;
};

// The style of `severity`. A value that is not a single severity bit (a mask passed where a
// severity belongs) gets the style of its highest bit, and 0 that of Debug, so a caller's
// mistake still yields a readable line. Thread-safe; the texts are constants.
const SeverityStyle& StyleOf(uint8_t severity) noexcept;

}  // namespace Kestrova::LoggingLib
