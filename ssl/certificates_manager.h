#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/condition.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/spinlock.h"
#include "common/thread_annotations.h"
#include "logging_lib/logging_class.h"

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

  // What a verified peer's certificate must be meant for (an X509_PURPOSE_ value; 0 checks
  // nothing): the client purpose for accepted connections, the server purpose for outgoing
  // ones, so that a user's certificate cannot pass for a server's or the other way round. A
  // certificate without extendedKeyUsage serves every purpose. Set while configuring.
  void SetPeerPurpose(int purpose) noexcept { peer_purpose_ = purpose; }

  // Test seams, set before the manager starts. `hook` runs on the pass's thread at the start
  // of every pass; what it throws, the pass raises. `observer` runs after every publication,
  // on the publishing thread and outside the context lock, with the context published.
  void SetPassHookForTest(std::function<void()> hook) { pass_hook_ = std::move(hook); }

  void SetPublishObserverForTest(std::function<void(const std::shared_ptr<SSL_CTX>&)> observer) {
    publish_observer_ = std::move(observer);
  }

 protected:
  // One reload pass: LoadCheckObjects, MakeContext, then PublishContext of whatever was made.
  // `complete` gets the load's result before the context is made, so the caller knows it also
  // when MakeContext raises; nothing is published then.
  void RunPass(bool& complete);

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
  int peer_purpose_ = 0;
  std::function<void()> pass_hook_;
  std::function<void(const std::shared_ptr<SSL_CTX>&)> publish_observer_;
};

// The module that owns the context of accepted connections. Configuration ("Security" of the
// program's section, or the section itself without one): "SslOptions", "CertificatePath" (one
// PEM file with the certificate and its key; required, not empty), "CheckFilesReloadPeriod"
// (required, at least 10 s) and "CheckFiles" (required; its "Pair" elements each need a
// non-empty "Certificate" and "RevocationList").
//
// One reload thread runs the passes: the first one right after Start, then one every reload
// period, after half of it when a load was incomplete or a pass raised before its load ended,
// and at once after Reconfigure (also after one that came during a pass, which may have read
// the list before it changed). A pass that raises is printed "Error on creating SSL context:
// '%1%'." and publishes nothing. Until the first pass has published, GetContext is empty.
//
// LoadConfiguration, Reconfigure, Start and Stop are called on the main thread; GetContext
// from any thread. The object must be stopped before it is destroyed.
class ServerCertificatesManager : public Module<ServerCertificatesManager>,
                                  public CertificatesManagerBase,
                                  public LoggingLib::LoggingClass {
 public:
  // Accepted peers must show a certificate for client authentication.
  ServerCertificatesManager() { SetPeerPurpose(X509_PURPOSE_SSL_CLIENT); }

  ServerCertificatesManager(const ServerCertificatesManager&) = delete;
  ServerCertificatesManager& operator=(const ServerCertificatesManager&) = delete;
  // A reload thread still running is an assertion failure.
  ~ServerCertificatesManager() override;

  // Both bases have these names: GetContext is the TLS context here; IsEnabled() tells
  // whether TLS options were read, IsEnabled(severity) whether a log message would be written.
  using CertificatesManagerBase::GetContext;
  using CertificatesManagerBase::IsEnabled;
  using LoggingLib::LoggingClass::IsEnabled;

  // Reads the keys above, then the pairs through Reconfigure. Throws 0x98001B for a missing
  // element, 0x9801FF for a rejected value or a period without a unit element.
  void LoadConfiguration(const Xml::Section& section) override;

  // Replaces the pair list with the one of `section` and wakes the reload thread for a pass.
  // Only the pairs change. On a throw (as LoadConfiguration) the list holds the pairs read
  // before the bad one and the thread is not woken.
  void Reconfigure(const Xml::Section& section) override;

  // Loads the own certificate and key (0x980323 fails the start) and starts the reload thread;
  // does not wait for the first pass.
  void Start();

  // Ends the reload thread after the pass it may be running; the last context stays.
  void Stop();

  // Returns once the reload thread's first pass has ended (at once when the manager has not
  // started, or has stopped): the context it published, if any, is then GetContext's. Any
  // thread but the reload thread.
  void WaitForFirstPass();

  // Makes the reload period `period`, below the configured minimum if need be. Before Start.
  void SetReloadPeriodForTest(std::chrono::nanoseconds period);

  // Whether a Reconfigure has asked for a pass that has not begun yet.
  bool IsWakePendingForTest();

 private:
  // The reload thread's body.
  void ReloadLoop();

  std::thread reload_thread_;
  // The reload period of the base is guarded by the list lock here as well.
  bool wake_ KESTROVA_GUARDED_BY(list_lock_) = false;
  Condition wake_condition_;
  // Set by Start, cleared when the first pass has ended or the thread ends; WaitForFirstPass
  // waits on first_pass_condition_ while it is set.
  bool first_pass_due_ KESTROVA_GUARDED_BY(list_lock_) = false;
  Condition first_pass_condition_;
};

// The module that owns the context of the connections this server opens. Without "Security"
// in the program's section it stays disabled (outgoing connections are plain TCP) and reads
// nothing. With it, it is enabled and reads "SslOptions", "CertificatePath" (absent: no own
// certificate), "PrivateKeyPath" (absent: the certificate path), "CheckFilesReloadPeriod"
// (absent: 0, no reload; any value) and "CheckFiles" (optional; pairs as the server's). An
// enabled manager always verifies the peer: without a CA loaded, every outgoing handshake
// fails, rather than trust whoever answers.
//
// Start publishes the first context on the main thread; then, while the reload period is
// positive, Tick tasks on the process's thread pool reload every period (half of it after an
// incomplete load or a pass that raised). SIGHUP changes nothing here. The pool must stop
// before this object is destroyed: a posted Tick holds a plain pointer to it.
class UniversalCertificatesManager : public Module<UniversalCertificatesManager>,
                                     public CertificatesManagerBase {
 public:
  // The servers this one connects to must show a certificate for server authentication.
  UniversalCertificatesManager() { SetPeerPurpose(X509_PURPOSE_SSL_SERVER); }

  UniversalCertificatesManager(const UniversalCertificatesManager&) = delete;
  UniversalCertificatesManager& operator=(const UniversalCertificatesManager&) = delete;
  ~UniversalCertificatesManager() override = default;

  // Main thread, once. Throws 0x98001B, 0x9801FF as the keys above require.
  void LoadConfiguration(const Xml::Section& section) override;

  // Loads the own files (only the library start-up when disabled) and runs the first pass on
  // the calling thread: its errors (0x980323, 0x9800C8) fail the start.
  void Start();

  // Nothing: posted Ticks end with the thread pool.
  void Stop() {}

  // One later pass, on a pool worker. A pass that raises is printed "Error on creating SSL
  // context: '%1%'." and publishes nothing; the next Tick comes after half the period either
  // way, so a renewed revocation list is still picked up.
  void Tick();

 private:
  // Posts the next Tick when the reload period is positive.
  void ScheduleTick(bool complete);
};

}  // namespace Kestrova::Ssl
