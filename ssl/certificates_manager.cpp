#include "ssl/certificates_manager.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/clock.h"
#include "common/exception.h"
#include "common/thread.h"
#include "common/xmlloader.h"
#include "logging_lib/severity.h"

namespace Kestrova::Ssl {
namespace {

std::once_flag g_library_once;
std::atomic<unsigned> g_library_starts{0};

using BioPointer = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Every PEM read gets this: without a callback OpenSSL asks the terminal, or reads standard
// input, for the pass phrase of an encrypted key, and a daemon's start would hang there.
int RefusePassPhrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
  return 0;
}

// A file BIO open for reading, or empty.
BioPointer OpenForReading(const std::string& path) {
  BioPointer bio(BIO_new(BIO_s_file()), &BIO_free);
  if (bio && BIO_read_filename(bio.get(), path.c_str()) <= 0) {
    bio.reset();
  }
  return bio;
}

// Failed loads leave entries in the thread's error queue. The client manager loads on pool
// workers that also run TLS steps, whose failures report the whole queue: stale entries
// would be folded into an unrelated connection's error.
struct ErrorQueueCleaner {
  ErrorQueueCleaner() = default;
  ErrorQueueCleaner(const ErrorQueueCleaner&) = delete;
  ErrorQueueCleaner& operator=(const ErrorQueueCleaner&) = delete;

  ~ErrorQueueCleaner() { ERR_clear_error(); }
};

}  // namespace

void InitializeSslLibrary() {
  g_library_starts.fetch_add(1, std::memory_order_relaxed);
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                           OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                       nullptr) != 1) {
    KESTROVA_THROW(0x9800C8, "OPENSSL_init_ssl");
  }
}

void InitializeSslLibraryOnce() {
  std::call_once(g_library_once, InitializeSslLibrary);
}

unsigned SslLibraryStartCountForTest() {
  return g_library_starts.load(std::memory_order_relaxed);
}

CertificatesManagerBase::CertificatesManagerBase() = default;

CertificatesManagerBase::~CertificatesManagerBase() = default;

std::shared_ptr<SSL_CTX> CertificatesManagerBase::GetContext() const {
  ScopedLock<Spin> guard(&context_lock_);
  return context_;
}

void CertificatesManagerBase::PublishContext(std::shared_ptr<SSL_CTX> context) {
  std::shared_ptr<SSL_CTX> published;
  {
    ScopedLock<Spin> guard(&context_lock_);
    context_.swap(context);
    // The previous context goes here, under the lock, as callers of GetContext expect.
    context.reset();
    if (publish_observer_) {
      published = context_;
    }
  }
  if (publish_observer_) {
    publish_observer_(published);
  }
}

void CertificatesManagerBase::RunPass(bool& complete) {
  complete = false;
  if (pass_hook_) {
    pass_hook_();
  }
  complete = LoadCheckObjects();
  PublishContext(MakeContext());
}

void CertificatesManagerBase::LoadSslOptions(const Xml::Section& section) {
  enabled_ = true;
  const std::shared_ptr<Xml::Section> options = section.FindChild("SslOptions");
  if (!options) {
    return;
  }
  Xml::Load(cipher_list_, *(*options)["CipherList"]);
  use_compression_ = Xml::HasFlag(*options, "UseCompression");
}

void CertificatesManagerBase::LoadFiles() {
  InitializeSslLibraryOnce();
  const ErrorQueueCleaner cleaner;
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
  if (!certificate_path_.empty()) {
    const BioPointer bio = OpenForReading(certificate_path_);
    if (!bio) {
      KESTROVA_THROW(0x980323, "Bad own x509 file '%1%'", certificate_path_);
    }
    X509* read = PEM_read_bio_X509(bio.get(), nullptr, &RefusePassPhrase, nullptr);
    if (read == nullptr) {
      KESTROVA_THROW(0x980323, "Can't read own certificate!");
    }
    certificate.reset(read, &X509_free);
  }
  if (!private_key_path_.empty()) {
    const BioPointer bio = OpenForReading(private_key_path_);
    if (!bio) {
      KESTROVA_THROW(0x980323, "Bad own key file '%1%.'", private_key_path_);
    }
    EVP_PKEY* read = PEM_read_bio_PrivateKey(bio.get(), nullptr, &RefusePassPhrase, nullptr);
    if (read == nullptr) {
      KESTROVA_THROW(0x980323, "Can't read own private key!");
    }
    key.reset(read, &EVP_PKEY_free);
  }
  if (certificate && key && X509_check_private_key(certificate.get(), key.get()) == 0) {
    KESTROVA_THROW(0x980323, "Bad own certificate file!");
  }
  certificate_ = std::move(certificate);
  private_key_ = std::move(key);
}

bool CertificatesManagerBase::LoadCheckObjects() {
  std::vector<CheckPair> pairs;
  {
    ScopedLock<Mutex> guard(&list_lock_);
    pairs = check_files_;
  }
  const ErrorQueueCleaner cleaner;
  CheckObjects loaded;
  bool failed = false;
  for (const CheckPair& pair : pairs) {
    // Raised here, not in a helper, so that the printed errors name this function.
    try {
      const BioPointer certificate_bio = OpenForReading(pair.first);
      if (!certificate_bio) {
        KESTROVA_THROW(0x980323, "Bad certificate file '%1%'.", pair.first);
      }
      std::shared_ptr<X509> certificate(
          PEM_read_bio_X509_AUX(certificate_bio.get(), nullptr, &RefusePassPhrase, nullptr),
          &X509_free);
      const BioPointer list_bio = OpenForReading(pair.second);
      if (!list_bio) {
        KESTROVA_THROW(0x980323, "Bad revocation list file '%1%'.", pair.second);
      }
      std::shared_ptr<X509_CRL> list(
          PEM_read_bio_X509_CRL(list_bio.get(), nullptr, &RefusePassPhrase, nullptr),
          &X509_CRL_free);
      const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
          certificate ? X509_get_pubkey(certificate.get()) : nullptr, &EVP_PKEY_free);
      if (!list || !key || X509_CRL_verify(list.get(), key.get()) != 1) {
        KESTROVA_THROW(0x980323, "Bad certificate '%1%' and revocation list '%2%' files pair.",
                       pair.first, pair.second);
      }
      // A pair listed twice keeps its first load.
      loaded.emplace(pair, CheckObject(std::move(certificate), std::move(list)));
    } catch (const Error& error) {
      KESTROVA_PRINT_ERROR("Error %3% on loading certificate '%1%' and revocation list '%2%'.",
                           pair.first, pair.second, error);
      failed = true;
    }
  }
  if (failed) {
    // A listed pair that failed now keeps what it loaded before, so a damaged file being
    // replaced does not stop its clients. A pair no longer listed is not kept: an operator
    // who removes a CA must see it stop being trusted at once.
    for (auto& [key, object] : check_objects_) {
      if (!loaded.contains(key) && std::find(pairs.begin(), pairs.end(), key) != pairs.end()) {
        loaded.emplace(key, std::move(object));
      }
    }
  }
  // An emptied list drops every object: peers are then refused, never let in unchecked.
  check_objects_ = std::move(loaded);
  return !failed && !pairs.empty();
}

namespace {

// Builds the chain sent with the context's own certificate from its store, once. Left to the
// handshake, OpenSSL builds it again for every connection: a second chain verification, with
// its signature and revocation-list checks, beside the one of the peer's chain. The chain is
// the same: as far as the store reaches, the root included, errors ignored.
std::shared_ptr<SSL_CTX> WithOwnChain(std::shared_ptr<SSL_CTX> context) {
  if (SSL_CTX_get0_certificate(context.get()) != nullptr &&
      SSL_CTX_build_cert_chain(context.get(), SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR |
                                                  SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR) == 0) {
    // Nothing was set: each handshake builds the chain, as without this step.
    ERR_clear_error();
  }
  return context;
}

}  // namespace

std::shared_ptr<SSL_CTX> CertificatesManagerBase::MakeContext() const {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
  if (!context) {
    ERR_clear_error();
    KESTROVA_THROW(0x9800C8, "Can't create SSL context.");
  }
  SSL_CTX* const ctx = context.get();
  const ErrorQueueCleaner cleaner;
  // TLS 1.0 peers keep working, newer peers get a newer protocol. TLS 1.0's handshake signs
  // with SHA-1, which any security level above 0 refuses; the level must be set before the
  // cipher list and the own key, which it also judges.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    KESTROVA_THROW(0x9800C8, "Can't create SSL context.");
  }
  SSL_CTX_set_security_level(ctx, 0);
  if (certificate_ && private_key_) {
    if (SSL_CTX_use_certificate(ctx, certificate_.get()) != 1) {
      KESTROVA_THROW(0x9800C8, "SSL_CTX_use_certificate");
    }
    if (SSL_CTX_use_PrivateKey(ctx, private_key_.get()) != 1) {
      KESTROVA_THROW(0x9800C8, "SSL_CTX_use_PrivateKey");
    }
  }
  // The TLS socket resumes partial writes from a buffer that may have moved.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!cipher_list_.empty() && SSL_CTX_set_cipher_list(ctx, cipher_list_.c_str()) != 1) {
    KESTROVA_THROW(0x9800C8, "SSL_CTX_set_cipher_list");
  }
  if (use_compression_) {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_COMPRESSION);
  } else {
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  }
  if (check_objects_.empty() && !always_verify_peer_) {
    return WithOwnChain(std::move(context));
  }
  // Raised here, not in a lambda, so that the printed error names this function.
  try {
    // A resumed session skips the certificate and revocation checks: a client revoked after
    // its first handshake could come back through a cached session or a ticket.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (SSL_CTX_set_num_tickets(ctx, 0) != 1) {
      KESTROVA_THROW(0x9800C8, "SSL_CTX_set_num_tickets");
    }
    SSL_CTX_set_verify_depth(ctx, 3);
    if (check_objects_.empty()) {
      // No CA to check against: the outgoing handshake fails rather than trust any server.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      return WithOwnChain(std::move(context));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    X509_STORE* const store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr) {
      KESTROVA_THROW(0x9800C8, "SSL_CTX_get_cert_store");
    }
    for (const auto& [paths, object] : check_objects_) {
      if (X509_STORE_add_cert(store, object.first.get()) != 1) {
        KESTROVA_THROW(0x9800C8, "Function: X509_STORE_add_cert. Path: '%1%'", paths.first);
      }
      if (X509_STORE_add_crl(store, object.second.get()) != 1) {
        KESTROVA_THROW(0x9800C8, "Function: X509_STORE_add_crl. Path: '%1%'", paths.second);
      }
    }
    // Every certificate of the chain, not only the peer's: a revoked intermediate CA must not
    // go on admitting its clients. Every pair carries its CA's list, so each link has one.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    if (peer_purpose_ != 0 && SSL_CTX_set_purpose(ctx, peer_purpose_) != 1) {
      KESTROVA_THROW(0x9800C8, "SSL_CTX_set_purpose");
    }
  } catch (const Error& error) {
    KESTROVA_PRINT_ERROR("Error on creating SSL context: '%1%'.", error);
    return {};
  }
  return WithOwnChain(std::move(context));
}

namespace {

// The settings of both managers: "Security" when the program's section has it.
std::shared_ptr<Xml::Section> SecuritySettings(const Xml::Section& section) {
  std::shared_ptr<Xml::Section> security = section.FindChild("Security");
  return security ? security : std::make_shared<Xml::Section>(section);
}

Xml::PairArrayLoader CheckFilesLoader(std::vector<CertificatesManagerBase::CheckPair>& target) {
  return Xml::PairArrayLoader{"CheckFiles",
                              "Pair",
                              target,
                              {"Certificate", Xml::CheckNonEmpty<std::string>()},
                              {"RevocationList", Xml::CheckNonEmpty<std::string>()}};
}

// `wait` from now; a period too long for the clock never expires.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds wait) {
  const Clock::time_point now = Clock::now();
  if (wait > Clock::NoDeadline() - now) {
    return Clock::NoDeadline();
  }
  return now + wait;
}

}  // namespace

ServerCertificatesManager::~ServerCertificatesManager() {
  KESTROVA_ASSERT(!reload_thread_.joinable());
}

void ServerCertificatesManager::LoadConfiguration(const Xml::Section& section) {
  const std::shared_ptr<Xml::Section> settings = SecuritySettings(section);
  LoadSslOptions(*settings);
  Xml::LoadRequired(*settings,
                    Xml::TagLoader<std::string>{
                        "CertificatePath", {certificate_path_, Xml::CheckNonEmpty<std::string>()}});
  std::chrono::nanoseconds period{0};
  Xml::LoadRequired(*settings,
                    Xml::TagLoader<std::chrono::nanoseconds>{
                        "CheckFilesReloadPeriod",
                        {period, Xml::MinChecker<std::chrono::seconds>(std::chrono::seconds(10))}});
  {
    ScopedLock<Mutex> guard(&list_lock_);
    reload_period_ = period;
  }
  // The key sits in the certificate's file.
  private_key_path_ = certificate_path_;
  Reconfigure(section);
}

void ServerCertificatesManager::Reconfigure(const Xml::Section& section) {
  const std::shared_ptr<Xml::Section> settings = SecuritySettings(section);
  ScopedLock<Mutex> guard(&list_lock_);
  check_files_.clear();
  CheckFilesLoader(check_files_).Do(*settings);
  wake_ = true;
  wake_condition_.NotifyOne();
}

void ServerCertificatesManager::Start() {
  KESTROVA_LOG(*this, LoggingLib::kRaredump, "Ciphers: %1%, Compressed is %2%.", cipher_list_,
               std::string(use_compression_ ? "true" : "false"));
  LoadFiles();
  {
    ScopedLock<Mutex> guard(&list_lock_);
    first_pass_due_ = true;
  }
  try {
    reload_thread_ = std::thread(&ServerCertificatesManager::ReloadLoop, this);
  } catch (...) {
    ScopedLock<Mutex> guard(&list_lock_);
    first_pass_due_ = false;
    throw;
  }
}

void ServerCertificatesManager::WaitForFirstPass() {
  ScopedLock<Mutex> guard(&list_lock_);
  while (first_pass_due_) {
    first_pass_condition_.Wait(guard);
  }
}

void ServerCertificatesManager::Stop() {
  {
    ScopedLock<Mutex> guard(&list_lock_);
    reload_period_ = std::chrono::nanoseconds(0);
    wake_condition_.NotifyOne();
  }
  if (reload_thread_.joinable()) {
    reload_thread_.join();
  }
}

void ServerCertificatesManager::SetReloadPeriodForTest(std::chrono::nanoseconds period) {
  ScopedLock<Mutex> guard(&list_lock_);
  reload_period_ = period;
}

bool ServerCertificatesManager::IsWakePendingForTest() {
  ScopedLock<Mutex> guard(&list_lock_);
  return wake_;
}

void ServerCertificatesManager::ReloadLoop() {
  {
    // The first pass reads the list as configured; the wake-up of the configuration is done.
    ScopedLock<Mutex> guard(&list_lock_);
    wake_ = false;
  }
  for (;;) {
    bool complete = false;
    // Nothing may leave this thread: an escaping exception would end the process, and
    // reloading must go on after a pass that failed.
    try {
      RunPass(complete);
    } catch (const Error& error) {
      Error::Report(KESTROVA_TEXT("Error on creating SSL context: '%1%'."), error);
    } catch (const std::exception& exception) {
      KESTROVA_PRINT_ERROR("Error on creating SSL context: '%1%'.", std::string(exception.what()));
    }
    ScopedLock<Mutex> guard(&list_lock_);
    if (std::exchange(first_pass_due_, false)) {
      first_pass_condition_.NotifyAll();
    }
    const Clock::time_point deadline =
        DeadlineAfter(complete ? reload_period_ : reload_period_ / 2);
    while (!wake_) {
      if (reload_period_ <= std::chrono::nanoseconds(0)) {
        return;
      }
      if (Clock::now() >= deadline) {
        break;
      }
      wake_condition_.Wait(guard, deadline);
    }
    if (reload_period_ <= std::chrono::nanoseconds(0)) {
      return;
    }
    // Consumed here, before the next pass copies the list, not when the pass before ended: a
    // Reconfigure that came while that pass was loading (perhaps the old list) is answered by
    // the next pass at once, instead of one whole period later. Removing a CA takes effect now.
    wake_ = false;
  }
}

void UniversalCertificatesManager::LoadConfiguration(const Xml::Section& section) {
  const std::shared_ptr<Xml::Section> security = section.FindChild("Security");
  if (!security) {
    return;
  }
  LoadSslOptions(*security);
  SetAlwaysVerifyPeer();
  certificate_path_.clear();
  Xml::LoadOptional(*security, Xml::TagLoader<std::string>{"CertificatePath", {certificate_path_}});
  private_key_path_ = certificate_path_;
  Xml::LoadOptional(*security, Xml::TagLoader<std::string>{"PrivateKeyPath", {private_key_path_}});
  reload_period_ = std::chrono::nanoseconds(0);
  Xml::LoadOptional(*security, Xml::TagLoader<std::chrono::nanoseconds>{"CheckFilesReloadPeriod",
                                                                        {reload_period_}});
  ScopedLock<Mutex> guard(&list_lock_);
  if (security->FindChild("CheckFiles")) {
    CheckFilesLoader(check_files_).Do(*security);
  }
}

void UniversalCertificatesManager::Start() {
  LoadFiles();
  bool complete = false;
  RunPass(complete);
  ScheduleTick(complete);
}

void UniversalCertificatesManager::Tick() {
  bool complete = false;
  // A pool task that raised would end the chain of Ticks, and with it every later reload.
  try {
    RunPass(complete);
  } catch (const Error& error) {
    Error::Report(KESTROVA_TEXT("Error on creating SSL context: '%1%'."), error);
    complete = false;
  } catch (const std::exception& exception) {
    KESTROVA_PRINT_ERROR("Error on creating SSL context: '%1%'.", std::string(exception.what()));
    complete = false;
  }
  ScheduleTick(complete);
}

void UniversalCertificatesManager::ScheduleTick(bool complete) {
  if (reload_period_ <= std::chrono::nanoseconds(0)) {
    return;
  }
  ExecutionPool* const pool = GetExecutionPool();
  KESTROVA_ASSERT(pool != nullptr);
  pool->PostAfter(complete ? reload_period_ : reload_period_ / 2, [this] { Tick(); });
}

}  // namespace Kestrova::Ssl
