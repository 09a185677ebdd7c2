// The server as an operator meets it: a SIGHUP that changes settings under running requests, and
// a SIGTERM in the middle of streams. The real front_end_server over the stand-in plug-in and a
// stand-in metadata server, driven over TLS by the independent test client.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_manager/response_dispatcher.h"
#include "e2e/e2e_helper.h"
#include "e2e/fault_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;
using Testing::Pattern;

constexpr uint32_t kServerSample = 2048U << 10;
constexpr uint32_t kNewSample = 4U << 10;
constexpr uint64_t kAll = ~0ULL;

// The handle of the last successful open of the plug-in path `path`; "" when none.
std::string LastHandleOf(const FileServerProcess& server, const std::string& path) {
  std::string handle;
  for (const std::string& line : server.JournalLines("open", path)) {
    if (Testing::JournalField(line, "status") == "0x00000000") {
      handle = Testing::JournalField(line, "handle");
    }
  }
  return handle;
}

bool Closed(const std::vector<std::string>& closes, const std::string& handle) {
  for (const std::string& line : closes) {
    if (Testing::JournalField(line, "handle") == handle) {
      return true;
    }
  }
  return false;
}

// Waits up to `bound` for the server to end: its exit status, or nullopt when it still runs.
std::optional<int> WaitForExit(FileServerProcess& server, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Its output ends when it does; the condition never holds, so only the end or the bound
  // returns.
  server.Program().WaitForOutput([](const std::string&) { return false; }, bound);
  if (std::chrono::steady_clock::now() >= deadline) {
    return std::nullopt;
  }
  return server.Program().Wait();
}

// The next sample of a read under way, its size and bytes appended to `sizes` and `data`: its
// flag (the last sample's is set), or nullopt, with a test failure, when none came.
std::optional<bool> TakeSample(Client& reader, std::vector<uint32_t>& sizes, std::string& data) {
  const std::optional<TestClient::Sample> sample = reader.ReceiveSample();
  if (!sample) {
    ADD_FAILURE() << reader.LastError();
    return std::nullopt;
  }
  sizes.push_back(sample->size);
  data += sample->payload;
  return sample->flag;
}

// Begins a read of the whole of `path` (`size` bytes) in samples of the server's size and takes
// its first sample; false, with a test failure, when it could not.
bool BeginRead(Client& reader, const std::string& path, std::size_t size,
               std::vector<uint32_t>& sizes, std::string& data) {
  if (!TestClient::StartLongRequest(reader, TestClient::kReadFileRequestId,
                                    TestClient::ReadFileParameters(path, "", 0, size))) {
    ADD_FAILURE() << reader.LastError();
    return false;
  }
  EXPECT_EQ(reader.ReadU32(), std::optional<uint32_t>(0));
  EXPECT_EQ(reader.ReadU32(), std::optional<uint32_t>(kServerSample));
  return TakeSample(reader, sizes, data).has_value();
}

// The samples of a read begun earlier, until the flagged one.
bool ReadRest(Client& reader, std::vector<uint32_t>& sizes, std::string& data) {
  for (;;) {
    const std::optional<bool> last = TakeSample(reader, sizes, data);
    if (!last || *last) {
      return last.has_value();
    }
  }
}

// The sample frames of `data` in pieces of `size`, the last one flagged.
std::string Samples(const std::string& data, std::size_t size) {
  std::string frames;
  for (std::size_t at = 0; at < data.size(); at += size) {
    frames += TestClient::SampleFrame(data.substr(at, size), at + size >= data.size());
  }
  return frames;
}

TEST(ProcessTest, AReloadOfLocksTimeoutAndSampleSizeReachesNewRequestsOnly) {
  FileServerProcess::Options options;
  options.extra_configuration = "<LocksTimeout><Minutes>10</Minutes></LocksTimeout>";
  FileServerProcess server(options);
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::string big = Testing::Pattern(3 * kServerSample + 5, 1);
  server.WriteFile("owner2/h/big", big);
  server.WriteFile("owner2/h/small", Testing::Pattern(10'000, 2));
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  // Before the reload: lock a and the handle its truncate opened, whose entry expires in ten
  // minutes; a read and a create begun with samples of 2 MiB.
  const uint64_t a = Testing::TakeLock(*client, "h::a", 2);
  EXPECT_EQ(TestClient::TruncateFile(*client, "h::a", "", a, 0), std::optional<uint32_t>(0));
  const std::string handle_a = LastHandleOf(server, "/owner2/h/a");
  ASSERT_NE(handle_a, "");
  const std::unique_ptr<Client> reader = server.Connect("client_owner2");
  ASSERT_TRUE(reader);
  std::vector<uint32_t> sizes;
  std::string read;
  ASSERT_TRUE(BeginRead(*reader, "h::big", big.size(), sizes, read));
  const std::unique_ptr<Client> writer = server.Connect("client_owner2");
  ASSERT_TRUE(writer);
  const uint64_t w = Testing::TakeLock(*writer, "h::w", 1);
  ASSERT_TRUE(TestClient::StartLongRequest(*writer, TestClient::kCreateFileRequestId,
                                           TestClient::FileLockParameters("h::w", "", w)));
  const auto begun = TestClient::ReceiveWriteFileStart(*writer, false);
  ASSERT_TRUE(begun) << writer->LastError();
  EXPECT_EQ(begun->sample_size, kServerSample);

  server.Reconfigure(
      "<LocksTimeout><Seconds>1</Seconds></LocksTimeout><SampleSize><K>4</K></SampleSize>");
  // Both keys are published together: a new read shows the new sample size once the server
  // has read the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<TestClient::ReadFileAnswer> probe;
  do {
    probe = TestClient::ReadFile(*client, "h::small", "", 0, UINT64_MAX);
    ASSERT_TRUE(probe) << client->LastError();
  } while (probe->sample_size == kServerSample && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(probe->sample_size, kNewSample);
  EXPECT_EQ(probe->samples.size(), 3U);

  // Lock b, taken after the reload: its entry and the handle its truncate opened go after one
  // to two seconds without use.
  const uint64_t b = Testing::TakeLock(*client, "h::b", 2);
  EXPECT_EQ(TestClient::TruncateFile(*client, "h::b", "", b, 0), std::optional<uint32_t>(0));
  const std::string handle_b = LastHandleOf(server, "/owner2/h/b");
  ASSERT_NE(handle_b, "");
  EXPECT_TRUE(server.WaitForJournal(
      "close", [&](const std::vector<std::string>& closes) { return Closed(closes, handle_b); }));
  // Lock a's entry keeps the time-out it was made with: its handle is open and used without
  // asking the metadata server; lock b's is asked for again and its file opened anew.
  EXPECT_FALSE(Closed(server.JournalLines("close"), handle_a));
  const std::size_t asked = server.MdsJournal("GetLockInfo").size();
  EXPECT_EQ(TestClient::TruncateFile(*client, "h::a", "", a, 10), std::optional<uint32_t>(0));
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), asked);
  EXPECT_EQ(LastHandleOf(server, "/owner2/h/a"), handle_a);
  EXPECT_EQ(TestClient::TruncateFile(*client, "h::b", "", b, 10), std::optional<uint32_t>(0));
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), asked + 1);
  EXPECT_NE(LastHandleOf(server, "/owner2/h/b"), handle_b);

  // The create begun before the reload takes samples of the old size, 512 times the new one.
  const std::string data = Testing::Pattern(kServerSample + 3, 3);
  ASSERT_TRUE(writer->SendRaw(Samples(data, kServerSample)));
  EXPECT_EQ(writer->ReadU32(), std::optional<uint32_t>(0));
  EXPECT_EQ(Testing::FileHoldsAcknowledged(server.Root() / "owner2/h/w", data, data), "");
  // The read begun before it goes on in samples of the old size.
  ASSERT_TRUE(ReadRest(*reader, sizes, read));
  EXPECT_EQ(reader->ReadU32(), std::optional<uint32_t>(0));
  EXPECT_EQ(sizes, (std::vector<uint32_t>{kServerSample, kServerSample, kServerSample, 5}));
  EXPECT_TRUE(read == big);

  EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server), "");
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  EXPECT_EQ(server.Program().Errors(), "");
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});
}

// SIGTERM, then the end within a bound far below the minutes a stop held by its clients took:
// exit 0, nothing left running, the plug-in unmounted with every handle closed, and unloaded.
void ExpectCleanStop(FileServerProcess& server) {
  server.BeginStop();
  const std::optional<int> status = WaitForExit(server, std::chrono::seconds(20));
  ASSERT_TRUE(status) << "still running 20 s after SIGTERM:\n" << server.Output();
  EXPECT_EQ(*status, 0) << server.Program().Errors();
  EXPECT_EQ(server.Program().Errors(), "");
  const std::vector<std::string> journal = server.JournalLines();
  EXPECT_EQ(Testing::UnpairedHandles(journal), std::vector<std::string>{});
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(Testing::JournalField(journal.back(), "op"), "umount");
  const std::string& output = server.Output();
  EXPECT_NE(output.find("FrontendServer: Stopped."), std::string::npos) << output;
  for (const char* fault : {"still running after the stop's wait", "The fesfs plugin stays",
                            "fesfs_umount error", "Can't unload fesfs plugin"}) {
    EXPECT_EQ(output.find(fault), std::string::npos) << fault << "\n" << output;
  }
}

// Clients that pipeline listings of a large folder and vanish without reading: their work ends
// with their connections instead of running on, so neither the plug-in's calls nor the server's
// memory grow with what they sent, another client is served, and the stop is prompt.
TEST(ProcessTest, PipelinedListingsOfVanishedClientsEndWithTheirConnections) {
  constexpr int kFiles = 1000;
  constexpr int kClients = 2;
  constexpr int kRequests = 300;
  // Each stat takes the plug-in a millisecond on its own workers. Without it every stat runs
  // on the server's workers and the listings fill them: each request still unread then waits
  // behind a step of every listing under way, so on busy cores the clients would go before
  // the server has read what they sent (see below).
  FileServerProcess::Options options;
  options.plugin_params = "threads=8;delay=stat:1";
  FileServerProcess server(options);
  ASSERT_TRUE(server.Start());
  for (int index = 0; index < kFiles; ++index) {
    server.WriteFile("owner2/many/f" + std::to_string(index), "");
  }
  const std::unique_ptr<Client> good = server.Connect("client_owner2");
  ASSERT_TRUE(good);
  const auto listed = TestClient::GetFileInfoList(*good, "many");
  ASSERT_TRUE(listed && listed->value) << good->LastError();
  EXPECT_EQ(listed->value->size(), static_cast<std::size_t>(kFiles));
  const uint64_t idle = Testing::ResidentBytes(server.Program().Pid());
  ASSERT_NE(idle, 0U);

  std::vector<std::unique_ptr<Client>> vanishing;
  for (int index = 0; index < kClients; ++index) {
    vanishing.push_back(server.Connect("client_owner2"));
    ASSERT_TRUE(vanishing.back());
    for (int request = 0; request < kRequests; ++request) {
      ASSERT_TRUE(TestClient::SendGetFileInfoList(*vanishing.back(), "many"))
          << vanishing.back()->LastError();
    }
  }
  // The clients go once the server has begun as many listings as it runs at once for each of
  // them (the rest wait for one of those, holding no folder): the work that must end with the
  // connections is under way, and more waits behind it.
  const std::size_t listings = 1 + kClients * ResponseDispatcher::kWalkSlots;
  ASSERT_TRUE(server.WaitForJournal(
      "opendir", [&](const std::vector<std::string>& lines) { return lines.size() >= listings; }))
      << server.JournalLines("opendir").size() << " listings begun of " << listings;
  // The server may well finish listings meanwhile: that is work for clients still there. What
  // must not happen is work that runs on once the clients have gone.
  const std::size_t stats_before = server.JournalLines("stat").size();
  for (const std::unique_ptr<Client>& client : vanishing) {
    client->ShutdownSocket();
  }
  vanishing.clear();
  EXPECT_EQ(FaultTesting::WaitForCommandsIdle(server), "");
  // Every listing run to its end would stat each file. A listing looks at its connection
  // before each entry, so once the end is seen each makes a stat or two more (the one queued
  // in the plug-in included), and the listings waiting for their turn make none: a tenth of
  // what running only those under way to their end would make is far above that.
  const std::size_t under_way = kClients * ResponseDispatcher::kWalkSlots * kFiles;
  const std::size_t stats = server.JournalLines("stat").size() - stats_before;
  EXPECT_LT(stats, under_way / 10)
      << stats << " after the clients went, " << stats_before << " before";
  const uint64_t resident = Testing::ResidentBytes(server.Program().Pid());
  const uint64_t grown = resident - std::min(idle, resident);
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow memory multiplies every heap byte in the resident size, so the
  // bound holds for the real allocations only outside it.
  EXPECT_LT(grown, uint64_t{kClients} * (uint64_t{64} << 20)) << grown;
#else
  static_cast<void>(grown);
#endif
  const auto quota = TestClient::GetQuota(*good, "many");
  ASSERT_TRUE(quota) << good->LastError();
  EXPECT_EQ(quota->code, 0U);
  ExpectCleanStop(server);
}

// A SIGTERM among streams and walks whose clients would hold it: reads that are not read or
// are slow are ended at once, creates and replaces keep every sample that landed and answer
// 0x980009, a listing and a quota over a slow plug-in answer 0x980009 rather than a made-up
// success; the process exits 0 promptly with the plug-in unmounted and unloaded.
TEST(ProcessTest, ASigtermEndsEveryStreamAndWalkPromptly) {
  FileServerProcess::Options options;
  options.plugin_params = "threads=8;delay=stat:250;delay=read:100";
  FileServerProcess server(options);
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::string big = Testing::Pattern(8 * kServerSample, 1);
  server.WriteFile("owner2/s/big", big);
  server.WriteFile("owner2/s/old", Testing::Pattern(5000, 4));
  for (int index = 0; index < 40; ++index) {
    server.WriteFile("owner2/slow/f" + std::to_string(index), "x");
  }

  // A read whose client takes the initial answer and nothing more, and one that reads on.
  const std::unique_ptr<Client> idle_reader = server.Connect("client_owner2");
  ASSERT_TRUE(idle_reader);
  ASSERT_TRUE(TestClient::StartLongRequest(*idle_reader, TestClient::kReadFileRequestId,
                                           TestClient::ReadFileParameters("s::big", "", 0, kAll)));
  EXPECT_EQ(idle_reader->ReadU32(), std::optional<uint32_t>(0));
  EXPECT_EQ(idle_reader->ReadU32(), std::optional<uint32_t>(kServerSample));
  const std::unique_ptr<Client> reader = server.Connect("client_owner2");
  ASSERT_TRUE(reader);
  std::vector<uint32_t> sizes;
  std::string read;
  ASSERT_TRUE(BeginRead(*reader, "s::big", big.size(), sizes, read));

  // A create and a replace with one sample each landed, whose clients then send nothing.
  struct Writer {
    const char* name;
    uint64_t request_id;
    std::unique_ptr<Client> client;
    std::string data;
  };

  std::vector<Writer> writers;
  writers.push_back({"s::new", TestClient::kCreateFileRequestId, nullptr, Pattern(70'000, 2)});
  writers.push_back({"s::old", TestClient::kReplaceFileRequestId, nullptr, Pattern(70'000, 3)});
  for (Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    writer.client = server.Connect("client_owner2");
    ASSERT_TRUE(writer.client);
    // A replace truncates, under an exclusive lock.
    const bool replace = writer.request_id == TestClient::kReplaceFileRequestId;
    const uint64_t lock = Testing::TakeLock(*writer.client, writer.name, replace ? 2 : 1);
    ASSERT_TRUE(TestClient::StartLongRequest(
        *writer.client, writer.request_id, TestClient::FileLockParameters(writer.name, "", lock)));
    const auto begun = TestClient::ReceiveWriteFileStart(*writer.client, replace);
    ASSERT_TRUE(begun && begun->code == 0) << writer.client->LastError();
    const std::size_t appends = server.JournalLines("append").size();
    ASSERT_TRUE(writer.client->SendRaw(TestClient::SampleFrame(writer.data.substr(0, 65536))));
    ASSERT_TRUE(server.WaitForJournal("append", [appends](const std::vector<std::string>& lines) {
      return lines.size() > appends;
    }));
  }

  // A listing and a quota of a folder whose every stat takes a quarter of a second.
  const std::unique_ptr<Client> lister = server.Connect("client_owner2");
  const std::unique_ptr<Client> counter = server.Connect("client_owner2");
  ASSERT_TRUE(lister && counter);
  ASSERT_TRUE(TestClient::SendGetFileInfoList(*lister, "slow"));
  ASSERT_TRUE(TestClient::SendGetQuota(*counter, "slow"));
  ASSERT_TRUE(server.WaitForJournal(
      "stat", [](const std::vector<std::string>& lines) { return lines.size() >= 2; }));

  ExpectCleanStop(server);

  // Neither read got its final code: the connection ended under them.
  EXPECT_TRUE(idle_reader->WaitForClose());
  EXPECT_TRUE(reader->WaitForClose());
  for (Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    EXPECT_EQ(writer.client->ReadU32(), std::optional<uint32_t>(0x980009));
    const std::string acknowledged = writer.data.substr(0, 65536);
    std::string path = std::string("owner2/") + writer.name;
    path.replace(path.find("::"), 2, "/");
    EXPECT_EQ(Testing::FileHoldsAcknowledged(server.Root() / path, acknowledged, acknowledged), "");
  }
  for (Client* walker : {lister.get(), counter.get()}) {
    const std::optional<TestClient::Response> answer = walker->Receive();
    ASSERT_TRUE(answer) << walker->LastError();
    EXPECT_EQ(answer->code, 0x980009U);
  }
}

}  // namespace
}  // namespace Kestrova
