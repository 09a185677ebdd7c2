#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <string>

namespace Kestrova::Network {

// A socket address: a copy of a platform socket address (IPv4, IPv6 or any family that fits
// in 110 bytes) and its length. Length 0 is the empty endpoint. For IPv4 and IPv6 the first
// two bytes are the family (host order) and the next two the port (network order).
//
// A plain value; copy it freely. Building one from text blocks in the system resolver: do it
// at configuration time, never on a multiplexer thread.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): a copy is as cheap as a move.
class EndPoint {
 public:
  // The bytes an endpoint can hold.
  static constexpr uint32_t kCapacity = 110;

  // The empty endpoint.
  EndPoint() noexcept = default;
  EndPoint(const EndPoint& other) noexcept;
  // Self-assignment does nothing. A source whose length exceeds kCapacity throws
  // ErrorT<0x980044> "Source length %1% exceeds data size %2%".
  EndPoint& operator=(const EndPoint& other);

  // "host:port": the text before the last ':' is resolved and the first address it gives is
  // taken; the low 16 bits of the number after it become the port. Brackets are not
  // recognised ("[::1]:80" asks for the host "[::1]"), so an IPv6 host needs a port after it.
  // Empty text, an empty host or a host that does not resolve give the empty endpoint; never
  // throws for bad text.
  explicit EndPoint(const std::string& text);

  // Fills `list` (cleared first) with every address the resolver gives for `host` and `port`
  // (0: no service), in the resolver's order, leaving out addresses longer than kCapacity.
  // Asks with no hints, so one host usually gives several entries. Returns whether the list is
  // not empty; a null or empty host or a failed look-up gives false.
  static bool Resolve(std::list<EndPoint>& list, const char* host, uint16_t port);

  // The numeric host. Throws ErrorT<0x9800E3> "getnameinfo failed with error: {%1%}" when the
  // system cannot print the address (an empty endpoint, an unknown family).
  std::string GetAddress() const;

  // "" for the empty endpoint, else the numeric host, ':' and the port in decimal; IPv6 hosts
  // have no brackets ("::1:443").
  std::string ToString() const;

  // Three-way order for map keys: by family, the empty endpoint first, then by the port as its
  // stored bytes read as a host-order number, then by the address bytes.
  static int Compare(const EndPoint& a, const EndPoint& b);

  bool operator<(const EndPoint& other) const { return Compare(*this, other) < 0; }

  // The address for the socket calls. A call that fills it (getpeername) sets the length
  // afterwards to what the system reports, which may exceed kCapacity for an address that did
  // not fit; such an endpoint cannot be assigned.
  const sockaddr* GetSockAddr() const noexcept {
    return reinterpret_cast<const sockaddr*>(address_);
  }

  sockaddr* GetSockAddr() noexcept { return reinterpret_cast<sockaddr*>(address_); }

  socklen_t GetLength() const noexcept { return length_; }

  void SetLength(socklen_t length) noexcept { length_ = length; }

 private:
  sa_family_t GetFamily() const noexcept;
  // The two port bytes as the host reads them (still in network order).
  uint16_t GetStoredPort() const noexcept;

  alignas(sockaddr_storage) unsigned char address_[kCapacity] = {};
  socklen_t length_ = 0;
};

// The host part of "host:port": everything before the last ':', or the whole text.
std::string SplitHost(const std::string& text);
// The port part of "host:port": the number after the last ':' read as an unsigned 32-bit
// decimal (0 when there is no ':' or the text there does not start with a digit).
uint32_t SplitPort(const std::string& text);

// The system's name look-up, in place of which tests install one of their own so that no
// look-up leaves the machine.
struct AddressLookup {
  int (*resolve)(const char* host, const char* service, const addrinfo* hints, addrinfo** result);
  void (*release)(addrinfo* result);
};

// Installs `lookup` (which must outlive its use) in place of getaddrinfo and freeaddrinfo,
// or the system's own again for nullptr. For tests, before any thread resolves.
void SetAddressLookupForTest(const AddressLookup* lookup);

}  // namespace Kestrova::Network
