#pragma once

#include <cstdint>
#include <limits>

namespace Kestrova {

// Bounds on the fields that travel on an RPC stream. A count or length read from the wire is
// a peer's claim, not a fact: the receiver refuses one above its bound before it allocates
// anything, and grows a container only as its bytes actually arrive, so a few bytes from a
// peer can never make the server reserve gigabytes. The bounds sit far above what any request
// of the system carries (paths, version texts, region lists, directory listings).

// The longest string a receiver accepts, in bytes.
inline constexpr uint32_t kMaxReceivedStringSize = 16u << 20;
// The most elements a received vector may have.
inline constexpr uint32_t kMaxReceivedVectorCount = 16u << 20;
// The most entries a received map may have.
inline constexpr uint32_t kMaxReceivedMapCount = 1u << 20;
// Strings and vectors are read in pieces of at most this many bytes; the target grows by one
// piece at a time.
inline constexpr uint64_t kReceiveChunkBytes = 64u << 10;

// Counts and lengths are 32 bits on the wire: a container with more elements cannot be sent
// without putting the stream out of step, and is refused when it is added to a tie.
inline constexpr uint64_t kMaxSentCount = std::numeric_limits<uint32_t>::max();

}  // namespace Kestrova
