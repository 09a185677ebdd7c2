#include "ssl/socket_ssl.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace Kestrova::Ssl {
namespace {

// The peer checks run inside the socket's handshake steps; their errors name those steps.
#define KESTROVA_THROW_FROM(code, function, message)                                        \
  throw ::Kestrova::ErrorT<(code)>(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT(function), \
                                   KESTROVA_TEXT(message))

bool IsShutdownStep(const Error& base) {
  const char* message = base.GetMessage().GetText();
  return message != nullptr && std::strcmp(message, "SSL_shutdown") == 0;
}

// OpenSSL 3 reports a peer that closed the TCP connection without a close notification as
// an SSL error with this reason, where older versions gave a system-call error with result 0.
bool IsUnexpectedEof() {
  const unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

[[noreturn]] void ThrowMarkedShut(SSL* connection, const Error& error) {
  SSL_set_shutdown(connection, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  throw Error(error);
}

}  // namespace

Error ProcessErrorQueue(Error base) {
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    return base;
  }
  // A local buffer: the library's static one is shared by every thread.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  Error entry = KESTROVA_ERROR(0x9800D3, "OPENSSL error: 0x%x1% '%2%'.", code, std::string(text));
  Error rest = ProcessErrorQueue(std::move(entry));
  return KESTROVA_ERROR(0x9800D1, "SSL error '%1%' with sub error '%2%'.", base, rest);
}

bool HandleResult(SSL* connection, int result, bool& want_write, Error& base) {
  // errno first: nothing done below may change what the failed call left there.
  const int system_error = errno;
  const int classification = SSL_get_error(connection, result);
  errno = system_error;
  return HandleResult(connection, result, classification, want_write, base);
}

bool HandleResult(SSL* connection, int result, int classification, bool& want_write, Error& base) {
  const int system_error = errno;
  switch (classification) {
    case SSL_ERROR_NONE:
      return true;
    case SSL_ERROR_WANT_READ:
      want_write = false;
      return false;
    case SSL_ERROR_WANT_WRITE:
      want_write = true;
      return false;
    case SSL_ERROR_ZERO_RETURN: {
      // The peer closed properly: its close notification is recorded by the library itself.
      ErrorT<0x9800CF> raised(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_FUNCTION_TEXT,
                              KESTROVA_TEXT("SSL zero return with error %1%."), base);
      base = raised;
      throw raised;  // NOLINT(misc-throw-by-value-catch-by-reference): the step keeps a copy
    }
    case SSL_ERROR_SYSCALL: {
      const bool closing = IsShutdownStep(base);
      base = ProcessErrorQueue(std::move(base));
      if (result == -1 && system_error != 0) {
        base = KESTROVA_ERROR(0x9800D1, "System call failed with error: %1% and posix error: %2%.",
                              base, KESTROVA_POSIX_ERROR(system_error));
      } else if (result == 0) {
        base = KESTROVA_ERROR(0x9800C9, "Unexpected end of encrypted stream with error %1%.", base);
      } else if (result == -1 && closing) {
        // No system error recorded while closing: this side's close notification is as sent
        // as it will get, and the connection is being dropped anyway.
        return true;
      }
      ThrowMarkedShut(connection, base);
    }
    default:
      if (classification == SSL_ERROR_SSL && IsUnexpectedEof()) {
        base = KESTROVA_ERROR(0x9800C9, "Unexpected end of encrypted stream with error %1%.",
                              ProcessErrorQueue(std::move(base)));
        ThrowMarkedShut(connection, base);
      }
      base = ProcessErrorQueue(std::move(base));
      ThrowMarkedShut(connection, base);
  }
}

namespace {

struct OpenSslFree {
  void operator()(X509* certificate) const { X509_free(certificate); }

  void operator()(BIGNUM* number) const { BN_free(number); }

  void operator()(char* text) const { OPENSSL_free(text); }
};

// The bytes of the first subject entry with `nid`: empty when there is none, false when the
// entry cannot stand for a name as plain bytes.
bool ReadNameEntry(X509_NAME* subject, int nid, std::string& out) {
  out.clear();
  const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (index < 0) {
    return true;
  }
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  if (value == nullptr) {
    return true;
  }
  // Wide strings read byte by byte differ from what they say ("owner1" in BMP is not the
  // bytes "owner1", but some other text may be); a NUL byte or an over-long name would be cut
  // to a prefix that may be another user's name.
  const int type = ASN1_STRING_type(value);
  const int length = ASN1_STRING_length(value);
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  if (type == V_ASN1_BMPSTRING || type == V_ASN1_UNIVERSALSTRING || length > kMaxNameEntryBytes ||
      (length > 0 && std::memchr(data, '\0', static_cast<std::size_t>(length)) != nullptr)) {
    return false;
  }
  out.assign(data, static_cast<std::size_t>(length));
  return true;
}

}  // namespace

void CheckAcceptedPeer(SSL* connection, CertificateUserData& user_data) {
  if (static_cast<int>(SSL_get_verify_result(connection)) != X509_V_OK) {
    KESTROVA_THROW_FROM(0x9800CA, "TryAccept", "certificate not valid");
  }
  const std::unique_ptr<X509, OpenSslFree> certificate(SSL_get1_peer_certificate(connection));
  if (!certificate) {
    KESTROVA_THROW_FROM(0x9800CA, "TryAccept", "No peer certificate was presented");
  }
  CertificateUserData read;
  const std::unique_ptr<BIGNUM, OpenSslFree> serial(
      ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate.get()), nullptr));
  if (serial) {
    const std::unique_ptr<char, OpenSslFree> hex(BN_bn2hex(serial.get()));
    if (hex) {
      read.serialNumber = hex.get();
    }
  }
  X509_NAME* const subject = X509_get_subject_name(certificate.get());
  const bool readable =
      ReadNameEntry(subject, NID_commonName, read.commonName) &&
      ReadNameEntry(subject, NID_pkcs9_unstructuredName, read.unstructuredName) &&
      ReadNameEntry(subject, NID_pkcs9_unstructuredAddress, read.unstructuredAddress) &&
      ReadNameEntry(subject, NID_pkcs9_emailAddress, read.emailAddress);
  if (!readable || (read.commonName.empty() && read.unstructuredName.empty() &&
                    read.unstructuredAddress.empty())) {
    KESTROVA_THROW_FROM(0x9800C8, "TryAccept", "Wrong user data in peer certificate");
  }
  user_data = std::move(read);
}

void CheckConnectedPeer(SSL* connection) {
  if (SSL_get_verify_mode(connection) == SSL_VERIFY_NONE) {
    return;
  }
  if (static_cast<int>(SSL_get_verify_result(connection)) != X509_V_OK) {
    KESTROVA_THROW_FROM(0x9800CA, "TryConnect", "SSL_connect");
  }
}

}  // namespace Kestrova::Ssl
