#pragma once

#include <cstdint>
#include <string>

#include "ssl/socket_ssl.h"

namespace Kestrova {

// "::", the separator of the parts of an internal name.
const std::string& GetNameSeparator();

// "data", the default listing prefix of the file-information list.
const std::string& GetDataStreamName();

// Who a request is served for, and which part of the file namespace it reaches: the name
// prefixes taken from the client certificate, and what the log lines show of the client.
//
// Immutable once built; read from any thread without a lock.
class UserDataManager {
 public:
  UserDataManager() = default;
  UserDataManager(std::string prefix, std::string second_prefix, std::string email,
                  std::string serial, std::string peer);
  UserDataManager(const UserDataManager&) = default;
  UserDataManager& operator=(const UserDataManager&) = default;
  UserDataManager(UserDataManager&&) = default;
  UserDataManager& operator=(UserDataManager&&) = default;
  virtual ~UserDataManager() = default;

  // The internal name of the client's (path, sub), the first matching row giving it:
  //   sub empty                                        prefix + path + second prefix
  //   prefix set, no second prefix, head without '#'   head + path + "::" + sub
  //   prefix set, no second prefix, head with '#'      head + sub + "::" + path
  //   otherwise                                        prefix + path + "::" + sub
  // where head is GetPrefixHead().
  virtual std::string MakeUserPath(const std::string& path, const std::string& sub) const;

  const std::string& GetEmail() const { return email_; }

  // Upper-case hexadecimal, as the TLS layer renders the certificate's serial number.
  const std::string& GetCertificateSerial() const { return serial_; }

  // The numeric host of the client (no port).
  const std::string& GetPeer() const { return peer_; }

  // The prefix up to and including its first "::"; the whole prefix when it holds none.
  std::string GetPrefixHead() const;

  // Whether the prefix head is non-empty and holds no '#'.
  bool IsPlainPrefixHead() const;

 protected:
  std::string prefix_;
  std::string second_prefix_;
  std::string email_;
  std::string serial_;
  std::string peer_;
};

// The user data of one request, with the size quota of its certificate.
//
// From the certificate: an empty common name is refused, and so is one whose head (the text
// before its first "::") is not one safe folder name: empty, "." or "..", holding '/' or NUL,
// or starting or ending with ':'; "Web access client" and "Front End
// Server" (exactly) reach the whole namespace with no quota limit (-1); any other common name
// CN gets the prefix "CN::", the second prefix "::" + unstructuredName when that is set, and
// the quota read from unstructuredAddress: an optional '@', then a number of MiB as a stream
// reads it (leading blanks skipped, digits up to the first other character). Text that does
// not begin with a number, a minus sign included, gives 0: the certificate is read-only. A
// quota beyond INT64_MAX bytes gives INT64_MAX.
class FesUserDataManager : public UserDataManager {
 public:
  // The user data of an accepted TLS stream: its certificate record and its peer. Throws the
  // peer's 0x9800E3 when the address cannot be rendered, and 0x9800C8 "'Common Name' is missing
  // in certificate." for a certificate without a common name ("'Common Name' is not a folder
  // name in certificate." for one whose head is not a safe folder name).
  explicit FesUserDataManager(Ssl::Socket& stream);

  // The user data of a certificate record and a peer text.
  FesUserDataManager(const Ssl::CertificateUserData& certificate, std::string peer);

  // Bytes; -1 unlimited, 0 read-only.
  int64_t GetQuota() const { return quota_; }

 private:
  int64_t quota_ = 0;
};

}  // namespace Kestrova
