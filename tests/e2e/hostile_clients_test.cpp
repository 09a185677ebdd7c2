// What a tenant with a valid certificate, or an operator's typing, can do to the running server:
// a common name that is not one folder name, a sample size no frame can carry, clients that
// pipeline requests and vanish, and one that asks for more answers than its byte budget holds.
// The real front_end_server over the stand-in plug-in, driven over TLS by the independent test
// client.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "connection_manager/response_dispatcher.h"
#include "e2e/e2e_helper.h"
#include "gateway/file_server_process_helper.h"
#include "ssl/test_pki_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;
using Testing::LinesWith;
using Testing::PluginCalls;
using Testing::ResidentBytes;

// Writes a certificate of the test CA 1 whose common name is `name` to `file` (its key is the
// test PKI's "names.key"); false when it cannot be written.
bool WriteCertificate(const std::string& name, const std::string& file) {
  const Testing::MemoryCertificate made =
      Testing::MakeCertificateWithCommonName(V_ASN1_UTF8STRING, name);
  FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) {
    return false;
  }
  const bool written = PEM_write_X509(out, made.certificate.get()) == 1;
  return std::fclose(out) == 0 && written;
}

// A common name is its tenant's folder: one that is not a single folder name ("/", ".", a
// colon at either end, which joins the separator into a run of colons that drops a level) would
// reach above it or into another tenant's folder. Such a certificate gets no answer, as one
// without a common name, and nothing reaches the plug-in; colons inside a name and the "::"
// rule stay served.
TEST(HostileClientsTest, ACommonNameThatIsNotOneFolderNameIsRefusedAndReachesNothing) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("a:b/f", "12345");
  server.WriteFile("t1/x/f", "123");
  server.WriteFile("a/f", "victim");
  const ScratchDir scratch;

  struct Row {
    const char* name;
    std::optional<uint64_t> size;  // of "f"; nullopt: refused
  };

  const Row rows[] = {
      {":", std::nullopt},   {"/", std::nullopt},   {".", std::nullopt},  {"a:", std::nullopt},
      {"a/b", std::nullopt}, {"::a", std::nullopt}, {"a:b", uint64_t{5}}, {"t1::x", uint64_t{3}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("common name '") + row.name + "'");
    const std::string file = scratch.PathOf("cn" + std::to_string(index++) + ".crt");
    ASSERT_TRUE(WriteCertificate(row.name, file));
    Client client;
    TestClient::TlsOptions options;
    options.certificate_file = file;
    options.key_file = FileServerProcess::PkiPath("names.key");
    ASSERT_TRUE(client.ConnectTls("127.0.0.1", server.Port(), options)) << client.LastError();
    const std::optional<TestClient::Answer<uint64_t>> answer =
        TestClient::GetFileSize(client, "f", "");
    if (!row.size) {
      EXPECT_FALSE(answer) << "answered " << answer->code;
      // Nothing of this tenant came near the plug-in.
      EXPECT_EQ(server.JournalLines("stat"), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(answer) << client.LastError();
    EXPECT_EQ(answer->code, 0U);
    EXPECT_EQ(answer->value, row.size);
  }
  EXPECT_TRUE(server.WaitForText("'Common Name' is not a folder name in certificate.", 6))
      << server.Output();
  EXPECT_EQ(server.Stop(), 0);
}

// A sample frame carries at most 0x3FFFFFFF bytes: a sample size of 1 GiB or more would end
// every read beyond it after its initial answer, without a final code. It is refused by a
// reload (which ends the process, as every refused reload does) and at the start, naming the
// key.
TEST(HostileClientsTest, ASampleSizeNoFrameCanCarryIsRefusedAtReloadAndAtStart) {
  const std::string refused = "The check parameter SampleSize ended with error.";
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.Reconfigure("<SampleSize><K>1048576</K></SampleSize>");
  // The output ends with the process.
  server.Program().WaitForOutput([](const std::string&) { return false; });
  EXPECT_NE(server.Program().Wait(), 0);
  EXPECT_NE((server.Program().Output() + server.Program().Errors()).find(refused),
            std::string::npos)
      << server.Program().Output() << server.Program().Errors();

  // The same file, read at a start.
  Testing::SpawnedProgram again(Testing::BinaryDirectory() + "/front_end_server",
                                {"--config-file=" + server.ConfigurationFile().string()});
  again.WaitForOutput([](const std::string&) { return false; });
  EXPECT_NE(again.Wait(), 0);
  EXPECT_NE((again.Output() + again.Errors()).find(refused), std::string::npos)
      << again.Output() << again.Errors();
  EXPECT_EQ(again.Output().find("Started. Built"), std::string::npos);
}

// Clients that send a burst of requests and vanish fail the answers in flight: each connection
// logs at most its first failure at Major and the rest as one count, not one line each.
TEST(HostileClientsTest, VanishingPipelinedClientsLogOneMajorLinePerConnection) {
  FileServerProcess::Options options;
  // The answers are due after the clients have gone.
  options.plugin_params = "threads=16;delay=stat:100";
  FileServerProcess server(options);
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/f", "x");
  constexpr int kConnections = 3;
  constexpr int kRequests = 40;
  for (int connection = 0; connection < kConnections; ++connection) {
    const std::unique_ptr<Client> client = server.Connect("client_owner2");
    ASSERT_TRUE(client);
    for (int request = 0; request < kRequests; ++request) {
      ASSERT_TRUE(TestClient::SendGetFileSize(*client, "f", "")) << client->LastError();
    }
    client->Close();
  }
  EXPECT_EQ(server.CommandsStillLive({"GetFileSizeCommand"}), "");
  // Stopped first, so that every line the failures made is in the output.
  EXPECT_EQ(server.Stop(), 0);
  // A connection whose end is seen before its answers fail fails none of them: its requests
  // not yet started never start.
  const std::vector<std::string> major = LinesWith(server.Output(), "Client request failed");
  EXPECT_LE(major.size(), static_cast<std::size_t>(kConnections)) << server.Output();
  for (const std::string& line : major) {
    EXPECT_EQ(line.rfind("!!! ", 0), 0U) << line;
  }
  // Each count line tells how many more of its connection's requests failed.
  const std::vector<std::string> counts =
      LinesWith(server.Output(), "more client requests of the connection failed.");
  EXPECT_LE(counts.size(), static_cast<std::size_t>(kConnections)) << server.Output();
  for (const std::string& line : counts) {
    EXPECT_EQ(line.rfind("!! ", 0), 0U) << line;
  }
}

// Clients that pipeline a thousand listings and quotas each and end their side of the
// connection: what they left ends soon after the end, although the server had read only part
// of it and runs the rest far slower than it was sent, and another client is answered
// meanwhile. The clients half-close and go on reading what comes: their end is a clean one (no
// reset, which would fail the server's next read or write at once), and no answer waits for
// them to read it, so only the watch on their end can stop the work they left. What the bounds
// count is work, not time: the plug-in calls made after the end, a few thousand while the
// server notices it, against the hundreds of thousands the pipelines hold, so that they hold on
// a slow machine too.
TEST(HostileClientsTest, VanishedPipelinesEndSoonAfterTheClose) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's pace over thousands of pipelined walks makes the set-up alone take minutes
  // (one run outlasted the suite's five); AddressSanitizer and plain builds run it.
  GTEST_SKIP() << "thousands of pipelined walks under ThreadSanitizer";
#endif
  using Clock = std::chrono::steady_clock;
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  constexpr int kFiles = 300;
  for (int file = 0; file < kFiles; ++file) {
    server.WriteFile("owner2/list/f" + std::to_string(file), "x");
  }
  constexpr int kConnections = 3;
  // More than the 1,000 requests a connection may have in flight: the server has not read them
  // all when the client ends its side, so its reads do not reach the end soon after.
  constexpr int kRequests = 1600;
  std::vector<std::unique_ptr<Client>> vanishing;
  for (int connection = 0; connection < kConnections; ++connection) {
    vanishing.push_back(server.Connect("client_owner2"));
    ASSERT_TRUE(vanishing.back());
    Client& client = *vanishing.back();
    for (int request = 0; request < kRequests; ++request) {
      ASSERT_TRUE(request % 2 == 0 ? TestClient::SendGetFileInfoList(client, "list")
                                   : TestClient::SendGetQuota(client, "list"))
          << client.LastError();
    }
  }
  // One more connection ends its side right after sending its pipeline in one burst, after a
  // request whose dispatcher is gone, or finishing, by then: the end is seen before the
  // requests it left are read, and the dispatcher their reads make is ended with it.
  vanishing.push_back(server.Connect("client_owner2"));
  ASSERT_TRUE(vanishing.back());
  Client& bursting = *vanishing.back();
  const std::optional<TestClient::Answer<uint64_t>> first =
      TestClient::GetFileSize(bursting, "list/f0", "");
  ASSERT_TRUE(first) << bursting.LastError();
  std::string burst;
  for (int request = 0; request < kRequests; ++request) {
    burst += TestClient::ShortRequestFrame(
        request % 2 == 0 ? TestClient::kGetFileInfoListRequestId : TestClient::kGetQuotaRequestId,
        static_cast<uint64_t>(request) + 2, TestClient::PrefixBody("list"));
  }
  ASSERT_TRUE(bursting.SendRaw(burst)) << bursting.LastError();
  bursting.HalfClose();
  // The plug-in is busy with them (the journal grows fast: it is only counted).
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(60);
  while (PluginCalls(server) < 300) {
    ASSERT_LT(Clock::now(), bound) << "the plug-in was never called";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const std::unique_ptr<Client>& client : vanishing) {
    client->HalfClose();
  }
  const std::size_t at_close = PluginCalls(server);
  // Each reads and drops what comes until the server ends the connection, so that no answer
  // waits for room in the connection's budget.
  std::atomic<std::size_t> ended{0};
  std::vector<std::thread> drains;
  for (const std::unique_ptr<Client>& client : vanishing) {
    drains.emplace_back([&client, &ended] {
      client->WaitForClose();
      ended.fetch_add(1);
    });
  }

  // Another client is answered while the server ends them. The bound is for a starved answer
  // (behind the seconds of work the pipelines hold), with room for two loaded cores under a
  // sanitizer. Connected only now: the set-up may take longer (under a sanitizer, on two cores)
  // than the server keeps an idle connection. A failure leaves the loop, not the test, whose
  // drains must be joined.
  const std::unique_ptr<Client> other = server.Connect("client_owner2");
  EXPECT_TRUE(other);
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  Clock::duration slowest{};
  std::size_t asked = 0;
  while (other) {
    const Clock::time_point asked_at = Clock::now();
    const std::optional<TestClient::Answer<uint64_t>> answer =
        TestClient::GetFileSize(*other, "list/f0", "");
    if (!answer) {
      ADD_FAILURE() << "another client: " << other->LastError();
      break;
    }
    EXPECT_EQ(answer->code, 0U);
    slowest = std::max(slowest, Clock::now() - asked_at);
    ++asked;
    if (ended.load() == vanishing.size() || Clock::now() > give_up) {
      break;
    }
  }
  EXPECT_EQ(ended.load(), vanishing.size()) << "connections the server did not end in a minute";
  EXPECT_EQ(server.CommandsStillLive({"GetFileInfoListCommand", "GetQuotaCommand"}), "");
  const std::size_t calls_after = PluginCalls(server) - at_close;
  // Once it is past checking, the connections are dropped so that a server that did not end
  // them cannot keep the test waiting.
  for (const std::unique_ptr<Client>& client : vanishing) {
    client->ShutdownSocket();
  }
  for (std::thread& drain : drains) {
    drain.join();
  }
  // The work the pipelines left is about 1,600 walks of 300 entries per connection; the calls
  // made while the server notices the ends are a small part of it. Each of the other client's
  // requests is a call more.
  constexpr std::size_t kCallsWhileNoticing = 20'000;
  EXPECT_LE(calls_after, kCallsWhileNoticing + asked)
      << calls_after << " plug-in calls after the close";
  EXPECT_LT(slowest, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
      << " ms for another client's answer";
  std::printf("%zu plug-in calls after the close; another client's slowest answer %lld ms\n",
              calls_after,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  EXPECT_EQ(server.Stop(), 0);
}

// A quota over thousands of empty folders whose client resets the connection: the walk looks
// at the connection before each folder it opens (an empty folder has no entry to look at it
// for), so it ends soon after the reset, and does not log a success nobody received.
TEST(HostileClientsTest, AQuotaOverEmptyFoldersEndsSoonAfterItsClientResets) {
  FileServerProcess::Options options;
  // A walk of a few seconds, so that the reset comes early in it.
  options.plugin_params = "delay=opendir:2";
  FileServerProcess server(options);
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/small/f", "x");
  constexpr int kFolders = 3000;
  for (int folder = 0; folder < kFolders; ++folder) {
    std::filesystem::create_directories(server.Root() / "owner2" / "empty" /
                                        ("d" + std::to_string(folder)));
  }
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  // A walk that ends logs its success.
  const std::optional<TestClient::Answer<TestClient::QuotaAnswer>> small =
      TestClient::GetQuota(*client, "small");
  ASSERT_TRUE(small) << client->LastError();
  ASSERT_EQ(small->code, 0U);
  ASSERT_TRUE(server.WaitForText("Command succeeded."));
  const std::size_t successes = LinesWith(server.Output(), "Command succeeded.").size();

  ASSERT_TRUE(TestClient::SendGetQuota(*client, "empty"));
  ASSERT_TRUE(server.WaitForJournal(
      "opendir", [](const std::vector<std::string>& lines) { return lines.size() >= 20; }));
  client->Reset();
  const std::size_t opened_at_reset = server.JournalLines("opendir").size();
  EXPECT_EQ(server.CommandsStillLive({"GetQuotaCommand"}), "");
  const std::size_t opened = server.JournalLines("opendir").size();
  // The walk stops at the first folder after the server has seen the reset; on a loaded
  // machine that may take a few dozen folders, against the thousands a walk that never looks
  // would open.
  EXPECT_LE(opened, opened_at_reset + kFolders / 10)
      << opened - opened_at_reset << " folders opened after the reset, of " << kFolders;
  std::printf("%zu folders opened after the reset\n", opened - opened_at_reset);
  EXPECT_EQ(LinesWith(server.Output(), "Command succeeded.").size(), successes) << server.Output();
  EXPECT_EQ(server.Stop(), 0);
}

// One connection pipelines listings of a folder of 100,000 entries, each answer far larger in
// the server's memory than on the wire, and reads every answer as it comes: all are answered
// (each waits for room until the client has read the answers before it), and the server's
// memory grows by about the connection's byte budget, not by every answer at once.
TEST(HostileClientsTest, PipelinedHugeListingsReadAsTheyComeAreAllAnsweredWithinTheBudget) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's pace would make thirty of them minutes.
  constexpr int kListings = 4;
#else
  constexpr int kListings = 30;
#endif
  constexpr int kEntries = 100'000;
  const ScratchDir scratch;
  Testing::ServerLiveHeap live_heap(scratch.PathOf("live_heap.log"));
  FileServerProcess::Options options;
  // Under AddressSanitizer freed blocks are kept back for a while (256 MiB by default), which
  // would count in the resident size the row shows.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  options.launcher = {"/usr/bin/env",
                      std::string("ASAN_OPTIONS=") + (asan_options != nullptr ? asan_options : "") +
                          ":quarantine_size_mb=0",
                      live_heap.Setting()};
  // A debug line per entry read would be three million lines, written to a pipe the test
  // reads only when it waits for the server's output: the log queue would fill to its own
  // bound (twice its overload threshold, a million messages) and show as hundreds of MiB of
  // live heap that no connection holds. The row bounds what the answers hold, so the server
  // logs as an operator's does.
  options.log_severity = "Info";
  FileServerProcess server(options);
  ASSERT_TRUE(server.Start());
  const std::filesystem::path huge = server.Root() / "owner2" / "huge";
  std::filesystem::create_directories(huge);
  for (int entry = 0; entry < kEntries; ++entry) {
    ASSERT_EQ(::mkdir((huge / std::to_string(entry)).c_str(), 0755), 0);
  }
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  // One listing alone first: what the server keeps after a listing is not what the budget
  // bounds.
  const std::optional<TestClient::Answer<TestClient::FileInfoList>> alone =
      TestClient::GetFileInfoList(*client, "huge");
  ASSERT_TRUE(alone) << client->LastError();
  ASSERT_EQ(alone->code, 0U);
  ASSERT_EQ(alone->value->size(), static_cast<std::size_t>(kEntries));
  const uint64_t baseline = ResidentBytes(server.Program().Pid());
  ASSERT_NE(baseline, 0U);
  std::optional<uint64_t> live_baseline;
  if (Testing::ServerLiveHeap::IsWritten()) {
    live_baseline = live_heap.Mark();
    ASSERT_TRUE(live_baseline) << "the server wrote no live heap to " << live_heap.Setting();
  }

  for (int listing = 0; listing < kListings; ++listing) {
    ASSERT_TRUE(TestClient::SendGetFileInfoList(*client, "huge")) << client->LastError();
  }
  uint64_t peak = baseline;
  for (int listing = 0; listing < kListings; ++listing) {
    const std::optional<TestClient::Response> answer = client->Receive();
    ASSERT_TRUE(answer) << client->LastError();
    EXPECT_EQ(answer->code, 0U) << "listing " << answer->invoke_id;
    peak = std::max(peak, ResidentBytes(server.Program().Pid()));
  }
  // What the server holds is bounded where it is counted block by block: the sanitizer builds
  // CI runs. Their resident size counts mostly the sanitizer's own keeping (shadow, per-thread
  // caches); that of a release build, where the allocator's keeping shows instead, is measured
  // by bench/listing_resident.py. It is only shown here.
  if (live_baseline) {
    const uint64_t live_peak = live_heap.PeakSinceMark();
    const uint64_t grown = live_peak - std::min(live_peak, *live_baseline);
    EXPECT_LE(grown, 2 * ResponseDispatcher::kByteBudget)
        << "live heap grown by " << (grown >> 20) << " MiB";
    std::printf("live heap grown by %llu MiB\n", static_cast<unsigned long long>(grown >> 20));
  }
  std::printf("resident size grown by %llu MiB\n",
              static_cast<unsigned long long>((peak - baseline) >> 20));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace Kestrova
