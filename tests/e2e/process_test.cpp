// The server as an operator meets it: a SIGHUP that changes settings under running requests, and
// a SIGTERM in the middle of streams. The real front_end_server over the stand-in plug-in and a
// stand-in metadata server, driven over TLS by the independent test client.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;

constexpr uint32_t kServerSample = 2048U << 10;
constexpr uint32_t kNewSample = 4U << 10;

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

TEST(ProcessTest, ASigtermDuringStreamsLetsThemEndBeforeTheUnmountAndExitsZeroInBoundedTime) {
  FileServerProcess server;
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::string big = Testing::Pattern(4 * kServerSample + 77, 1);
  server.WriteFile("owner2/s/big", big);
  server.WriteFile("owner2/s/log", "");
  const std::unique_ptr<Client> reader = server.Connect("client_owner2");
  const std::unique_ptr<Client> writer = server.Connect("client_owner2");
  const std::unique_ptr<Client> appender = server.Connect("client_owner2");
  const std::unique_ptr<Client> late = server.Connect("client_owner2");
  ASSERT_TRUE(reader && writer && appender && late);

  // Three streams under way: a read with a sample taken, a create with a sample sent, an
  // append with data acknowledged, whose client then only waits.
  std::vector<uint32_t> sizes;
  std::string read;
  ASSERT_TRUE(BeginRead(*reader, "s::big", big.size(), sizes, read));

  const uint64_t lock = Testing::TakeLock(*writer, "s::w", 1);
  ASSERT_TRUE(TestClient::StartLongRequest(*writer, TestClient::kCreateFileRequestId,
                                           TestClient::FileLockParameters("s::w", "", lock)));
  const auto begun = TestClient::ReceiveWriteFileStart(*writer, false);
  ASSERT_TRUE(begun && begun->code == 0) << writer->LastError();
  const std::string data = Testing::Pattern(3 * 65536 + 11, 2);
  ASSERT_TRUE(writer->SendRaw(TestClient::SampleFrame(data.substr(0, 65536))));

  const auto append = TestClient::BeginAppendFile(*appender, "", "s::log", 0, 0);
  ASSERT_TRUE(append && append->code == 0) << appender->LastError();
  TestClient::AppendStream stream(*appender);
  const std::string logged = Testing::Pattern(30'000, 3);
  ASSERT_TRUE(stream.Data(logged) && stream.Flush());
  ASSERT_TRUE(stream.WaitForOffset(logged.size())) << stream.EndReason();

  const auto signalled = std::chrono::steady_clock::now();
  server.BeginStop();
  ASSERT_TRUE(server.WaitForText("Stopping: new requests are canceled.")) << server.Output();
  // A new request is canceled; the read and the create go on to their ends.
  const auto canceled = TestClient::GetFileSize(*late, "s::big", "");
  ASSERT_TRUE(canceled) << late->LastError();
  EXPECT_EQ(canceled->code, 0x980009U);
  // The append stream has no end of its own: its client would hold it open, so the stop ends
  // it, every acknowledged byte in the file.
  EXPECT_TRUE(stream.WaitForEnd()) << "the append stream was not ended";
  ASSERT_TRUE(writer->SendRaw(TestClient::SampleFrame(data.substr(65536, 65536)) +
                              TestClient::SampleFrame(data.substr(2 * 65536), true)));
  EXPECT_EQ(writer->ReadU32(), std::optional<uint32_t>(0));
  ASSERT_TRUE(ReadRest(*reader, sizes, read));
  EXPECT_EQ(reader->ReadU32(), std::optional<uint32_t>(0));
  EXPECT_TRUE(read == big);

  // Then the process ends, well before the stop would give up waiting for commands (30 s).
  const std::optional<int> status = WaitForExit(server, std::chrono::seconds(60));
  ASSERT_TRUE(status) << "still running 60 s after SIGTERM:\n" << server.Output();
  EXPECT_EQ(*status, 0) << server.Program().Errors();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, std::chrono::seconds(25))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(server.Program().Errors(), "");
  EXPECT_EQ(Testing::FileHoldsAcknowledged(server.Root() / "owner2/s/w", data, data), "");
  EXPECT_EQ(Testing::FileHoldsAcknowledged(server.Root() / "owner2/s/log", logged, logged), "");

  // The journal: every handle closed, the unmount last. The log: each stream's command gone
  // before the plug-in was unloaded ("Stopped." follows the dlclose), nothing left running.
  const std::vector<std::string> journal = server.JournalLines();
  EXPECT_EQ(Testing::UnpairedHandles(journal), std::vector<std::string>{});
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(Testing::JournalField(journal.back(), "op"), "umount");
  const std::string output = server.Program().Output();
  const std::size_t stopped = output.find("FrontendServer: Stopped.");
  ASSERT_NE(stopped, std::string::npos) << output;
  for (const char* context : {"Read file '/owner2/s/big'#", "Create file '/owner2/s/w'#",
                              "Append file '/owner2/s/log'#"}) {
    const std::vector<std::string> gone =
        Testing::LinesWith(output.substr(0, stopped), std::string(context));
    bool destroyed = false;
    for (const std::string& line : gone) {
      destroyed = destroyed || line.find("Destroying.") != std::string::npos;
    }
    EXPECT_TRUE(destroyed) << context << " not destroyed before the stop ended:\n" << output;
  }
  for (const char* fault : {"still running after the stop's wait", "The fesfs plugin stays loaded",
                            "fesfs_umount error", "Can't unload fesfs plugin"}) {
    EXPECT_EQ(output.find(fault), std::string::npos) << fault;
  }
}

}  // namespace
}  // namespace Kestrova
