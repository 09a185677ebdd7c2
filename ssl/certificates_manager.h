#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/mutex.h"
#include "common/spinlock.h"
#include "common/thread_annotations.h"

namespace Kestrova::Xml {
class Section;
}  // namespace Kestrova::Xml

namespace Kestrova::Ssl {

// Starts the TLS library for this process: error texts loaded, and no OpenSSL configuration
// file read, so the machine's system-wide TLS defaults never change what our contexts accept.
// The library locks itself; no thread callbacks are installed. Throws 0x9800C8
// "OPENSSL_init_ssl" when the library cannot start.
void InitializeSslLibrary();

// Runs InitializeSslLibrary once per process; a call that comes while the first one runs
// waits for it. It must be the process's first call into OpenSSL, or a configuration file may
// already have been read. A start that threw is tried again by the next call.
void InitializeSslLibraryOnce();

// How many times InitializeSslLibrary has run in this process.
unsigned SslLibraryStartCountForTest();

// What the server's and the client's certificate managers share: the TLS options, the own
// certificate and key, the pairs of CA certificate and revocation list that peers are checked
// against, and the current TLS context.
//
// Calling order: LoadSslOptions while configuring; LoadFiles once at start; then passes of
// LoadCheckObjects, MakeContext and PublishContext, never two passes of one manager at once.
// GetContext and IsEnabled may be called from any thread at any time.
class CertificatesManagerBase {
 public:
  // (CA certificate path, revocation-list path).
  using CheckPair = std::pair<std::string, std::string>;
  using CheckObject = std::pair<std::shared_ptr<X509>, std::shared_ptr<X509_CRL>>;
  // Ordered by certificate path, then revocation-list path, byte by byte.
  using CheckObjects = std::map<CheckPair, CheckObject>;

  CertificatesManagerBase();
  CertificatesManagerBase(const CertificatesManagerBase&) = delete;
  CertificatesManagerBase& operator=(const CertificatesManagerBase&) = delete;
  ~CertificatesManagerBase();

  // Whether LoadSslOptions has run (the client manager's switch for outgoing TLS).
  bool IsEnabled() const noexcept { return enabled_; }

  // The context new connections are made with: a copy taken under the context lock, empty
  // before the first publication and after a build that failed at the certificate store.
  std::shared_ptr<SSL_CTX> GetContext() const;

  // Switches the manager on and reads "SslOptions" of `section` when present: "CipherList"
  // (required inside it: 0x98001B) and the flag "UseCompression".
  void LoadSslOptions(const Xml::Section& section);

  // Starts the library (InitializeSslLibraryOnce) and reads the own certificate and key from
  // their paths (an empty path reads nothing). No pass phrase is ever asked for: an encrypted
  // key fails. Throws 0x980323; on a throw both members keep what they held.
  void LoadFiles();

  // Reads every listed check pair again. A pair that fails is printed and keeps the objects an
  // earlier pass loaded for it; pairs no longer listed are dropped. True when every listed
  // pair loaded and the list is not empty.
  bool LoadCheckObjects();

  // A new context from the options and the objects loaded now. Throws 0x9800C8 when the
  // context, the own certificate or key, or the cipher list cannot be set; a failure at the
  // certificate store is printed and gives an empty context. A context, once made, is never
  // changed: sockets keep using theirs while a newer one is published.
  std::shared_ptr<SSL_CTX> MakeContext() const;

  // Makes `context` (possibly empty) the current one.
  void PublishContext(std::shared_ptr<SSL_CTX> context);

  // Every later context verifies the peer's certificate even when no check pair is loaded,
  // so that without a CA every handshake fails instead of trusting any peer. For the manager
  // of outgoing connections; call it while configuring.
  void SetAlwaysVerifyPeer() noexcept { always_verify_peer_ = true; }

 protected:
  // Written while configuring, before the manager starts; read without a lock afterwards.
  bool enabled_ = false;
  std::string certificate_path_;
  std::string private_key_path_;
  std::string cipher_list_;
  bool use_compression_ = false;
  std::chrono::nanoseconds reload_period_{0};

  // Touched only by LoadFiles and the passes, which never overlap.
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> private_key_;

  Mutex list_lock_;
  std::vector<CheckPair> check_files_ KESTROVA_GUARDED_BY(list_lock_);

  CheckObjects check_objects_;

 private:
  mutable Spin context_lock_;
  std::shared_ptr<SSL_CTX> context_ KESTROVA_GUARDED_BY(context_lock_);
  bool always_verify_peer_ = false;
};

}  // namespace Kestrova::Ssl
