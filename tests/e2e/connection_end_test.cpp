// The end of a client's connection ends everything the connection left, whichever part of the
// server holds the connection when the end comes: a long request, a short request whose body is
// still being read, or a dispatcher between its answers. The bounds count plug-in calls made
// after the end, never wall time: running what a client left costs hundreds of thousands of
// calls, ending it a few.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
using Testing::PluginCalls;

// The listed folder: a listing of it costs about 300 plug-in calls (one stat per entry).
constexpr int kFiles = 300;
const char* const kListed = "list";

// More than the requests a connection may have in flight, so that the server has read only part
// of them when the client ends.
constexpr int kListings = 1600;

// Calls a long request or a listing may still make once it sees the end (the call it is in, the
// close of its handle or folder), with room for a few that were already on their way: two
// listings' worth. Running what a client left costs about kListings * kFiles.
constexpr std::size_t kCallsAfterAnEnd = 2 * (kFiles + 3);

// The wait for a connection's end to reach its client: far above what it takes, however
// loaded the machine.
constexpr std::chrono::seconds kEventBound{120};

void MakeListedFolder(const FileServerProcess& server) {
  for (int file = 0; file < kFiles; ++file) {
    server.WriteFile(std::string("owner2/") + kListed + "/f" + std::to_string(file), "x");
  }
}

// Listings of the listed folder, back to back, with invoke ids from `first_id`.
std::string ListingBurst(uint64_t first_id, int count = kListings) {
  std::string burst;
  for (int listing = 0; listing < count; ++listing) {
    burst += TestClient::ShortRequestFrame(TestClient::kGetFileInfoListRequestId,
                                           first_id + static_cast<uint64_t>(listing),
                                           TestClient::PrefixBody(kListed));
  }
  return burst;
}

// Reads and drops what the server still sends until it closes the connection, on a thread of
// its own: no answer waits for room in the connection's budget, so only the server's watch on
// the client's end can stop the work. The future tells whether the close came.
std::future<bool> DrainUntilClosed(Client& client) {
  return std::async(std::launch::async, [&client] { return client.WaitForClose(); });
}

// Whether the drain saw the server close the connection within the bound. A drain still waiting
// is ended by shutting the client's socket, so that a server that keeps the connection cannot
// keep the test waiting.
bool ClosedByTheServer(Client& client, std::future<bool>& drained) {
  if (drained.wait_for(kEventBound) != std::future_status::ready) {
    client.ShutdownSocket();
    drained.wait();
    return false;
  }
  return drained.get();
}

// A client starts a long request and sends a pipeline of listings behind it in the same write,
// then ends its side while the long request runs (its plug-in calls are slowed so that it does):
// the long request stops at its next step, its stream ends, and none of the listings runs.
TEST(ConnectionEndTest, APipelineBehindARunningLongRequestEndsWithTheConnection) {
  enum class Kind {
    kCreate,
    kRead
  };

  struct Row {
    const char* name;
    Kind kind;
    // A reset rather than a half-close: the server's next read or write fails at once, but the
    // long request may be in a plug-in call then.
    bool reset;
  };

  const Row rows[] = {
      {"behind a read, half-closed", Kind::kRead, false},
      {"behind a read, reset", Kind::kRead, true},
      {"behind a create, half-closed", Kind::kCreate, false},
      {"behind a create, reset", Kind::kCreate, true},
  };
  // Sixteen samples of the server's 2 MiB: four seconds of reads.
  constexpr uint64_t kReadSize = uint64_t{32} << 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileServerProcess::Options options;
    // Slow enough that the client's end always comes while the long request runs, whatever
    // the machine's pace; it ends there only if the server stops it.
    options.plugin_params = "delay=read:250;delay=append:2000";
    // A server of its own: what one row left running must not count in the next.
    FileServerProcess server(options);
    // The create's lock.
    server.UseMdsStandin();
    ASSERT_TRUE(server.Start());
    MakeListedFolder(server);
    const std::string made = "made";
    if (row.kind == Kind::kRead) {
      server.WriteFile("owner2/big", std::string(kReadSize, 'r'));
    }
    const std::unique_ptr<Client> client = server.Connect("client_owner2");
    ASSERT_TRUE(client);
    std::string burst;
    std::size_t reads_before = 0;
    if (row.kind == Kind::kCreate) {
      const auto lock = TestClient::LockFile(*client, made, "", 0, 2);
      ASSERT_TRUE(lock && lock->code == 0 && lock->value) << client->LastError();
      // The whole file in one sample, the last: the create needs nothing more from the client.
      burst = TestClient::LongRequestStart(TestClient::kCreateFileRequestId,
                                           TestClient::FileLockParameters(made, "", *lock->value)) +
              TestClient::SampleFrame("created", true);
    } else {
      reads_before = server.JournalLines("read").size();
      burst = TestClient::LongRequestStart(TestClient::kReadFileRequestId,
                                           TestClient::ReadFileParameters("big", "", 0, kReadSize));
    }
    burst += ListingBurst(100);
    ASSERT_TRUE(client->SendRaw(burst)) << client->LastError();
    // The long request runs: a create has opened its file (its append waits two seconds), a
    // read has read its first sample.
    if (row.kind == Kind::kCreate) {
      ASSERT_TRUE(server.WaitForJournal("open", [&made](const std::vector<std::string>& lines) {
        return std::any_of(lines.begin(), lines.end(), [&made](const std::string& line) {
          return line.find(made) != std::string::npos;
        });
      }));
    } else {
      ASSERT_TRUE(server.WaitForJournal(
          "read", [reads_before](const auto& lines) { return lines.size() > reads_before; }));
    }

    const std::size_t at_end = PluginCalls(server);
    if (row.reset) {
      client->Reset();
    } else {
      client->HalfClose();
      std::future<bool> drained = DrainUntilClosed(*client);
      EXPECT_TRUE(ClosedByTheServer(*client, drained)) << "the server kept the connection";
    }
    EXPECT_EQ(server.CommandsStillLive(
                  {"CreateFileCommand", "ReadFileCommand", "GetFileInfoListCommand"}),
              "");
    const std::size_t calls_after = PluginCalls(server) - at_end;
    RecordProperty(std::string("calls after the end ") + row.name, std::to_string(calls_after));
    EXPECT_LE(calls_after, kCallsAfterAnEnd) << calls_after << " plug-in calls after the end";
    if (row.kind == Kind::kRead) {
      // A read stopped at its next sample: far from the sixteen it asked for.
      const std::size_t reads = server.JournalLines("read").size() - reads_before;
      EXPECT_LE(reads, 4U) << reads << " samples read for a client that had gone";
    }
    EXPECT_EQ(server.Stop(), 0);
  }
}

// A connection's first bytes are a request with a large body and a pipeline behind it, and the
// client half-closes at once: the end arrives while the server still reads that first body,
// before any dispatcher serves the connection. Nothing of the pipeline runs.
TEST(ConnectionEndTest, ABurstAsTheFirstBytesOfAConnectionEndsWithIt) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  MakeListedFolder(server);
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  // Larger than what the two sides' socket buffers hold (a few MiB on loopback), so that the
  // client's write returns, and its end follows, while the server still reads this body.
  const std::string long_prefix(std::size_t{12} << 20, 'p');
  const std::string burst = TestClient::ShortRequestFrame(TestClient::kGetFileInfoListRequestId, 1,
                                                          TestClient::PrefixBody(long_prefix)) +
                            ListingBurst(2);
  const std::size_t at_start = PluginCalls(server);
  // Reads and writes take turns on the client's connection: the drain reads what comes while
  // the burst is written.
  client->ShareIo();
  std::future<bool> drained = DrainUntilClosed(*client);
  ASSERT_TRUE(client->SendRaw(burst)) << client->LastError();
  client->HalfClose();
  EXPECT_TRUE(ClosedByTheServer(*client, drained)) << "the server kept the connection";
  EXPECT_EQ(server.CommandsStillLive({"GetFileInfoListCommand"}), "");
  const std::size_t calls = PluginCalls(server) - at_start;
  RecordProperty("calls", std::to_string(calls));
  EXPECT_LE(calls, kCallsAfterAnEnd) << calls << " plug-in calls for a client that had gone";
  EXPECT_EQ(server.Stop(), 0);
}

// Forty clients, each after one answered request, send a pipeline of listings in one burst and
// all end their side at once, while the server is busy with every one of them. Some end comes
// between two dispatchers of its connection; none is lost.
TEST(ConnectionEndTest, FortyClientsEndingAtOnceLeaveNothingRunning) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  MakeListedFolder(server);
  server.WriteFile("owner2/small", "x");
  constexpr int kClients = 40;
  constexpr int kBurst = 400;
  std::vector<std::unique_ptr<Client>> clients;
  for (int index = 0; index < kClients; ++index) {
    clients.push_back(server.Connect("client_owner2"));
    ASSERT_TRUE(clients.back());
    const std::optional<TestClient::Answer<uint64_t>> size =
        TestClient::GetFileSize(*clients.back(), "small", "");
    ASSERT_TRUE(size && size->code == 0) << clients.back()->LastError();
  }
  const std::size_t at_start = PluginCalls(server);
  for (const std::unique_ptr<Client>& client : clients) {
    ASSERT_TRUE(client->SendRaw(ListingBurst(2, kBurst))) << client->LastError();
  }
  for (const std::unique_ptr<Client>& client : clients) {
    client->HalfClose();
  }
  const std::size_t at_end = PluginCalls(server);
  std::vector<std::future<bool>> drains;
  for (const std::unique_ptr<Client>& client : clients) {
    drains.push_back(DrainUntilClosed(*client));
  }
  int kept = 0;
  for (int index = 0; index < kClients; ++index) {
    kept += ClosedByTheServer(*clients[index], drains[index]) ? 0 : 1;
  }
  EXPECT_EQ(kept, 0) << kept << " connections kept by the server";
  EXPECT_EQ(server.CommandsStillLive({"GetFileInfoListCommand"}), "");
  // What was admitted before an end stops at its next step: a few calls for each listing read
  // by then (its folder's open, a read, its close), where one connection whose end was lost runs
  // every listing it sent, kBurst * kFiles calls.
  const std::size_t calls_after = PluginCalls(server) - at_end;
  RecordProperty("calls before the end", std::to_string(at_end - at_start));
  RecordProperty("calls after the end", std::to_string(calls_after));
  EXPECT_LE(calls_after, std::size_t{kClients} * kBurst * 3)
      << calls_after << " plug-in calls after the end (" << at_end - at_start << " before it)";
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace Kestrova
