/*
 * Exercises the server manager's life: reading its XML settings, the background pass that builds
 * and publishes an SSL context from the listed CA pairs, and the wait between passes. A running
 * test loads a configuration, attaches PublishedContexts, calls Start, waits for a number of
 * publications and then judges the published context, often by a handshake. The observer has to be
 * attached before Start, or the first publication could be missed. Reconfigure replaces the
 * settings and wakes the waiting thread, while a period of one minute keeps timed reloads out of
 * the way. Where the timing itself is tested, the period is shortened after loading.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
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
using Testing::HandshakeWithClient;
using Testing::PairElement;
using Testing::ProgramSection;
using Testing::PublishedContexts;
using Testing::TestPkiPair;
using Testing::TestPkiPath;

// The server manager with its configuration in view, stopped however a test ends.
class InspectedServerManager : public ServerCertificatesManager {
 public:
  // Has to be spelled out, because declaring the copy constructor below suppresses the implicit
  // default one.
  InspectedServerManager() = default;
  InspectedServerManager(const InspectedServerManager&) = delete;
  InspectedServerManager& operator=(const InspectedServerManager&) = delete;

  // Stops the thread while the whole object still exists, also when a failed ASSERT leaves a test
  // early. It runs after an explicit Stop too, and on managers that were never started, so Stop
  // has to accept both.
  ~InspectedServerManager() override { Stop(); }

  // Returns a copy made under the lock, so the caller can compare it after the lock is released.
  std::vector<CheckPair> Pairs() {
    ScopedLock<Mutex> guard(&list_lock_);
    return check_files_;
  }

  std::chrono::nanoseconds Period() {
    ScopedLock<Mutex> guard(&list_lock_);
    return reload_period_;
  }

  // Read without the lock and returned by reference, so call it only while no thread is running,
  // as the configuration table does.
  const std::string& CertificatePath() const { return certificate_path_; }

  const std::string& KeyPath() const { return private_key_path_; }
};

std::string Security(const std::string& inner) {
  return "<Security>" + inner + "</Security>";
}

// An empty name gives an empty element instead of the path of the test folder, which lets a test
// tell an empty value from a missing tag.
std::string CertificatePath(const std::string& name) {
  return "<CertificatePath>" + (name.empty() ? "" : TestPkiPath(name)) + "</CertificatePath>";
}

// The units go in as raw XML, so a malformed period such as a bare "10" can be written too.
std::string Period(const std::string& units) {
  return "<CheckFilesReloadPeriod>" + units + "</CheckFilesReloadPeriod>";
}

// With no pairs the element is still present, and that loads; leaving the element out is an error.
std::string CheckFiles(const std::string& pairs) {
  return "<CheckFiles>" + pairs + "</CheckFiles>";
}

// Far longer than a test needs, so a second pass that comes promptly was caused by a wake-up and
// not by the period.
std::string OneMinute() {
  return Period("<Minutes>1</Minutes>");
}

// A configuration that loads: the server's file, a period of one minute, `pairs`.
std::string ServerSettings(const std::string& pairs) {
  return Security(CertificatePath("server.pem") + OneMinute() + CheckFiles(pairs));
}

CertificatesManagerBase::CheckPair Pair(const std::string& certificate, const std::string& list) {
  return {TestPkiPath(certificate), TestPkiPath(list)};
}

// Each row is loaded into a manager that is never started, so only the reading of the settings is
// tested here.
TEST(ServerCertificatesManagerTest, LoadConfiguration) {
  // The period and the pairs are compared only when the code is 0; in failing rows they are
  // fillers.
  struct Row {
    const char* name;
    std::string inner;
    uint32_t code;
    std::string message;  // the error's message, or the start of it
    std::chrono::nanoseconds period;
    std::vector<CertificatesManagerBase::CheckPair> pairs;
  };

  const std::string good_files = CheckFiles(TestPkiPair("ca1.crt", "ca1.crl"));
  const std::string cert = CertificatePath("server.pem");
  // The rows tell apart a missing tag (0x98001B) and a tag with an unusable value (0x9801FF). They
  // also fix the shortest period: 10 seconds loads, while 9 seconds and 9999 milliseconds do not,
  // so the limit itself is allowed and fractions of a second are not rounded up. SslOptions may be
  // left out, but once present it must hold a CipherList.
  const Row rows[] = {
      {"everything in Security",
       Security(cert + OneMinute() + good_files),
       0,
       "",
       1min,
       {Pair("ca1.crt", "ca1.crl")}},
      {"no Security: the program's section itself",
       cert + OneMinute() + good_files,
       0,
       "",
       1min,
       {Pair("ca1.crt", "ca1.crl")}},
      {"Security hides the keys beside it",
       cert + OneMinute() + good_files + Security(""),
       0x98001B,
       "No such tag name: CertificatePath.",
       0ns,
       {}},
      {"10 seconds",
       Security(cert + Period("<Seconds>10</Seconds>") + good_files),
       0,
       "",
       10s,
       {Pair("ca1.crt", "ca1.crl")}},
      {"9 seconds",
       Security(cert + Period("<Seconds>9</Seconds>") + good_files),
       0x9801FF,
       "The check parameter CheckFilesReloadPeriod ended with error.",
       0ns,
       {}},
      {"9999 milliseconds",
       Security(cert + Period("<Milliseconds>9999</Milliseconds>") + good_files),
       0x9801FF,
       "The check parameter CheckFilesReloadPeriod ended with error.",
       0ns,
       {}},
      {"no unit element",
       Security(cert + Period("10") + good_files),
       0x9801FF,
       "Invalid duration period ",
       0ns,
       {}},
      {"no period",
       Security(cert + good_files),
       0x98001B,
       "No such tag name: CheckFilesReloadPeriod.",
       0ns,
       {}},
      {"no CertificatePath",
       Security(OneMinute() + good_files),
       0x98001B,
       "No such tag name: CertificatePath.",
       0ns,
       {}},
      {"empty CertificatePath",
       Security(CertificatePath("") + OneMinute() + good_files),
       0x9801FF,
       "The check parameter CertificatePath ended with error.",
       0ns,
       {}},
      {"no CheckFiles",
       Security(cert + OneMinute()),
       0x98001B,
       "No such tag name: CheckFiles.",
       0ns,
       {}},
      {"CheckFiles without a Pair, other children ignored",
       Security(cert + OneMinute() + CheckFiles("<Item>x</Item>")),
       0,
       "",
       1min,
       {}},
      {"Pair without Certificate",
       Security(cert + OneMinute() +
                CheckFiles("<Pair><RevocationList>x.crl</RevocationList></Pair>")),
       0x98001B,
       "No such tag name: Certificate.",
       0ns,
       {}},
      {"empty RevocationList",
       Security(cert + OneMinute() + CheckFiles(PairElement(TestPkiPath("ca1.crt"), ""))),
       0x9801FF,
       "The check parameter RevocationList ended with error.",
       0ns,
       {}},
      {"SslOptions without CipherList",
       Security("<SslOptions/>" + cert + OneMinute() + good_files),
       0x98001B,
       "No such tag name: CipherList.",
       0ns,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh manager for each row, so no value from an earlier row can make a later one pass.
    InspectedServerManager manager;
    const Error error =
        InvokeCatchingError([&] { manager.LoadConfiguration(*ProgramSection(row.inner)); });
    EXPECT_EQ(error.GetCode(), row.code) << error.ToString();
    if (row.code != 0) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix.
      // The row for a period without units gives only the beginning of its message.
      EXPECT_EQ(Testing::MessageOf(error).rfind(row.message, 0), 0U) << Testing::MessageOf(error);
      continue;
    }
    EXPECT_TRUE(manager.IsEnabled());
    EXPECT_EQ(manager.Period(), row.period);
    EXPECT_EQ(manager.Pairs(), row.pairs);
    EXPECT_EQ(manager.CertificatePath(), TestPkiPath("server.pem"));
    // No row has a PrivateKeyPath, so the key is expected in the certificate's file.
    EXPECT_EQ(manager.KeyPath(), manager.CertificatePath());
  }
}

// The manager is never started, so no thread consumes a wake-up and the pending flag shows exactly
// what Reconfigure did.
TEST(ServerCertificatesManagerTest, AFailedReconfigureKeepsThePairsBeforeTheBadOneAndWakesNothing) {
  InspectedServerManager manager;
  // Two good pairs, then one with an empty revocation list path, which is refused when it is
  // reached.
  const std::string pairs = TestPkiPair("ca1.crt", "ca1.crl") + TestPkiPair("ca2.crt", "ca2.crl") +
                            PairElement(TestPkiPath("ca1.crt"), "");
  const Error error =
      InvokeCatchingError([&] { manager.Reconfigure(*ProgramSection(ServerSettings(pairs))); });
  EXPECT_EQ(error.GetCode(), 0x9801FFU);
  EXPECT_EQ(manager.Pairs(), (std::vector<CertificatesManagerBase::CheckPair>{
                                 Pair("ca1.crt", "ca1.crl"), Pair("ca2.crt", "ca2.crl")}));
  EXPECT_FALSE(manager.IsWakePendingForTest());

  // A good list replaces the old one as a whole: the two pairs kept above give way to this one,
  // and now a wake-up is pending.
  manager.Reconfigure(*ProgramSection(ServerSettings(TestPkiPair("ca2.crt", "ca2.crl"))));
  EXPECT_EQ(manager.Pairs(),
            std::vector<CertificatesManagerBase::CheckPair>{Pair("ca2.crt", "ca2.crl")});
  EXPECT_TRUE(manager.IsWakePendingForTest());
}

TEST(ServerCertificatesManagerTest, TheFirstPassPublishesAndStopWaitsForAPassUnderWay) {
  InspectedServerManager manager;
  manager.LoadConfiguration(*ProgramSection(ServerSettings(TestPkiPair("ca1.crt", "ca1.crl"))));
  // The pass reports that it has begun through the first latch and is held by the second, which
  // fixes the order of events without sleeping.
  Testing::CountDown entered(1);
  Testing::CountDown release(1);
  std::atomic<int> passes{0};
  // Only the first pass is held, since fetch_add returns the value before the addition. A second
  // pass, if one wrongly came, would run through and be counted instead of hanging the test.
  manager.SetPassHookForTest([&] {
    if (passes.fetch_add(1) == 0) {
      entered.Arrive();
      release.Wait();
    }
  });
  PublishedContexts published(manager);
  manager.Start();
  ASSERT_TRUE(entered.Wait());
  // Accepted connections are refused until the first pass has published.
  EXPECT_FALSE(manager.GetContext());

  std::atomic<bool> stopped{false};
  // Stop needs a thread of its own: it blocks until the pass ends, and this thread has to release
  // that pass.
  std::thread stopper([&] {
    manager.Stop();
    stopped.store(true);
  });
  // The hook still holds the pass, so a Stop that waits for it cannot have returned.
  EXPECT_FALSE(stopped.load());
  release.Arrive();
  stopper.join();
  // Stop returned after the pass had published, and no pass followed.
  EXPECT_EQ(published.Count(), 1U);
  EXPECT_EQ(passes.load(), 1);
  // The last published context stays available after Stop.
  const std::shared_ptr<SSL_CTX> context = manager.GetContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(HandshakeWithClient(context, "client_owner1").server.GetCode(), 0U);
}

TEST(ServerCertificatesManagerTest, ACompleteLoadWaitsThePeriodAnIncompleteOneHalf) {
  // Half of it is 500 ms, which leaves another 500 ms for a slow pass before a half wait could be
  // mistaken for a whole one.
  constexpr auto kPeriod = std::chrono::milliseconds(1000);

  // The upper bound is optional: a busy machine can stretch any wait, so a full period is checked
  // only from below.
  struct Row {
    const char* name;
    std::string pairs;
    std::chrono::nanoseconds at_least;
    std::optional<std::chrono::nanoseconds> below;
  };

  // A load counts as incomplete when any pair fails, here ca1's certificate with ca2's list, and
  // also when there are no pairs at all.
  const Row rows[] = {
      {"complete", TestPkiPair("ca1.crt", "ca1.crl"), kPeriod, std::nullopt},
      {"a pair fails", TestPkiPair("ca1.crt", "ca1.crl") + TestPkiPair("ca1.crt", "ca2.crl"),
       kPeriod / 2, kPeriod},
      {"no pairs", "", kPeriod / 2, kPeriod},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Testing::CapturedErrors captured;
    InspectedServerManager manager;
    manager.LoadConfiguration(*ProgramSection(ServerSettings(row.pairs)));
    // Set after loading, which would overwrite it with the configured minute. One second could not
    // come from the XML, as it is below the accepted minimum.
    manager.SetReloadPeriodForTest(kPeriod);
    PublishedContexts published(manager);
    manager.Start();
    // Three publications give the two intervals measured below.
    const bool published_three = published.WaitFor(3);
    manager.Stop();
    ASSERT_TRUE(published_three);
    const std::vector<Clock::time_point> times = published.Times();
    for (std::size_t i = 1; i < 3; ++i) {
      const std::chrono::nanoseconds interval = times[i] - times[i - 1];
      EXPECT_GE(interval, row.at_least) << "interval " << i;
      if (row.below) {
        EXPECT_LT(interval, *row.below) << "interval " << i;
      }
    }
  }
}

// Steps on one running server, each a Reconfigure (as SIGHUP makes) and the clients that the
// pass it wakes accepts and refuses.
TEST(ServerCertificatesManagerTest, TheWokenPassTrustsExactlyTheListedCas) {
  // The printed field is the number of error lines that this step's pass adds, not a running
  // total.
  struct Step {
    const char* name;
    std::string pairs;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    std::size_t printed;
  };

  // The order matters, as each step starts from the trust the one before it left. In the third,
  // ca2 must go although another pair fails, and the failing pair must not cost ca1 its trust. In
  // the fourth, an empty list must publish a context that refuses both clients, not leave the old
  // one in force.
  const Step steps[] = {
      {"configured", TestPkiPair("ca1.crt", "ca1.crl"), {"client_owner1"}, {"client_ca2"}, 0},
      {"a CA added",
       TestPkiPair("ca1.crt", "ca1.crl") + TestPkiPair("ca2.crt", "ca2.crl"),
       {"client_owner1", "client_ca2"},
       {},
       0},
      {"a CA removed while another pair fails",
       TestPkiPair("ca1.crt", "ca1.crl") + TestPkiPair("ca1.crt", "ca2.crl"),
       {"client_owner1"},
       {"client_ca2"},
       1},
      {"CheckFiles emptied", "", {}, {"client_owner1", "client_ca2"}, 0},
      {"the other CA listed",
       TestPkiPair("ca2.crt", "ca2.crl"),
       {"client_ca2"},
       {"client_owner1"},
       0},
  };
  Testing::CapturedErrors captured;
  InspectedServerManager manager;
  manager.LoadConfiguration(*ProgramSection(ServerSettings(steps[0].pairs)));
  PublishedContexts published(manager);
  manager.Start();
  std::size_t printed = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    // The first step's list was loaded before Start, so its pass needs no wake-up.
    if (i > 0) {
      manager.Reconfigure(*ProgramSection(ServerSettings(step.pairs)));
    }
    // The period is a minute: only the wake-up can bring the pass within the bound.
    ASSERT_TRUE(published.WaitFor(i + 1));
    // The captured lines pile up over the whole run, so the expected totals after the five steps
    // are 0, 0, 1, 1 and 1.
    printed += step.printed;
    EXPECT_EQ(captured.Lines().size(), printed);
    const std::shared_ptr<SSL_CTX> context = manager.GetContext();
    ASSERT_TRUE(context);
    for (const std::string& client : step.accepted) {
      const Testing::TlsPair::Outcome outcome = HandshakeWithClient(context, client);
      EXPECT_EQ(outcome.server.GetCode(), 0U) << client << ": " << outcome.server.ToString();
    }
    for (const std::string& client : step.refused) {
      EXPECT_NE(HandshakeWithClient(context, client).server.GetCode(), 0U) << client;
    }
  }
  manager.Stop();
  // One publication for each step: no wake-up was lost and none led to a second pass.
  EXPECT_EQ(published.Count(), std::size(steps));
}

// A Reconfigure that comes after a pass has copied the old list must still be read at once:
// removing a CA cannot wait for the next period.
TEST(ServerCertificatesManagerTest, AReconfigureDuringAPassIsReadByTheNextPassAtOnce) {
  const ScratchDir scratch;
  // A FIFO in place of a certificate file lets the test hold a pass in the middle of its reading.
  const std::string fifo = scratch.PathOf("ca.crt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  InspectedServerManager manager;
  manager.LoadConfiguration(*ProgramSection(ServerSettings(TestPkiPair("ca1.crt", "ca1.crl"))));
  PublishedContexts published(manager);
  manager.Start();
  // The first pass has to be over before the FIFO is listed, so that the publications can be
  // counted one by one.
  ASSERT_TRUE(published.WaitFor(1));

  // The woken pass copies this list, then waits in the open of the FIFO for a writer.
  manager.Reconfigure(*ProgramSection(ServerSettings(TestPkiPair("ca1.crt", "ca1.crl") +
                                                     PairElement(fifo, TestPkiPath("ca1.crl")))));
  // Opening the FIFO for writing blocks until a reader opens it, so returning from here proves
  // that the pass has already copied the list with the FIFO in it.
  const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Comes while that pass is stuck with the older list, so its wake-up must outlast the pass.
  manager.Reconfigure(*ProgramSection(
      ServerSettings(TestPkiPair("ca1.crt", "ca1.crl") + TestPkiPair("ca2.crt", "ca2.crl"))));
  std::ifstream ca(TestPkiPath("ca1.crt"));
  const std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  EXPECT_EQ(write(writer, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
  // Gives the reader its end of file; with the writing end open, the pass would go on waiting for
  // more.
  close(writer);

  // The first pass, the one held at the FIFO and the one for the newest list. With a period of a
  // minute, the third can come in time only if the wake-up was kept.
  ASSERT_TRUE(published.WaitFor(3));
  const std::shared_ptr<SSL_CTX> context = manager.GetContext();
  manager.Stop();
  ASSERT_TRUE(context);
  // Only the newest list names ca2, so accepting this client shows which list the last pass read.
  EXPECT_EQ(HandshakeWithClient(context, "client_ca2").server.GetCode(), 0U);
}

// A period longer than the clock can count (the duration saturates) must wait for ever, not
// wrap into a deadline in the past and reload without pause.
TEST(ServerCertificatesManagerTest, APeriodBeyondTheClockNeverExpires) {
  InspectedServerManager manager;
  manager.LoadConfiguration(
      *ProgramSection(Security(CertificatePath("server.pem") + Period("<Hours>2000000000</Hours>") +
                               CheckFiles(TestPkiPair("ca1.crt", "ca1.crl")))));
  // 2,000,000,000 hours are 7.2e21 nanoseconds, while a signed 64-bit count ends near 9.2e18, so
  // the value is held at the maximum.
  EXPECT_EQ(manager.Period(), std::chrono::nanoseconds::max());
  PublishedContexts published(manager);
  manager.Start();
  ASSERT_TRUE(published.WaitFor(1));
  // Even a wait without a deadline has to end on a wake-up.
  manager.Reconfigure(*ProgramSection(ServerSettings(TestPkiPair("ca2.crt", "ca2.crl"))));
  ASSERT_TRUE(published.WaitFor(2));
  manager.Stop();
  // Exactly the first pass and the woken one. A deadline wrapped into the past would have added
  // more.
  EXPECT_EQ(published.Count(), 2U);
}

TEST(ServerCertificatesManagerTest, APassThatRaisesIsPrintedAndTheThreadGoesOn) {
  Testing::CapturedErrors captured;
  InspectedServerManager manager;
  // The unknown cipher is not noticed when the settings are loaded; it fails in each pass, when
  // the context is made.
  manager.LoadConfiguration(
      *ProgramSection(Security("<SslOptions><CipherList>NO-SUCH-CIPHER</CipherList></SslOptions>" +
                               CertificatePath("server.pem") + OneMinute() +
                               CheckFiles(TestPkiPair("ca1.crt", "ca1.crl")))));
  manager.SetReloadPeriodForTest(20ms);
  PublishedContexts published(manager);
  manager.Start();
  // Each failed pass prints one line, so three lines show that the thread outlived at least two
  // failures and kept to its period.
  const std::vector<std::string> lines = captured.WaitForLines(3);
  manager.Stop();
  ASSERT_GE(lines.size(), 3U);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("Error on creating SSL context: 'E:9800C8: ssl/certificates_manager:", 0),
              0U)
        << line;
    EXPECT_NE(line.find("(MakeContext) SSL_CTX_set_cipher_list'."), std::string::npos) << line;
  }
  // A failed pass publishes nothing, and as none succeeded there is no context to hand out.
  EXPECT_EQ(published.Count(), 0U);
  EXPECT_FALSE(manager.GetContext());
}

// The key is looked for in the certificate's own file, which here holds none. Loading accepts the
// path; the key is missed only in Start.
TEST(ServerCertificatesManagerTest, ACertificateFileWithoutAKeyFailsTheStart) {
  InspectedServerManager manager;
  manager.LoadConfiguration(*ProgramSection(
      Security(CertificatePath("client_owner1.crt") + OneMinute() + CheckFiles(""))));
  PublishedContexts published(manager);
  // The error reaches the caller of Start itself, unlike a failure in a later pass, which is only
  // printed.
  const Error error = InvokeCatchingError([&] { manager.Start(); });
  EXPECT_EQ(error.GetCode(), 0x980323U);
  EXPECT_EQ(Testing::MessageOf(error), "Can't read own private key!");
  EXPECT_EQ(published.Count(), 0U);
}

}  // namespace
}  // namespace Kestrova::Ssl
