/*
 * Tests how a certificates manager reads its options, loads its own certificate and key, loads the
 * pairs of CA certificate and revocation list, and turns all this into an OpenSSL context. Tests
 * set the configuration, call the load steps, then MakeContext, and read the result back through
 * OpenSSL's own getters. Failures are checked by code and text and by what the manager still holds
 * afterwards. The library's start-up and the encrypted key are tried in separate processes, since
 * they depend on state that belongs to a whole process.
 */
#include "ssl/certificates_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "common/child_process_helper.h"
#include "common/exception.h"
#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "common/thread_pool_helper.h"
#include "test_pki_helper.h"
#include "xml/load_file.h"

namespace Kestrova::Ssl {
namespace {

using Testing::TestPkiPath;

using Testing::TestManager;

// Renders the error's text with its parameters filled in but without code or position, so a test
// can compare the wording alone.
std::string Message(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

// The "SslOptions" part of a configuration, below the element "Security".
std::shared_ptr<Xml::Section> SecuritySection(const std::string& inner) {
  // An empty `inner` gives a "Security" element with no "SslOptions" in it, which is itself a case
  // under test. The two NUL bytes are part of the string's size.
  const std::string document = "<Security>" + inner + "</Security>" + std::string(2, '\0');
  return Xml::LoadBuffer(document, "Security");
}

CertificatesManagerBase::CheckPair Pair(const std::string& certificate, const std::string& list) {
  return {TestPkiPath(certificate), TestPkiPath(list)};
}

// The buffer starts zeroed, so a subject without a common name gives an empty string. A name
// longer than 255 characters is cut.
std::string CommonName(X509* certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof(name));
  return name;
}

// Overwriting is needed because the pair test writes the same two scratch files again and again;
// by default copy_file fails when the target exists.
void CopyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The start-up must be the process's first OpenSSL call, so its tests run in a fresh copy of
// this program: started with KESTROVA_SSL_STARTUP_CHILD set, it does the child's work here,
// before main, prints what it saw and exits without running any test.
void RunStartupChild(const std::string& mode) {
  std::string report;
  if (mode == "ours") {
    std::vector<std::thread> threads;
    threads.reserve(8);
    // The gate makes the first calls overlap: the threads spin until all eight have been created.
    // Without it the first thread could finish the start-up before the last one existed, and the
    // test would show nothing about concurrent calls.
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&go] {
        while (!go.load()) {
          std::this_thread::yield();
        }
        InitializeSslLibraryOnce();
      });
    }
    go.store(true);
    for (std::thread& thread : threads) {
      thread.join();
    }
    // With no files and no check pairs the manager leaves session tickets on, so no_ticket=1 here
    // could come only from the configuration file.
    CertificatesManagerBase manager;
    manager.LoadFiles();
    const std::shared_ptr<SSL_CTX> context = manager.MakeContext();
    report = "starts=" + std::to_string(SslLibraryStartCountForTest()) + " no_ticket=" +
             ((SSL_CTX_get_options(context.get()) & SSL_OP_NO_TICKET) != 0 ? "1" : "0");
  } else {
    // The library's own start reads the configuration file: the control of the test above.
    OPENSSL_init_ssl(0, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    report = std::string("no_ticket=") +
             ((SSL_CTX_get_options(context) & SSL_OP_NO_TICKET) != 0 ? "1" : "0");
    SSL_CTX_free(context);
  }
  report += "\n";
  // Written straight to the descriptor because _exit flushes no stdio buffers. _exit also skips
  // static destructors and exit handlers, which suits a process that has not reached main. A
  // failed or short write gives status 1, which the parent reports.
  const ssize_t written = write(STDOUT_FILENO, report.data(), report.size());
  _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
}

// NOLINTNEXTLINE(cert-err58-cpp): a child that throws here is reported by its parent
const bool kStartedAsChild = [] {
  // Without the variable this yields false and the program goes on to main as usual. With it,
  // RunStartupChild ends the process, so no value is ever returned.
  if (const char* mode = std::getenv("KESTROVA_SSL_STARTUP_CHILD")) {
    RunStartupChild(mode);
  }
  return false;
}();

// Runs this program as a start-up child in `mode` with OPENSSL_CONF naming a configuration
// whose system defaults switch session tickets off; returns what it printed.
std::string StartupChildOutput(const std::string& mode) {
  const ScratchDir scratch;
  const std::string config = scratch.PathOf("openssl.cnf");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the child starts. The directory object is declared before the child and so outlives it.
  std::ofstream(config) << "openssl_conf = openssl_init\n"
                           "[openssl_init]\nssl_conf = ssl_sect\n"
                           "[ssl_sect]\nsystem_default = system_default_sect\n"
                           "[system_default_sect]\nOptions = -SessionTicket\n";
  // The link is resolved here, in the parent, because "/proc/self/exe" means the program of
  // whichever process looks it up.
  Testing::SpawnedProgram child(std::filesystem::read_symlink("/proc/self/exe").string(), {}, "",
                                {"KESTROVA_SSL_STARTUP_CHILD=" + mode, "OPENSSL_CONF=" + config});
  EXPECT_EQ(child.Wait(), 0) << child.Errors();
  return child.Output();
}

TEST(SslStartupTest, ConcurrentFirstCallsStartOnceAndReadNoConfigurationFile) {
  ASSERT_FALSE(kStartedAsChild);
  // Control: the file does switch tickets off when the library reads it.
  EXPECT_EQ(StartupChildOutput("library"), "no_ticket=1\n");
  // The file is the same and OPENSSL_CONF still names it, so no_ticket=0 means it was not applied,
  // and starts=1 means that eight racing calls made one start.
  EXPECT_EQ(StartupChildOutput("ours"), "starts=1 no_ticket=0\n");
}

TEST(CertificatesManagerTest, LoadSslOptions) {
  struct Row {
    const char* name;
    const char* inner;
    uint32_t code;
    const char* cipher_list;
    bool use_compression;
  };

  // Leaving out "SslOptions" altogether is allowed and still enables the manager, with an empty
  // cipher list. Once "SslOptions" is there, "CipherList" is required. "UseCompression" counts by
  // being present: its text "false" still switches compression on.
  const Row rows[] = {
      {"no SslOptions", "", 0, "", false},
      {"cipher list", "<SslOptions><CipherList>AES128-SHA</CipherList></SslOptions>", 0,
       "AES128-SHA", false},
      {"no CipherList", "<SslOptions><UseCompression/></SslOptions>", 0x98001B, "", false},
      {"compression by presence",
       "<SslOptions><CipherList>ALL</CipherList><UseCompression>false</UseCompression>"
       "</SslOptions>",
       0, "ALL", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestManager manager;
    EXPECT_FALSE(manager.IsEnabled());
    // A throw comes back as an Error; code 0 stands for a load that threw nothing.
    const Error error =
        InvokeCatchingError([&] { manager.LoadSslOptions(*SecuritySection(row.inner)); });
    EXPECT_EQ(error.GetCode(), row.code);
    if (row.code != 0) {
      EXPECT_EQ(Message(error), "No such tag name: CipherList.");
      continue;
    }
    EXPECT_TRUE(manager.IsEnabled());
    EXPECT_EQ(manager.CipherList(), row.cipher_list);
    EXPECT_EQ(manager.UseCompression(), row.use_compression);
  }
}

TEST(CertificatesManagerTest, LoadFiles) {
  const ScratchDir scratch;

  struct Row {
    const char* name;
    std::string certificate;
    std::string key;
    std::string message;  // empty: loads
    bool has_certificate;
    bool has_key;
  };

  const std::string missing = scratch.PathOf("missing.pem");
  // The failures come at three stages: a file that cannot be opened, a file without the expected
  // PEM object, and a certificate and key that each parse but do not belong together. An empty
  // path is no failure; it means that this half is not configured.
  const Row rows[] = {
      {"certificate and key in one file", TestPkiPath("server.pem"), TestPkiPath("server.pem"), "",
       true, true},
      {"certificate without a key", TestPkiPath("client_owner1.crt"), "", "", true, false},
      {"key without a certificate", "", TestPkiPath("client_owner1.key"), "", false, true},
      {"nothing configured", "", "", "", false, false},
      {"missing certificate file", missing, "", "Bad own x509 file '" + missing + "'", false,
       false},
      {"missing key file", "", missing, "Bad own key file '" + missing + ".'", false, false},
      {"no PEM certificate in the file", TestPkiPath("client_owner1.key"), "",
       "Can't read own certificate!", false, false},
      {"no PEM key in the file", "", TestPkiPath("client_owner1.crt"),
       "Can't read own private key!", false, false},
      {"key of another certificate", TestPkiPath("client_owner1.crt"),
       TestPkiPath("client_serial_0.key"), "Bad own certificate file!", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from a good load, so that a failure shows it changed nothing.
    TestManager manager;
    manager.SetFiles(TestPkiPath("server.pem"), TestPkiPath("server.pem"));
    manager.LoadFiles();
    // Holding these references keeps the old objects alive, so a newly loaded object cannot get
    // the same address and make the pointer comparisons below pass by chance.
    const std::shared_ptr<X509> before_certificate = manager.Certificate();
    const std::shared_ptr<EVP_PKEY> before_key = manager.Key();
    manager.SetFiles(row.certificate, row.key);
    const Error error = InvokeCatchingError([&] { manager.LoadFiles(); });
    if (!row.message.empty()) {
      EXPECT_EQ(error.GetCode(), 0x980323U);
      EXPECT_EQ(Message(error), row.message);
      EXPECT_STREQ(error.GetFile().GetText(), "ssl/certificates_manager");
      EXPECT_STREQ(error.GetFunction().GetText(), "LoadFiles");
      // Same pointers, not just equal contents. The row with another certificate's key matters
      // most: both files are read before the mismatch shows, so neither may be stored until the
      // two have been compared.
      EXPECT_EQ(manager.Certificate(), before_certificate);
      EXPECT_EQ(manager.Key(), before_key);
      continue;
    }
    // A successful load replaces both halves, even with nothing. In the row "nothing configured"
    // the certificate and key of server.pem, loaded just before, must be gone.
    EXPECT_FALSE(error) << error.ToString();
    EXPECT_EQ(manager.Certificate() != nullptr, row.has_certificate);
    EXPECT_EQ(manager.Key() != nullptr, row.has_key);
    // The context carries the own certificate only when both halves are loaded.
    const std::shared_ptr<SSL_CTX> context = manager.MakeContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(SSL_CTX_get0_certificate(context.get()) != nullptr,
              row.has_certificate && row.has_key);
  }
}

TEST(CertificatesManagerTest, EncryptedKeyFailsWithoutAskingForAPassPhrase) {
  // The child returns a description of what went wrong; an empty string means success. It runs
  // apart from the other tests because it gives up its terminal and replaces its standard input.
  const std::string failure = Testing::RunInChild(
      [] {
        // No terminal, and a standard input that never delivers a byte: a prompt would hang.
        setsid();
        // The write end stays open in this process, so a read blocks. Were it closed, a prompt
        // would see end of file and fail at once, and the test could pass although a pass phrase
        // had been asked for.
        int never_written[2];
        if (pipe(never_written) != 0 || dup2(never_written[0], STDIN_FILENO) < 0) {
          return std::string("cannot replace standard input");
        }
        TestManager manager;
        manager.SetFiles(TestPkiPath("client_encrypted.crt"), TestPkiPath("client_encrypted.key"));
        const Error error = InvokeCatchingError([&] { manager.LoadFiles(); });
        // The same message as for a key file without any PEM key: the caller is not told that the
        // key is encrypted.
        if (Message(error) != "Can't read own private key!") {
          return "got " + error.ToString();
        }
        return manager.Key() == nullptr ? std::string() : std::string("a key was read");
      },
      std::chrono::seconds(5));
  EXPECT_EQ(failure, "");
}

TEST(CertificatesManagerTest, LoadCheckObjects) {
  const ScratchDir scratch;
  // A pair whose revocation list is replaced by another CA's between the passes.
  const CertificatesManagerBase::CheckPair changing{scratch.PathOf("ca1.crt"),
                                                    scratch.PathOf("ca1.crl")};
  const std::string missing = scratch.PathOf("missing.pem");
  using Pairs = std::vector<CertificatesManagerBase::CheckPair>;

  struct Row {
    const char* name;
    Pairs before;  // loaded by a first, complete pass
    Pairs list;
    bool result;
    Pairs objects;  // the keys afterwards; those also in `before` keep their earlier objects
    std::vector<std::string> printed;  // each line after the error's position
  };

  // The expected text nests the cause inside the message that names the pair, so a file's path can
  // appear twice in one line.
  const auto printed = [](const std::string& inner,
                          const CertificatesManagerBase::CheckPair& pair) {
    return "(LoadCheckObjects) " + inner + " on loading certificate '" + pair.first +
           "' and revocation list '" + pair.second + "'.";
  };
  const auto files_pair = [&printed](const CertificatesManagerBase::CheckPair& pair) {
    return printed("Bad certificate '" + pair.first + "' and revocation list '" + pair.second +
                       "' files pair.",
                   pair);
  };
  // Each listed pair stands alone: a bad one makes the result false but does not stop the others.
  // A pair that fails keeps the objects of an earlier good pass, while a pair no longer listed is
  // dropped. So {ca2, changing} followed by {ca1, changing} ends as {ca1, changing} with one error
  // line. An empty list gives false without printing anything, and an expired revocation list
  // still loads.
  const Row rows[] = {
      {"all good",
       {},
       {Pair("ca1.crt", "ca1.crl"), Pair("ca2.crt", "ca2.crl")},
       true,
       {Pair("ca1.crt", "ca1.crl"), Pair("ca2.crt", "ca2.crl")},
       {}},
      {"revocation list of the other CA",
       {},
       {Pair("ca1.crt", "ca2.crl"), Pair("ca2.crt", "ca2.crl")},
       false,
       {Pair("ca2.crt", "ca2.crl")},
       {files_pair(Pair("ca1.crt", "ca2.crl"))}},
      {"good before, bad now", {changing}, {changing}, false, {changing}, {files_pair(changing)}},
      {"removed while another fails",
       {Pair("ca2.crt", "ca2.crl"), changing},
       {Pair("ca1.crt", "ca1.crl"), changing},
       false,
       {Pair("ca1.crt", "ca1.crl"), changing},
       {files_pair(changing)}},
      {"removed while the only listed pair fails",
       {Pair("ca2.crt", "ca2.crl"), changing},
       {changing},
       false,
       {changing},
       {files_pair(changing)}},
      {"emptied list", {Pair("ca1.crt", "ca1.crl")}, {}, false, {}, {}},
      {"same pair twice",
       {},
       {Pair("ca1.crt", "ca1.crl"), Pair("ca1.crt", "ca1.crl")},
       true,
       {Pair("ca1.crt", "ca1.crl")},
       {}},
      {"expired revocation list",
       {},
       {Pair("ca1.crt", "ca1_expired.crl")},
       true,
       {Pair("ca1.crt", "ca1_expired.crl")},
       {}},
      {"missing certificate file",
       {},
       {{missing, TestPkiPath("ca1.crl")}},
       false,
       {},
       {printed("Bad certificate file '" + missing + "'.", {missing, TestPkiPath("ca1.crl")})}},
      {"missing revocation list file",
       {},
       {{TestPkiPath("ca1.crt"), missing}},
       false,
       {},
       {printed("Bad revocation list file '" + missing + "'.", {TestPkiPath("ca1.crt"), missing})}},
      {"no certificate in the certificate file",
       {},
       {Pair("ca1.crl", "ca1.crl")},
       false,
       {},
       {files_pair(Pair("ca1.crl", "ca1.crl"))}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores the good pair, since the previous row left CA 2's list in its place.
    CopyFile(TestPkiPath("ca1.crt"), changing.first);
    CopyFile(TestPkiPath("ca1.crl"), changing.second);
    TestManager manager;
    manager.SetPairs(row.before);
    // The pairs in `before` are good at this point, so the first pass fails just when there are
    // none.
    ASSERT_EQ(manager.LoadCheckObjects(), !row.before.empty());
    // A copy, so the second pass cannot change what the results are compared with.
    const CertificatesManagerBase::CheckObjects before = manager.Objects();
    // From here on the changing pair has CA 1's certificate with CA 2's list, and loading it again
    // must fail.
    CopyFile(TestPkiPath("ca2.crl"), changing.second);

    // Capturing starts after the first pass, so the lines counted below belong to the second one.
    Testing::CapturedErrors captured;
    manager.SetPairs(row.list);
    EXPECT_EQ(manager.LoadCheckObjects(), row.result);
    const std::vector<std::string> lines = captured.Lines();
    // Stops the test on a mismatch, because the loop below indexes the expected lines by the same
    // number.
    ASSERT_EQ(lines.size(), row.printed.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_EQ(line.rfind("Error E:980323: ssl/certificates_manager:", 0), 0U) << line;
      // Cuts off the code, file and line number: what is compared starts at "(LoadCheckObjects)",
      // so moving code in the manager does not break the test. If " (" is not found, npos + 1
      // wraps to 0 and the whole line is compared, which fails.
      EXPECT_EQ(line.substr(line.find(" (") + 1), row.printed[i]);
    }
    Pairs keys;
    for (const auto& [key, object] : manager.Objects()) {
      keys.push_back(key);
      EXPECT_TRUE(object.first && object.second);
      // In these rows a key found in both passes is the changing pair, whose second load fails.
      // The same certificate pointer shows that the earlier object was kept, not read again.
      const auto earlier = before.find(key);
      if (earlier != before.end()) {
        EXPECT_EQ(object.first, earlier->second.first) << key.first;
      }
    }
    Pairs want = row.objects;
    // The comparison expects the manager's keys in sorted order. The rows cannot be written that
    // way, because where the scratch directory sorts against the test_pki paths is not known
    // beforehand.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
  }
}

// The settings of a context as OpenSSL reports them.
struct ContextSettings {
  int min_version;
  int max_version;
  int security_level;
  long mode_bits;  // of 0x13
  int verify_mode;
  int verify_depth;
  long cache_mode;
  bool no_ticket;
  size_t tickets;
  bool crl_check;
  bool no_compression;

  // Copies plain values out and keeps no pointer to the context. The mode is masked because the
  // library may set other bits by default, which the test leaves open.
  explicit ContextSettings(SSL_CTX* context)
      : min_version(static_cast<int>(SSL_CTX_get_min_proto_version(context))),
        max_version(static_cast<int>(SSL_CTX_get_max_proto_version(context))),
        security_level(SSL_CTX_get_security_level(context)),
        mode_bits(static_cast<long>(SSL_CTX_get_mode(context) & 0x13)),
        verify_mode(SSL_CTX_get_verify_mode(context)),
        verify_depth(SSL_CTX_get_verify_depth(context)),
        cache_mode(SSL_CTX_get_session_cache_mode(context)),
        no_ticket((SSL_CTX_get_options(context) & SSL_OP_NO_TICKET) != 0),
        tickets(SSL_CTX_get_num_tickets(context)),
        crl_check(
            (X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(context))) &
             X509_V_FLAG_CRL_CHECK) != 0),
        no_compression((SSL_CTX_get_options(context) & SSL_OP_NO_COMPRESSION) != 0) {}
};

TEST(CertificatesManagerTest, MakeContextSettings) {
  struct Row {
    const char* name;
    const char* options;
    std::vector<CertificatesManagerBase::CheckPair> pairs;
    bool always_verify;
    int verify_mode;
    bool verifying;  // cache off, no tickets, depth 3
    bool crl_check;
    bool no_compression;
    int store_objects;
    // The chain sent with the own certificate (issued by CA 1), built once with the context.
    std::vector<std::string> chain;
  };

  // The store counts are certificates plus lists: two separate pairs give 2 + 2 = 4, two pairs
  // sharing a CA give 1 + 2 = 3, and one pair gives 2. The chain is empty unless CA 1 is among the
  // pairs, since the issuer is looked up in what was loaded. The client flag without a CA still
  // verifies the peer, but has no list to check revocation against.
  const Row rows[] = {
      {"no SslOptions, no pairs", "", {}, false, SSL_VERIFY_NONE, false, false, true, 0, {}},
      {"UseCompression holding false",
       "<SslOptions><CipherList>ALL</CipherList>"
       "<UseCompression>false</UseCompression></SslOptions>",
       {},
       false,
       SSL_VERIFY_NONE,
       false,
       false,
       false,
       0,
       {}},
      {"check pairs",
       "",
       {Pair("ca1.crt", "ca1.crl"), Pair("ca2.crt", "ca2.crl")},
       false,
       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
       true,
       true,
       true,
       4,
       {"Kestrova Test CA 1"}},
      {"two pairs sharing a CA",
       "",
       {Pair("ca1.crt", "ca1.crl"), Pair("ca1.crt", "ca1_expired.crl")},
       false,
       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
       true,
       true,
       true,
       3,
       {"Kestrova Test CA 1"}},
      {"client flag without a CA", "", {}, true, SSL_VERIFY_PEER, true, false, true, 0, {}},
      {"client flag with a CA",
       "",
       {Pair("ca1.crt", "ca1.crl")},
       true,
       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
       true,
       true,
       true,
       2,
       {"Kestrova Test CA 1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Testing::CapturedErrors captured;
    TestManager manager;
    manager.LoadSslOptions(*SecuritySection(row.options));
    if (row.always_verify) {
      manager.SetAlwaysVerifyPeer();
    }
    manager.SetFiles(TestPkiPath("server.pem"), TestPkiPath("server.pem"));
    manager.LoadFiles();
    manager.SetPairs(row.pairs);
    // The result is not checked: it is false for the rows without pairs, which are valid here.
    manager.LoadCheckObjects();
    const std::shared_ptr<SSL_CTX> context = manager.MakeContext();
    ASSERT_TRUE(context);
    // Covers every step since the manager was made. In particular, an empty list of pairs must
    // stay silent.
    EXPECT_TRUE(captured.Lines().empty());
    const ContextSettings settings(context.get());
    // Newer OpenSSL releases refuse TLS 1.0 and 1.1 handshakes above security level 0, so the
    // lowest version and the level have to be changed together.
    EXPECT_EQ(settings.min_version, TLS1_VERSION);
    EXPECT_EQ(settings.max_version, TLS1_3_VERSION);
    EXPECT_EQ(settings.security_level, 0);
    EXPECT_EQ(settings.mode_bits, 0x13);
    EXPECT_NE(SSL_CTX_get0_certificate(context.get()), nullptr);
    EXPECT_EQ(settings.verify_mode, row.verify_mode);
    // Resuming a session skips the certificate check, so a verifying context must close each way
    // to resume. The ticket count is needed as well: with SSL_OP_NO_TICKET alone, a TLS 1.3 server
    // still sends tickets that refer to its session cache.
    EXPECT_EQ(settings.cache_mode == SSL_SESS_CACHE_OFF, row.verifying);
    EXPECT_EQ(settings.no_ticket, row.verifying);
    EXPECT_EQ(settings.tickets == 0, row.verifying);
    // The depth is left open for contexts that do not verify, where it has no effect.
    if (row.verifying) {
      EXPECT_EQ(settings.verify_depth, 3);
    }
    EXPECT_EQ(settings.crl_check, row.crl_check);
    EXPECT_EQ(settings.no_compression, row.no_compression);
    // Every certificate and list is in the store; a CA named by two pairs is there once.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get()))),
              row.store_objects);
    // A context without a chain of its own has OpenSSL build one at every handshake.
    STACK_OF(X509)* chain = nullptr;
    // The stack still belongs to the context and must not be freed here.
    ASSERT_EQ(SSL_CTX_get0_chain_certs(context.get(), &chain), 1);
    ASSERT_NE(chain, nullptr);
    std::vector<std::string> subjects;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      subjects.push_back(CommonName(sk_X509_value(chain, i)));
    }
    EXPECT_EQ(subjects, row.chain);
  }
}

TEST(CertificatesManagerTest, CipherList) {
  TestManager manager;
  manager.LoadSslOptions(
      *SecuritySection("<SslOptions><CipherList>AES128-SHA</CipherList></SslOptions>"));
  const std::shared_ptr<SSL_CTX> context = manager.MakeContext();
  ASSERT_TRUE(context);
  std::vector<std::string> names;
  // The list is borrowed from the context. It holds the TLS 1.3 suites too, which the loop leaves
  // out before comparing.
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    const std::string name = SSL_CIPHER_get_name(cipher);
    if (name.rfind("TLS_", 0) != 0) {  // the TLS 1.3 suites' names
      names.push_back(name);
    }
  }
  // TLS 1.3 keeps the library's suites; the list governs the older protocols.
  EXPECT_EQ(names, std::vector<std::string>{"AES128-SHA"});

  // An unknown cipher name passes LoadSslOptions, which stores the text as it is. It fails in
  // MakeContext, where OpenSSL refuses a list that selects no cipher.
  TestManager nothing;
  nothing.LoadSslOptions(
      *SecuritySection("<SslOptions><CipherList>NO-SUCH-CIPHER</CipherList></SslOptions>"));
  const Error error = InvokeCatchingError([&] { (void)nothing.MakeContext(); });
  EXPECT_EQ(error.GetCode(), 0x9800C8U);
  EXPECT_EQ(Message(error), "SSL_CTX_set_cipher_list");
  EXPECT_STREQ(error.GetFunction().GetText(), "MakeContext");
  // The queue belongs to the thread. An entry left behind could make SSL_get_error report a
  // failure for a later, unrelated connection on the same thread.
  EXPECT_EQ(ERR_peek_error(), 0UL) << "the error queue is left clean";
}

TEST(CertificatesManagerTest, PublishedContextIsNeverChanged) {
  TestManager manager;
  EXPECT_FALSE(manager.GetContext());
  manager.PublishContext(manager.MakeContext());
  // This reference keeps the first context alive after the manager moves on, as a connection still
  // using it would.
  const std::shared_ptr<SSL_CTX> first = manager.GetContext();
  ASSERT_TRUE(first);

  // The order matters: MakeContext uses the objects that LoadCheckObjects loaded, and GetContext
  // gives the new context only after PublishContext.
  manager.SetPairs({Pair("ca1.crt", "ca1.crl")});
  ASSERT_TRUE(manager.LoadCheckObjects());
  manager.PublishContext(manager.MakeContext());
  const std::shared_ptr<SSL_CTX> second = manager.GetContext();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  // The first context keeps the settings it was made with: no verification, the library's default
  // server cache and an empty store. Were it updated in place, it would show the pair loaded
  // since.
  EXPECT_EQ(SSL_CTX_get_verify_mode(first.get()), SSL_VERIFY_NONE);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(first.get()), SSL_SESS_CACHE_SERVER);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(first.get()))), 0);
  EXPECT_EQ(SSL_CTX_get_verify_mode(second.get()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);

  // Publishing null withdraws the context, and the manager again has none to give, as before the
  // first publication.
  manager.PublishContext(nullptr);
  EXPECT_FALSE(manager.GetContext());
}

}  // namespace
}  // namespace Kestrova::Ssl
