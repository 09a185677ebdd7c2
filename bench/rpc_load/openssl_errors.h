// The queued OpenSSL errors as one line, for the messages of the bench's TLS clients and
// servers (rpc_load, tls_floor).
#pragma once

#include <string>

#include <openssl/err.h>

namespace Kestrova::Bench {

inline std::string OpenSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += (text.empty() ? "" : "; ") + std::string(buffer);
  }
  return text.empty() ? "no reason queued" : text;
}

}  // namespace Kestrova::Bench
