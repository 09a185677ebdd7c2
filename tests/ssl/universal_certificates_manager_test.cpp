/*
 * Drives a client certificate manager through configuration, its first load and its periodic
 * reloads, and checks what it publishes. Configurations are put together as markup strings, turned
 * into a section by ProgramSection and given to LoadConfiguration before Start, which makes the
 * first pass itself and lets its error out to the caller. A PublishedContexts recorder, attached
 * before Start, counts the contexts and keeps their times. The first test also uses the contexts
 * in handshakes with two servers, to show what the client verifies and what it presents.
 */
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certificates_manager_helper.h"
#include "common/exception.h"
#include "common/scratch_dir_helper.h"
#include "common/thread_pool_helper.h"
#include "ssl/certificates_manager.h"
#include "test_pki_helper.h"

namespace Kestrova::Ssl {
namespace {

using namespace std::chrono_literals;
using Testing::Handshake;
using Testing::MakeTestContext;
using Testing::MessageOf;
using Testing::ProgramSection;
using Testing::PublishedContexts;
using Testing::TestPkiPair;
using Testing::TestPkiPath;

// The client manager with its configuration in view.
class InspectedClientManager : public UniversalCertificatesManager {
 public:
  // Returns a copy made while the lock is held, so the caller can look at it without racing a
  // reload.
  std::vector<CheckPair> Pairs() {
    ScopedLock<Mutex> guard(&list_lock_);
    return check_files_;
  }

  std::chrono::nanoseconds Period() const { return reload_period_; }

  const std::string& CertificatePath() const { return certificate_path_; }

  const std::string& KeyPath() const { return private_key_path_; }
};

// Serves as a pass hook that raises. The code comes back as "E:9800C8" in the printed line and
// both tests that use the hook compare the text, so neither can change here alone.
[[noreturn]] void FailPass() {
  KESTROVA_THROW(0x9800C8, "Can't create SSL context.");
}

std::string Security(const std::string& inner) {
  return "<Security>" + inner + "</Security>";
}

// The text goes in unescaped, which lets a caller nest elements by passing finished markup as the
// text.
std::string Element(const std::string& name, const std::string& text) {
  return "<" + name + ">" + text + "</" + name + ">";
}

// Returns once every task that the pool had before this call has run: the pool has one
// worker, which takes tasks in order.
void DrainPool(ThreadPool& pool) {
  Testing::CountDown done(1);
  // With a second worker this task could run while an earlier one is still busy, so callers start
  // their pool with 1 worker.
  pool.Post([&done] { done.Arrive(); });
  ASSERT_TRUE(done.Wait());
}

// Each row configures and starts a fresh manager. A row with a nonzero code must fail and publish
// nothing; the others must publish exactly one context, which is then judged by its own
// certificate and by two handshakes.
TEST(UniversalCertificatesManagerTest, ConfigurationAndTheFirstContext) {
  const ScratchDir scratch;
  // A client certificate and its key in one file.
  const std::string owner = scratch.PathOf("owner1.pem");
  {
    // The block closes the stream, so the whole file is written out before a manager reads it.
    std::ofstream out(owner);
    out << std::ifstream(TestPkiPath("client_owner1.crt")).rdbuf()
        << std::ifstream(TestPkiPath("client_owner1.key")).rdbuf();
  }
  const std::string ca1 = Element("CheckFiles", TestPkiPair("ca1.crt", "ca1.crl"));
  // A server that does not ask for a client certificate, and one that requires one of CA 1.
  const std::shared_ptr<SSL_CTX> open_server = MakeTestContext("server.pem", "server.pem", {});
  const std::shared_ptr<SSL_CTX> checking_server =
      MakeTestContext("server.pem", "server.pem", {{"ca1.crt", "ca1.crl"}});

  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the order rows read
  struct Row {
    const char* name;
    std::string inner;
    uint32_t code;        // of LoadConfiguration or Start
    std::string message;  // its message, or the start of it
    // From here on the fields are compared only when code is 0; error rows leave them false, empty
    // or 0.
    bool enabled;
    std::string certificate_path;
    std::string key_path;
    std::size_t pairs;
    bool own_certificate;                  // installed in the context
    std::string open_server_client_error;  // what the client's handshake ends with, "" passes
    bool accepted_by_checking_server;
  };

  const std::string verify_failed = "certificate verify failed";
  // The first two rows differ only in the Security element: without it the manager is disabled and
  // its context accepts the server unverified, while an empty one turns verification on with no CA
  // to trust. Adding CA 1 makes the server verifiable, and adding a certificate with its key makes
  // the client acceptable to the checking server too.
  const Row rows[] = {
      {"no Security", "", 0, "", false, "", "", 0, false, "", false},
      {"Security without children", Security(""), 0, "", true, "", "", 0, false, verify_failed,
       false},
      {"CA 1", Security(ca1), 0, "", true, "", "", 1, false, "", false},
      {"CertificatePath alone", Security(Element("CertificatePath", owner) + ca1), 0, "", true,
       owner, owner, 1, true, "", true},
      {"certificate and key files",
       Security(Element("CertificatePath", TestPkiPath("client_owner1.crt")) +
                Element("PrivateKeyPath", TestPkiPath("client_owner1.key")) + ca1),
       0, "", true, TestPkiPath("client_owner1.crt"), TestPkiPath("client_owner1.key"), 1, true, "",
       true},
      {"PrivateKeyPath alone",
       Security(Element("PrivateKeyPath", TestPkiPath("client_owner1.key")) + ca1), 0, "", true, "",
       TestPkiPath("client_owner1.key"), 1, false, "", false},
      {"empty CertificatePath", Security(Element("CertificatePath", "") + ca1), 0, "", true, "", "",
       1, false, "", false},
      {"period of 0", Security(Element("CheckFilesReloadPeriod", "<Seconds>0</Seconds>") + ca1), 0,
       "", true, "", "", 1, false, "", false},
      {"other children of CheckFiles ignored",
       Security(Element("CheckFiles", "<Item>x</Item>" + TestPkiPair("ca1.crt", "ca1.crl"))), 0, "",
       true, "", "", 1, false, "", false},
      {"period without a unit element", Security(Element("CheckFilesReloadPeriod", "1")), 0x9801FF,
       "Invalid duration period ", false, "", "", 0, false, "", false},
      {"Pair without Certificate",
       Security(Element("CheckFiles", "<Pair><RevocationList>x</RevocationList></Pair>")), 0x98001B,
       "No such tag name: Certificate.", false, "", "", 0, false, "", false},
      {"empty RevocationList",
       Security(Element("CheckFiles", Testing::PairElement(TestPkiPath("ca1.crt"), ""))), 0x9801FF,
       "The check parameter RevocationList ended with error.", false, "", "", 0, false, "", false},
      {"a cipher list that selects nothing",
       Security("<SslOptions><CipherList>NO-SUCH-CIPHER</CipherList></SslOptions>"), 0x9800C8,
       "SSL_CTX_set_cipher_list", false, "", "", 0, false, "", false},
      {"a certificate file without a key",
       Security(Element("CertificatePath", TestPkiPath("client_owner1.crt"))), 0x980323,
       "Can't read own private key!", false, "", "", 0, false, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InspectedClientManager manager;
    PublishedContexts published(manager);
    // Declared last, so it is destroyed before the manager and the recorder.
    Testing::StartedThreadPool pool(1);
    const Error error = InvokeCatchingError([&] {
      manager.LoadConfiguration(*ProgramSection(row.inner));
      manager.Start();
    });
    EXPECT_EQ(error.GetCode(), row.code) << error.ToString();
    if (row.code != 0) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(MessageOf(error).rfind(row.message, 0), 0U) << MessageOf(error);
      EXPECT_EQ(published.Count(), 0U);
      continue;
    }
    EXPECT_EQ(manager.IsEnabled(), row.enabled);
    EXPECT_EQ(manager.CertificatePath(), row.certificate_path);
    EXPECT_EQ(manager.KeyPath(), row.key_path);
    EXPECT_EQ(manager.Pairs().size(), row.pairs);
    EXPECT_EQ(manager.Period(), 0ns);
    // Start published the first context and posted no reload.
    EXPECT_EQ(published.Count(), 1U);
    // Gives a reload posted by mistake the chance to run, so that the second count can expose it.
    DrainPool(pool.Get());
    EXPECT_EQ(published.Count(), 1U);
    const std::shared_ptr<SSL_CTX> context = manager.GetContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(SSL_CTX_get0_certificate(context.get()) != nullptr, row.own_certificate);

    const Testing::TlsPair::Outcome open = Handshake(open_server, context);
    if (row.open_server_client_error.empty()) {
      EXPECT_EQ(open.client.GetCode(), 0U) << open.client.ToString();
    } else {
      // The failed SSL_connect with the library's reasons folded in.
      EXPECT_EQ(open.client.GetCode(), 0x9800D1U) << open.client.ToString();
      const Testing::ErrorParams params = Testing::ParamsOf(open.client);
      ASSERT_FALSE(params.errors.empty());
      EXPECT_EQ(params.errors[0].GetCode(), 0x9800C8U);
      EXPECT_EQ(MessageOf(params.errors[0]), "SSL_connect");
      EXPECT_NE(open.client.ToString().find(row.open_server_client_error), std::string::npos)
          << open.client.ToString();
    }
    // The server's result decides here, because that side checks the client certificate, and under
    // TLS 1.3 the client may finish before the server refuses it. A client that rejects the server
    // fails this handshake as well.
    const Testing::TlsPair::Outcome checked = Handshake(checking_server, context);
    EXPECT_EQ(checked.server.GetCode() == 0, row.accepted_by_checking_server)
        << checked.server.ToString();
  }
}

// Four publications give three intervals, the first starting at the context from Start. Pairing
// ca1.crt with ca2.crl makes the load incomplete, and the next tick then comes after half the
// period, so 20 ms becomes 10 ms and 1 s becomes 500 ms.
TEST(UniversalCertificatesManagerTest, TicksFollowThePeriodAndHalfOfItAfterAnIncompleteLoad) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds period;
    std::string pairs;
    std::chrono::nanoseconds at_least;
    // Set only for the 1 s row, which proves the halving: a full 20 ms period would also pass the
    // 10 ms minimum, but an interval under 1 s rules out the full one.
    std::optional<std::chrono::nanoseconds> below;
  };

  const Row rows[] = {
      {"complete, 20 ms", 20ms, TestPkiPair("ca1.crt", "ca1.crl"), 20ms, std::nullopt},
      {"incomplete, 20 ms", 20ms, TestPkiPair("ca1.crt", "ca2.crl"), 10ms, std::nullopt},
      {"incomplete, 1 s", 1s, TestPkiPair("ca1.crt", "ca2.crl"), 500ms, 1s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Testing::CapturedErrors captured;
    InspectedClientManager manager;
    PublishedContexts published(manager);
    Testing::StartedThreadPool pool(2);
    manager.LoadConfiguration(*ProgramSection(
        Security(Element("CheckFilesReloadPeriod",
                         "<Nanoseconds>" + std::to_string(row.period.count()) + "</Nanoseconds>") +
                 Element("CheckFiles", row.pairs))));
    manager.Start();
    ASSERT_TRUE(published.WaitFor(4));
    const std::vector<Clock::time_point> times = published.Times();
    for (std::size_t i = 1; i < 4; ++i) {
      const std::chrono::nanoseconds interval = times[i] - times[i - 1];
      EXPECT_GE(interval, row.at_least) << "interval " << i;
      if (row.below) {
        EXPECT_LT(interval, *row.below) << "interval " << i;
      }
    }
  }
}

TEST(UniversalCertificatesManagerTest, ALaterTickThatRaisesIsPrintedAndTheNextOneComes) {
  Testing::CapturedErrors captured;
  InspectedClientManager manager;
  PublishedContexts published(manager);
  Testing::StartedThreadPool pool(2);
  std::atomic<int> passes{0};
  manager.SetPassHookForTest([&passes] {
    // fetch_add returns the old count, so the pass that raises is the second: 0 is the pass inside
    // Start, 1 the first tick, 2 the tick that publishes again. The counter is atomic because
    // passes run on different threads.
    if (passes.fetch_add(1) == 1) {
      FailPass();
    }
  });
  manager.LoadConfiguration(*ProgramSection(
      Security(Element("CheckFilesReloadPeriod", "<Milliseconds>20</Milliseconds>") +
               Element("CheckFiles", TestPkiPair("ca1.crt", "ca1.crl")))));
  manager.Start();
  const std::shared_ptr<SSL_CTX> first = manager.GetContext();
  ASSERT_TRUE(first);
  ASSERT_TRUE(published.WaitFor(2));
  EXPECT_GE(passes.load(), 3);
  const std::vector<std::string> lines = captured.Lines();
  // Only the failed tick may print, and the checks below need lines[0] to exist.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("Error on creating SSL context: 'E:9800C8: ", 0), 0U) << lines[0];
  EXPECT_NE(lines[0].find(" Can't create SSL context.'."), std::string::npos) << lines[0];
  // The failed Tick came after the full period, the one after it after half.
  const std::vector<Clock::time_point> times = published.Times();
  // The failed tick publishes nothing, so the gap spans both waits: 20 ms plus 10 ms.
  EXPECT_GE(times[1] - times[0], 30ms);
}

// The hook raises on the first pass, which runs inside Start, so the error reaches the caller and
// the manager is left without a context.
TEST(UniversalCertificatesManagerTest, AFirstPassThatRaisesFailsTheStart) {
  InspectedClientManager manager;
  PublishedContexts published(manager);
  Testing::StartedThreadPool pool(1);
  manager.SetPassHookForTest(&FailPass);
  manager.LoadConfiguration(*ProgramSection(
      Security(Element("CheckFilesReloadPeriod", "<Milliseconds>20</Milliseconds>"))));
  const Error error = InvokeCatchingError([&] { manager.Start(); });
  EXPECT_EQ(MessageOf(error), "Can't create SSL context.");
  DrainPool(pool.Get());
  EXPECT_EQ(published.Count(), 0U);
  EXPECT_FALSE(manager.GetContext());
}

}  // namespace
}  // namespace Kestrova::Ssl
