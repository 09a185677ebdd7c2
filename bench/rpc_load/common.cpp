/*
 * Builds the TLS client context that connections share, pinned to one protocol version, and
 * reduces nanosecond latency samples to a percentile in microseconds.
 */
#include "common.h"

#include <algorithm>
#include <cmath>

namespace Kestrova::RpcLoad {

SSL_CTX* MakeContext(const Settings& settings) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // Security level 0: OpenSSL 3 offers TLS 1.0 and its SHA-1 suites at no other.
  const std::string ciphers =
      (settings.ciphers.empty() ? "DEFAULT" : settings.ciphers) + std::string(":@SECLEVEL=0");
  // Equal minimum and maximum allow exactly one version. The cipher list governs TLS 1.2 and
  // older, the suites TLS 1.3.
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, settings.version) != 1 ||
      SSL_CTX_set_max_proto_version(context, settings.version) != 1 ||
      SSL_CTX_set_cipher_list(context, ciphers.c_str()) != 1 ||
      (!settings.suites.empty() &&
       SSL_CTX_set_ciphersuites(context, settings.suites.c_str()) != 1) ||
      (!settings.certificate.empty() &&
       (SSL_CTX_use_certificate_chain_file(context, settings.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, settings.key.c_str(), SSL_FILETYPE_PEM) != 1))) {
    std::fprintf(stderr, "rpc_load: the TLS settings: %s\n", OpenSslErrors().c_str());
    // Accepts null, so a failed SSL_CTX_new can end here too.
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

// Reorders `latencies` in place, which leaves later calls correct.
double PercentileMicroseconds(std::vector<uint32_t>& latencies, double fraction) {
  if (latencies.empty()) {
    return 0.0;
  }
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(latencies.size())));
  // Ranks start at 1: for 10 samples, 0.99 gives rank 10 and index 9, while a fraction of 0 is
  // raised to rank 1.
  const std::size_t index = std::min(latencies.size(), std::max<std::size_t>(rank, 1)) - 1;
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(index),
                   latencies.end());
  return static_cast<double>(latencies[index]) / 1000.0;
}

}  // namespace Kestrova::RpcLoad
