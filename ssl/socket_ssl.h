#pragma once

#include <string>

#include <openssl/ssl.h>

#include "common/exception.h"

namespace Kestrova::Ssl {

// The identity of the client of an accepted TLS connection, taken from its certificate. All
// fields stay empty until the accepting check passed, and never change afterwards.
struct CertificateUserData {
  std::string commonName;           // NOLINT(readability-identifier-naming): the record's names
  std::string unstructuredName;     // NOLINT(readability-identifier-naming)
  std::string unstructuredAddress;  // NOLINT(readability-identifier-naming)
  std::string emailAddress;         // NOLINT(readability-identifier-naming)
  // Upper-case hexadecimal, two digits per byte, no leading zero bytes, "0" for zero.
  std::string serialNumber;  // NOLINT(readability-identifier-naming)
};

// The longest subject entry taken into the identity. Longer ones are refused, never cut: the
// prefix of a long name may be somebody else's name.
inline constexpr int kMaxNameEntryBytes = 2047;

// Empties the calling thread's OpenSSL error queue into a chain around `base`, oldest entry
// outermost: 0x9800D1 "SSL error '%1%' with sub error '%2%'." holding `base` and the rest,
// where each entry is 0x9800D3 "OPENSSL error: 0x%x1% '%2%'." (code and OpenSSL's text for
// it). An empty queue returns `base` unchanged. Any thread; uses only the caller's queue.
Error ProcessErrorQueue(Error base);

// Decides what a TLS call on `connection` that returned `result` (0 or negative) means, right
// after the call and on its thread (the error queue and errno are the call's):
// - true: the step is finished;
// - false: retry once the descriptor is writable (`want_write` set) or readable (cleared);
// - otherwise it throws, and `base` (0x9800C8 naming the failed call) is replaced by what is
//   thrown: 0x9800CF after a close notification; 0x9800C9 when the peer closed the
//   connection without one; 0x9800D1 with the system error after a failed system call; or
//   `base` with the error queue folded in. All but 0x9800CF mark the connection shut in both
//   directions, so no close notification is sent afterwards.
bool HandleResult(SSL* connection, int result, bool& want_write, Error& base);

// As above for a result already classified by SSL_get_error as `classification`.
bool HandleResult(SSL* connection, int result, int classification, bool& want_write, Error& base);

// The check of an accepting handshake that SSL_accept finished: the client's certificate
// must have verified and must name its owner. Fills `user_data` only when it passes. Throws
// 0x9800CA "certificate not valid" or "No peer certificate was presented", or 0x9800C8
// "Wrong user data in peer certificate" (no name, or a name that cannot be read as plain
// bytes: a BMP or Universal string, a NUL byte, more than kMaxNameEntryBytes bytes). Leaves
// the connection's shutdown state alone.
void CheckAcceptedPeer(SSL* connection, CertificateUserData& user_data);

// The check of a connecting handshake that SSL_connect finished: when the connection
// verifies its peer, the verification must have passed. Throws 0x9800CA "SSL_connect".
void CheckConnectedPeer(SSL* connection);

}  // namespace Kestrova::Ssl
