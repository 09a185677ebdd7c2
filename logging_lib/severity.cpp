#include "logging_lib/severity.h"

#include <syslog.h>

#include <bit>

namespace Kestrova::LoggingLib {
namespace {

// Indexed by the bit position, Debug first. Event and Raredump share a priority on purpose:
// the system log has fewer levels than we have severities.
constexpr SeverityStyle kStyles[8] = {
    {"    ", "\033[38;5;6m", LOG_DEBUG},   {".   ", "\033[38;5;14m", LOG_INFO},
    {"..  ", "\033[38;5;10m", LOG_NOTICE}, {"... ", "\033[38;5;15m", LOG_NOTICE},
    {"!   ", "\033[38;5;3m", LOG_WARNING}, {"!!  ", "\033[38;5;11m", LOG_ERR},
    {"!!! ", "\033[38;5;1m", LOG_CRIT},    {"!!!!", "\033[38;5;13m", LOG_ALERT},
};

}  // namespace

const SeverityStyle& StyleOf(uint8_t severity) noexcept {
  if (severity == 0) {
    return kStyles[0];
  }
  return kStyles[std::bit_width(severity) - 1];
}

}  // namespace Kestrova::LoggingLib
