/*
 * Turns the PEM files of the test PKI directory into certificates, keys and TLS contexts for
 * tests. One path signs a new certificate in memory with the CA's key; the other feeds file names
 * to a TestManager and returns the context it makes. Failures detected here become a
 * std::runtime_error, so a broken setup stops a test instead of yielding a half-made object.
 */
#include "test_pki_helper.h"

#include <cstdlib>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/pem.h>

namespace Kestrova::Testing {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("test certificate: " + what);
}

template <class T>
std::shared_ptr<T> ReadPem(const std::string& path, T* (*read)(BIO*, T**, pem_password_cb*, void*),
                           void (*free)(T*)) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!bio) {
    Fail("cannot open " + path);
  }
  // No password callback is given, so an encrypted key would make OpenSSL ask for the password on
  // the terminal; the keys must be stored unencrypted.
  T* object = read(bio.get(), nullptr, nullptr, nullptr);
  if (object == nullptr) {
    Fail("cannot read " + path);
  }
  return std::shared_ptr<T>(object, free);
}

}  // namespace

std::string TestPkiPath(const std::string& name) {
  // When the variable is unset the path is relative to the working directory: ca1.crt becomes
  // ./test_pki/ca1.crt.
  const char* directory = std::getenv("KESTROVA_BINARY_DIR");
  return std::string(directory != nullptr ? directory : ".") + "/test_pki/" + name;
}

MemoryCertificate MakeCertificateWithCommonName(int type, const std::string& bytes, long serial) {
  const std::shared_ptr<X509> ca =
      ReadPem<X509>(TestPkiPath("ca1.crt"), &PEM_read_bio_X509, &X509_free);
  const std::shared_ptr<EVP_PKEY> ca_key =
      ReadPem<EVP_PKEY>(TestPkiPath("ca1.key"), &PEM_read_bio_PrivateKey, &EVP_PKEY_free);
  MemoryCertificate result;
  result.key =
      ReadPem<EVP_PKEY>(TestPkiPath("names.key"), &PEM_read_bio_PrivateKey, &EVP_PKEY_free);
  result.certificate.reset(X509_new(), &X509_free);
  X509* const certificate = result.certificate.get();
  // OpenSSL copies this name into the certificate, so it is freed here in either case. The chain
  // below stops at its first failure, and signing comes last because the signature covers the
  // fields set before it. The length is passed explicitly, so a NUL inside `bytes` does not cut
  // the name short.
  const std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> subject(X509_NAME_new(),
                                                                      &X509_NAME_free);
  // A plain string type (not an MBSTRING_ one) stores the bytes as they are, unchecked.
  if (!subject ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, type,
                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()), -1, 0) != 1 ||
      X509_set_version(certificate, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial) != 1 ||
      X509_set_subject_name(certificate, subject.get()) != 1 ||
      X509_set_issuer_name(certificate, X509_get_subject_name(ca.get())) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 24 * 3600) == nullptr ||
      X509_set_pubkey(certificate, result.key.get()) != 1 ||
      X509_sign(certificate, ca_key.get(), EVP_sha256()) <= 0) {
    Fail("cannot build the certificate");
  }
  return result;
}

std::shared_ptr<SSL_CTX> MakeTestContext(
    const std::string& certificate, const std::string& key,
    const std::vector<std::pair<std::string, std::string>>& pairs, bool always_verify,
    int purpose) {
  TestManager manager;
  if (always_verify) {
    manager.SetAlwaysVerifyPeer();
  }
  manager.SetPeerPurpose(purpose);
  // An empty name must stay empty, as TestPkiPath would turn it into the path of the directory.
  manager.SetFiles(certificate.empty() ? "" : TestPkiPath(certificate),
                   key.empty() ? "" : TestPkiPath(key));
  manager.LoadFiles();
  std::vector<Ssl::CertificatesManagerBase::CheckPair> paths;
  paths.reserve(pairs.size());
  for (const auto& [ca, list] : pairs) {
    paths.emplace_back(TestPkiPath(ca), TestPkiPath(list));
  }
  manager.SetPairs(paths);
  if (!pairs.empty() && !manager.LoadCheckObjects()) {
    Fail("a check pair did not load");
  }
  std::shared_ptr<SSL_CTX> context = manager.MakeContext();
  if (!context) {
    Fail("no context");
  }
  return context;
}

}  // namespace Kestrova::Testing
