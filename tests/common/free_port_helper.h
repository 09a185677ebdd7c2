#pragma once

#include <cstdint>

namespace Kestrova::Testing {

// A port of 127.0.0.1 that the kernel handed out a moment ago and that nobody holds now (0 when
// none could be had). Another process may take it before the caller binds it: callers that
// start a server on it try again with a new port when the bind fails.
uint16_t FreeLoopbackPort();

}  // namespace Kestrova::Testing
