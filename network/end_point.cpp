#include "network/end_point.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "common/buffer.h"
#include "common/exception.h"
#include "network/socket_error.h"

namespace Kestrova::Network {
namespace {

const AddressLookup kSystemLookup = {&getaddrinfo, &freeaddrinfo};

// Written by tests before their threads resolve; acquire pairs with the release that installs
// a test's look-up.
std::atomic<const AddressLookup*> g_lookup{&kSystemLookup};

// Both ends have the same family and length; the address bytes decide.
int CompareBytes(const unsigned char* a, const unsigned char* b, std::size_t count) {
  return std::memcmp(a, b, count);
}

}  // namespace

EndPoint::EndPoint(const EndPoint& other) noexcept : length_(other.length_) {
  // A length that a too-long peer address left above the capacity must not copy past the
  // array; assignment rejects such a source outright.
  std::memcpy(address_, other.address_, std::min<std::size_t>(length_, kCapacity));
}

EndPoint& EndPoint::operator=(const EndPoint& other) {
  if (this == &other) {
    return *this;
  }
  if (other.length_ > kCapacity) {
    KESTROVA_THROW(0x980044, "Source length %1% exceeds data size %2%",
                   static_cast<unsigned long>(other.length_),
                   static_cast<unsigned long>(kCapacity));
  }
  length_ = other.length_;
  std::memcpy(address_, other.address_, length_);
  return *this;
}

EndPoint::EndPoint(const std::string& text) {
  if (text.empty()) {
    return;
  }
  std::list<EndPoint> list;
  if (Resolve(list, SplitHost(text).c_str(), 0)) {
    *this = list.front();
  }
  // Stored even when nothing resolved; the endpoint then stays empty all the same.
  const uint16_t port = htons(static_cast<uint16_t>(SplitPort(text)));
  std::memcpy(address_ + offsetof(sockaddr_in, sin_port), &port, sizeof(port));
}

bool EndPoint::Resolve(std::list<EndPoint>& list, const char* host, uint16_t port) {
  list.clear();
  if (host == nullptr || *host == '\0') {
    return false;
  }
  const std::string service = std::to_string(port);
  const AddressLookup& lookup = *g_lookup.load(std::memory_order_acquire);
  addrinfo* results = nullptr;
  if (lookup.resolve(host, port != 0 ? service.c_str() : nullptr, nullptr, &results) != 0) {
    return false;
  }
  for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
    if (result->ai_addrlen > kCapacity) {
      continue;
    }
    EndPoint& end_point = list.emplace_back();
    std::memcpy(end_point.address_, result->ai_addr, result->ai_addrlen);
    end_point.length_ = result->ai_addrlen;
  }
  lookup.release(results);
  return !list.empty();
}

std::string EndPoint::GetAddress() const {
  char host[256] = {};
  if (getnameinfo(GetSockAddr(), length_, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
    KESTROVA_THROW(0x9800E3, "getnameinfo failed with error: {%1%}", MakePosixError());
  }
  return host;
}

std::string EndPoint::ToString() const {
  if (length_ == 0) {
    return "";
  }
  return GetAddress() + ":" + std::to_string(ntohs(GetStoredPort()));
}

int EndPoint::Compare(const EndPoint& a, const EndPoint& b) {
  if (a.length_ == 0 || b.length_ == 0) {
    // The empty endpoint sorts first; two empty ones are equal.
    return static_cast<int>(a.length_ != 0) - static_cast<int>(b.length_ != 0);
  }
  const sa_family_t family = a.GetFamily();
  if (family != b.GetFamily()) {
    return static_cast<int>(family) - static_cast<int>(b.GetFamily());
  }
  if (family != AF_INET && family != AF_INET6) {
    if (a.length_ != b.length_) {
      return static_cast<int>(a.length_) - static_cast<int>(b.length_);
    }
    return CompareBytes(a.address_, b.address_, a.length_);
  }
  // Map keys only need a stable order, not the numeric order of ports.
  const int ports = static_cast<int>(a.GetStoredPort()) - static_cast<int>(b.GetStoredPort());
  if (ports != 0) {
    return ports;
  }
  if (family == AF_INET) {
    constexpr std::size_t kOffset = offsetof(sockaddr_in, sin_addr);
    return CompareBytes(a.address_ + kOffset, b.address_ + kOffset, sizeof(in_addr));
  }
  constexpr std::size_t kOffset = offsetof(sockaddr_in6, sin6_addr);
  return CompareBytes(a.address_ + kOffset, b.address_ + kOffset, sizeof(in6_addr));
}

sa_family_t EndPoint::GetFamily() const noexcept {
  sa_family_t family = 0;
  std::memcpy(&family, address_, sizeof(family));
  return family;
}

uint16_t EndPoint::GetStoredPort() const noexcept {
  uint16_t port = 0;
  std::memcpy(&port, address_ + offsetof(sockaddr_in, sin_port), sizeof(port));
  return port;
}

std::string SplitHost(const std::string& text) {
  std::string host = text;
  ParsePort(host, 0);
  return host;
}

uint32_t SplitPort(const std::string& text) {
  std::string host = text;
  return ParsePort(host, 0);
}

void SetAddressLookupForTest(const AddressLookup* lookup) {
  g_lookup.store(lookup != nullptr ? lookup : &kSystemLookup, std::memory_order_release);
}

}  // namespace Kestrova::Network
