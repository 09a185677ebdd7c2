#pragma once

#include <cstdint>

namespace Kestrova::FesRequests {

// The redirect format that the handshake response carries, 2 bytes on the wire. The RPC field
// code must know it before the handshake request class exists, so it lives here; that class
// names it `Handshake::RedirectFormat` through an alias of this type, never a second enum.
// Any 16-bit value is a valid value: the field code copies the wire bytes as they are.
enum class HandshakeRedirectFormat : uint16_t {
};

}  // namespace Kestrova::FesRequests
