#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/spinlock.h"
#include "ssl/certificates_manager.h"

namespace Kestrova::Testing {

// The file `name` of the test certificates that the build made under
// $KESTROVA_BINARY_DIR/test_pki (see tests/ssl/make_test_pki.sh for what is there).
std::string TestPkiPath(const std::string& name);

// A client certificate made in memory and its key.
struct MemoryCertificate {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
};

// A client certificate issued by the test CA 1 (signed with its key, valid now, serial
// `serial`) whose subject is one commonName entry of ASN.1 string type `type` (such as
// V_ASN1_UTF8STRING or V_ASN1_BMPSTRING) holding exactly `bytes`. The CLI refuses to make
// such names (over-long, holding a NUL byte, BMP strings) and negative serial numbers.
// Throws std::runtime_error when OpenSSL fails, which only a broken test setup causes.
MemoryCertificate MakeCertificateWithCommonName(int type, const std::string& bytes,
                                                long serial = 0x0600);

// The certificate managers' base with its configuration set directly, as the managers set it.
class TestManager : public Ssl::CertificatesManagerBase {
 public:
  void SetFiles(const std::string& certificate, const std::string& key) {
    certificate_path_ = certificate;
    private_key_path_ = key;
  }

  void SetPairs(const std::vector<CheckPair>& pairs) {
    ScopedLock<Mutex> guard(&list_lock_);
    check_files_ = pairs;
  }

  const std::shared_ptr<X509>& Certificate() const { return certificate_; }

  const std::shared_ptr<EVP_PKEY>& Key() const { return private_key_; }

  const CheckObjects& Objects() const { return check_objects_; }

  const std::string& CipherList() const { return cipher_list_; }

  bool UseCompression() const { return use_compression_; }
};

// A context made by a manager with these files (each test_pki name, or "" for none) and
// these check pairs (pairs of test_pki names), with the verifying flag when asked and the
// peer purpose `purpose` (an X509_PURPOSE_ value; 0 checks none).
std::shared_ptr<SSL_CTX> MakeTestContext(
    const std::string& certificate, const std::string& key,
    const std::vector<std::pair<std::string, std::string>>& pairs, bool always_verify = false,
    int purpose = 0);

}  // namespace Kestrova::Testing
