// Faults met from the wire: the plug-in failing or slow on each of its operations, clients that
// vanish mid-request, a full disk, and metadata servers that die, come back or answer late.
// Each row checks what the client is told, whether its connection goes on, that no handle is
// left open, that every command ends, and that no acknowledged byte is lost.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_helper.h"
#include "e2e/fault_helper.h"
#include "gateway/file_server_process_helper.h"
#include "mds_standin/standin_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using FaultTesting::Field;
using FaultTesting::IsPrefix;
using TestClient::AppendAnswer;
using TestClient::AppendStream;
using TestClient::Client;
using Testing::FileServerProcess;
using Testing::LinesWith;
using Testing::Pattern;
using Testing::ReadDisk;

// EIO from the plug-in: any status the bridge does not know is 0x980071 to the client.
constexpr char kEio[] = "0x02860005";
constexpr uint32_t kPluginFailure = 0x980071;
constexpr uint64_t kAll = ~0ULL;

FileServerProcess::Options WithPlugin(const std::string& plugin,
                                      const std::string& configuration = "") {
  FileServerProcess::Options options;
  options.plugin_params = plugin;
  options.extra_configuration = configuration;
  return options;
}

// Checks that every handle is closed and every command gone.
void ExpectSettled(const FileServerProcess& server) {
  EXPECT_EQ(FaultTesting::WaitForHandlesClosed(server), std::vector<std::string>{});
  EXPECT_EQ(FaultTesting::WaitForCommandsIdle(server), "");
}

// An append of `data` with a flush: the code that ended it (the error answered, or the
// refusal of its start), 0 once the flush's fsync succeeded; nullopt when the connection
// failed first. `closed` tells whether the server closed the connection after an error.
std::optional<uint32_t> AppendAndFlush(const FileServerProcess& server, Client& client,
                                       const std::string& path, uint8_t pad,
                                       const std::string& data, bool& closed) {
  const std::size_t syncs = server.JournalLines("fsync").size();
  const std::optional<TestClient::AppendStart> start =
      TestClient::BeginAppendFile(client, "", path, 0, pad);
  if (!start) {
    return std::nullopt;
  }
  if (start->code != 0) {
    return start->code;
  }
  AppendStream stream(client);
  if (!stream.Data(data) || !stream.Flush()) {
    return std::nullopt;
  }
  const uint64_t end = start->start_offset + data.size();
  std::optional<uint32_t> error;
  const auto answered = [&error, end](const std::vector<AppendAnswer>& answers, bool ended) {
    bool appended = false;
    for (const AppendAnswer& answer : answers) {
      if (answer.type == 0) {
        error = static_cast<uint32_t>(answer.value);
      }
      appended = appended || (answer.type == 1 && answer.value == end);
    }
    return ended || error || appended;
  };
  // The data is appended (or refused) first; the flush's fsync follows, and an answer does
  // not say which of the two it closes: the journal does.
  if (!stream.WaitUntil(answered) || error) {
    closed = error && stream.WaitForEnd(std::chrono::seconds(10));
    return error;
  }
  std::string status;
  if (!server.WaitForJournal("fsync", [syncs, &status](const std::vector<std::string>& lines) {
        status = lines.size() > syncs ? Field(lines[syncs], "status") : "";
        return lines.size() > syncs;
      })) {
    return std::nullopt;
  }
  if (status == "0x00000000") {
    return 0;
  }
  stream.WaitUntil([&error](const std::vector<AppendAnswer>& answers, bool ended) {
    for (const AppendAnswer& answer : answers) {
      if (answer.type == 0) {
        error = static_cast<uint32_t>(answer.value);
      }
    }
    return ended || error;
  });
  closed = error && stream.WaitForEnd(std::chrono::seconds(10));
  return error;
}

std::optional<uint32_t> CodeOf(const std::optional<TestClient::Answer<uint64_t>>& answer) {
  return answer ? std::optional<uint32_t>(answer->code) : std::nullopt;
}

// Runs `row` for 0 to `count` - 1 on four threads.
void RunAtOnce(std::size_t count, const std::function<void(std::size_t)>& row) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (std::size_t at = next++; at < count; at = next++) {
        row(at);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

TEST(FaultsTest, APluginErrorOnEachOperationReachesTheClientAndLeavesNothingOpen) {
  const std::string file = Pattern(10000, 3);
  const std::string other = Pattern(5000, 4);

  struct Row {
    const char* op;
    bool mds;
    // The request that meets the failure: its code, and whether the server then closed the
    // connection (left false where the request cannot tell).
    std::function<std::optional<uint32_t>(const FileServerProcess&, Client&, bool& closed)> request;
    // The connection serves the next request afterwards.
    bool kept;
  };

  const Row rows[] = {
      {"open", false,
       [](const FileServerProcess&, Client& client, bool&) -> std::optional<uint32_t> {
         const auto answer = TestClient::ReadFile(client, "f", "", 0, kAll);
         return answer ? std::optional<uint32_t>(answer->code) : std::nullopt;
       },
       true},
      {"read", false,
       [](const FileServerProcess&, Client& client, bool&) -> std::optional<uint32_t> {
         const auto answer = TestClient::ReadFile(client, "f", "", 0, kAll);
         return answer ? answer->final_code : std::nullopt;
       },
       true},
      {"append", false,
       [](const FileServerProcess& server, Client& client, bool& closed) {
         return AppendAndFlush(server, client, "log", 0, "abc", closed);
       },
       false},
      {"pad", false,
       [](const FileServerProcess& server, Client& client, bool& closed) {
         return AppendAndFlush(server, client, "f", 1, "abc", closed);
       },
       true},
      {"fsync", false,
       [](const FileServerProcess& server, Client& client, bool& closed) {
         return AppendAndFlush(server, client, "log", 0, "abc", closed);
       },
       false},
      {"fstat", false,
       [](const FileServerProcess& server, Client& client, bool& closed) {
         return AppendAndFlush(server, client, "log", 0, "abc", closed);
       },
       true},
      {"ftruncate", false,
       [](const FileServerProcess&, Client& client, bool&) {
         return TestClient::TruncateFile(client, "f", "", 0, 1);
       },
       true},
      {"sparse", false,
       [](const FileServerProcess&, Client& client, bool&) {
         return TestClient::SparseFile(client, "f", "", 0, {0, 4096});
       },
       true},
      {"unlink", true,
       [](const FileServerProcess&, Client& client, bool&) {
         return TestClient::DeleteFile(client, "f", "", 0);
       },
       true},
      {"mkdir", false,
       [](const FileServerProcess& server, Client& client, bool& closed) {
         return AppendAndFlush(server, client, "new/log", 0, "abc", closed);
       },
       true},
      {"stat", false,
       [](const FileServerProcess&, Client& client, bool&) {
         return CodeOf(TestClient::GetFileSize(client, "f", ""));
       },
       true},
      {"opendir", false,
       [](const FileServerProcess&, Client& client, bool&) -> std::optional<uint32_t> {
         const auto answer = TestClient::GetFileInfoList(client, "dir");
         return answer ? std::optional<uint32_t>(answer->code) : std::nullopt;
       },
       true},
      {"readdir", false,
       [](const FileServerProcess&, Client& client, bool&) -> std::optional<uint32_t> {
         const auto answer = TestClient::GetQuota(client, "dir");
         return answer ? std::optional<uint32_t>(answer->code) : std::nullopt;
       },
       true},
      {"get_alloc_info", false,
       [](const FileServerProcess&, Client& client, bool&) -> std::optional<uint32_t> {
         const auto answer = TestClient::GetAllocationInfo(client, "f", "", 0);
         return answer ? std::optional<uint32_t>(answer->code) : std::nullopt;
       },
       true},
      {"clone", false,
       [](const FileServerProcess&, Client& client, bool&) {
         return TestClient::CloneFile(client, {"f", "", 0}, "copy", "");
       },
       true},
      {"rename_safe", true,
       [](const FileServerProcess&, Client& client, bool&) {
         return TestClient::RenameFile(client, "f", "g", "", "", 0);
       },
       true},
      {"swap", false,
       [](const FileServerProcess&, Client& client, bool&) {
         return TestClient::SwapFiles(client, {"f", "", 0}, {"other", "", 0});
       },
       true},
  };
  // Each row has a server of its own; a few run at once.
  const auto run = [&](const Row& row) {
    SCOPED_TRACE(row.op);
    FileServerProcess::Options options =
        WithPlugin(std::string("fail=") + row.op + ":" + kEio + ":1");
    options.folder_suffix = std::string("_") + row.op;
    FileServerProcess server(options);
    if (row.mds) {
      server.UseMdsStandin();
    }
    ASSERT_TRUE(server.Start());
    server.WriteFile("owner2/f", file);
    server.WriteFile("owner2/other", other);
    server.WriteFile("owner2/dir/a", "a");
    const std::unique_ptr<Client> client = server.Connect("client_owner2");
    ASSERT_TRUE(client);

    bool closed = false;
    EXPECT_EQ(row.request(server, *client, closed), std::optional<uint32_t>(kPluginFailure))
        << client->LastError();
    const std::vector<std::string> failed = server.JournalLines(row.op);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(Field(failed.front(), "status"), kEio) << failed.front();
    if (row.kept) {
      const auto size = TestClient::GetFileSize(*client, "f", "");
      ASSERT_TRUE(size) << client->LastError();
      EXPECT_EQ(size->value, std::optional<uint64_t>(file.size()));
    } else {
      EXPECT_TRUE(closed);
    }
    // Nothing the failed request meant to change has changed.
    EXPECT_TRUE(ReadDisk(server.Root() / "owner2/f") == file);
    EXPECT_TRUE(ReadDisk(server.Root() / "owner2/other") == other);
    EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/g"));
    EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/copy"));
    ExpectSettled(server);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.Program().Errors(), "");
  };
  RunAtOnce(std::size(rows), [&](std::size_t k) { run(rows[k]); });
}

TEST(FaultsTest, ASlowPluginOperationHoldsOnlyItsOwnRequest) {
  constexpr int kDelayMs = 500;
  const std::string delay = ":" + std::to_string(kDelayMs);
  FileServerProcess server(WithPlugin("delay=read" + delay + ";delay=append" + delay +
                                      ";delay=fsync" + delay + ";delay=readdir" + delay +
                                      ";delay=unlink" + delay + ";delay=rename_safe" + delay +
                                      ";delay=clone" + delay + ";delay=get_alloc_info" + delay));
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::string file = Pattern(100000, 5);
  server.WriteFile("owner2/f", file);
  server.WriteFile("owner2/dir/a", "a");
  server.WriteFile("owner2/gone", "x");
  server.WriteFile("owner2/r1", "r");
  const std::unique_ptr<Client> probe = server.Connect("client_owner2");
  ASSERT_TRUE(probe);

  struct Row {
    const char* op;
    // The slow request, on its own connection; true when its answer was right.
    std::function<bool(Client&)> request;
  };

  const Row rows[] = {
      {"read",
       [&file](Client& client) {
         const auto answer = TestClient::ReadFile(client, "f", "", 0, kAll);
         return answer && answer->code == 0 && answer->final_code == 0u && answer->data == file;
       }},
      {"append",
       [&server](Client& client) {
         bool closed = false;
         return AppendAndFlush(server, client, "log", 0, "slow", closed) == 0u;
       }},
      {"readdir",
       [](Client& client) {
         const auto answer = TestClient::GetFileInfoList(client, "dir");
         return answer && answer->code == 0 && answer->value && answer->value->size() == 1;
       }},
      {"unlink",
       [](Client& client) {
         return TestClient::DeleteFile(client, "gone", "", 0) == 0u;
       }},
      {"rename_safe",
       [](Client& client) {
         return TestClient::RenameFile(client, "r1", "r2", "", "", 0) == 0u;
       }},
      {"clone",
       [](Client& client) {
         return TestClient::CloneFile(client, {"f", "", 0}, "copy", "") == 0u;
       }},
      {"get_alloc_info",
       [](Client& client) {
         const auto answer = TestClient::GetAllocationInfo(client, "f", "", 0);
         return answer && answer->code == 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    const std::size_t before = server.JournalLines(row.op).size();
    std::unique_ptr<Client> slow = server.Connect("client_owner2");
    ASSERT_TRUE(slow);
    std::atomic<bool> answered{false};
    bool right = false;
    const auto started = std::chrono::steady_clock::now();
    std::thread request([&] {
      right = row.request(*slow);
      answered = true;
    });
    // The other connection is served while the slow call sits in the plug-in: its answer
    // comes before the slow call has ended (it is journaled when it ends).
    const auto size = TestClient::GetFileSize(*probe, "f", "");
    const bool slow_done = server.JournalLines(row.op).size() > before;
    const bool within_delay =
        std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kDelayMs);
    request.join();
    ASSERT_TRUE(size) << probe->LastError();
    EXPECT_EQ(size->value, std::optional<uint64_t>(file.size()));
    if (within_delay) {
      EXPECT_FALSE(slow_done);
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(right);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kDelayMs));
  }
  EXPECT_TRUE(ReadDisk(server.Root() / "owner2/log") == "slow");
  EXPECT_TRUE(ReadDisk(server.Root() / "owner2/copy") == file);
  EXPECT_TRUE(ReadDisk(server.Root() / "owner2/r2") == "r");
  EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/gone"));
  ExpectSettled(server);
}

TEST(FaultsTest, AClientThatVanishesMidRequestLeavesTheServerWholeAndItsBytesAPrefix) {
  // Samples of 64 KiB; a client that stops reading is given up after 2 s.
  FileServerProcess server(WithPlugin("",
                                      "<SampleSize><K>64</K></SampleSize>"
                                      "<RequestTimeout><Seconds>2</Seconds></RequestTimeout>"
                                      "<FlushTimeout><Seconds>0</Seconds></FlushTimeout>"));
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const std::string big = Pattern(8 << 20, 6);
  server.WriteFile("owner2/big", big);
  const std::string created = Pattern(256 << 10, 7);
  const std::string appended = Pattern(100000, 8);
  // The lock the vanished create held: it outlives its client until unlocked.
  uint64_t made_lock = 0;

  struct Row {
    const char* name;
    // Starts a request on `client` and leaves it unfinished; the file it writes and the
    // bytes it sent to it, and how many of those were acknowledged.
    std::function<void(Client&, std::string& path, std::string& sent, std::size_t& acked)> go;
  };

  const Row rows[] = {
      {"inside a parameter block",
       [](Client& client, std::string&, std::string&, std::size_t&) {
         const std::string block = TestClient::FileLockParameters("half", "", 0);
         ASSERT_TRUE(
             client.SendRaw(TestClient::LongRequestStart(TestClient::kCreateFileRequestId, block)
                                .substr(0, 8 + block.size() / 2)));
       }},
      {"mid read",
       [](Client& client, std::string&, std::string&, std::size_t&) {
         ASSERT_TRUE(
             TestClient::StartLongRequest(client, TestClient::kReadFileRequestId,
                                          TestClient::ReadFileParameters("big", "", 0, kAll)));
         ASSERT_EQ(client.ReadU32(), std::optional<uint32_t>(0));
         ASSERT_TRUE(client.ReadU32());
         ASSERT_TRUE(client.ReceiveSample());
       }},
      {"mid create",
       [&](Client& client, std::string& path, std::string& sent, std::size_t&) {
         const auto lock = TestClient::LockFile(client, "made", "", 0, 2);
         ASSERT_TRUE(lock && lock->code == 0 && lock->value);
         made_lock = *lock->value;
         ASSERT_TRUE(TestClient::StartLongRequest(
             client, TestClient::kCreateFileRequestId,
             TestClient::FileLockParameters("made", "", *lock->value)));
         const auto start = TestClient::ReceiveWriteFileStart(client, false);
         ASSERT_TRUE(start && start->code == 0);
         // Two whole samples and a third one cut short, none of them the last.
         constexpr std::size_t kSample = 64 << 10;
         sent = created.substr(0, 2 * kSample + kSample / 2);
         ASSERT_TRUE(
             client.SendRaw(TestClient::SampleFrame(sent.substr(0, kSample)) +
                            TestClient::SampleFrame(sent.substr(kSample, kSample / 2)) +
                            TestClient::SampleFrame(sent.substr(3 * kSample / 2)).substr(0, 1000)));
         path = "owner2/made";
       }},
      {"mid append after a flush",
       [&appended](Client& client, std::string& path, std::string& sent, std::size_t& acked) {
         const auto start = TestClient::BeginAppendFile(client, "", "log", 0, 0);
         ASSERT_TRUE(start && start->code == 0);
         AppendStream stream(client);
         ASSERT_TRUE(stream.Data(appended.substr(0, 60000)));
         ASSERT_TRUE(stream.Flush());
         ASSERT_TRUE(stream.WaitForOffset(60000));
         acked = 60000;
         // Half of the next data message: the stream's end is inside it.
         ASSERT_TRUE(
             stream.Send(TestClient::AppendDataMessage(appended.substr(60000)).substr(0, 20000)));
         sent = appended;
         path = "owner2/log";
       }},
      {"with 64 short requests in flight",
       [](Client& client, std::string&, std::string&, std::size_t&) {
         for (int k = 0; k < 64; ++k) {
           switch (k % 4) {
             case 0:
               ASSERT_TRUE(TestClient::SendGetFileSize(client, "big", ""));
               break;
             case 1:
               ASSERT_TRUE(TestClient::SendGetFileInfo(client, "big", ""));
               break;
             case 2:
               ASSERT_TRUE(TestClient::SendGetAllocationInfo(client, "big", "", 0));
               break;
             default:
               ASSERT_TRUE(TestClient::SendGetFileInfoList(client, ""));
               break;
           }
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path;
    std::string sent;
    std::size_t acked = 0;
    {
      std::unique_ptr<Client> client = server.Connect("client_owner2");
      ASSERT_TRUE(client);
      row.go(*client, path, sent, acked);
      // Gone without a word: no TLS closing alert, the socket just ends.
      client->ShutdownSocket();
    }
    if (made_lock != 0) {
      const std::unique_ptr<Client> owner = server.Connect("client_owner2");
      ASSERT_TRUE(owner);
      EXPECT_EQ(TestClient::UnlockFile(*owner, "made", "", made_lock), 0u);
      made_lock = 0;
    }
    ExpectSettled(server);
    if (!path.empty()) {
      const std::string there = ReadDisk(server.Root() / path);
      EXPECT_GE(there.size(), acked);
      EXPECT_TRUE(IsPrefix(there, sent)) << there.size() << " bytes";
    }
    // The server goes on serving.
    const std::unique_ptr<Client> next = server.Connect("client_owner2");
    ASSERT_TRUE(next);
    const auto size = TestClient::GetFileSize(*next, "big", "");
    ASSERT_TRUE(size) << next->LastError();
    EXPECT_EQ(size->value, std::optional<uint64_t>(big.size()));
  }
  EXPECT_TRUE(ReadDisk(server.Root() / "owner2/big") == big);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.Program().Errors(), "");
}

// A mount namespace of the server's own, with `megabytes` of tmpfs on its storage folder: the
// folder beside the configuration file that the server's last argument names.
FileServerProcess::Options OnSmallDisk(int megabytes) {
  FileServerProcess::Options options = WithPlugin("",
                                                  "<FlushTimeout><Seconds>0</Seconds>"
                                                  "</FlushTimeout>");
  options.launcher = {"/usr/bin/unshare",
                      "-m",
                      "--propagation",
                      "private",
                      "/bin/sh",
                      "-c",
                      "for a; do c=$a; done; c=${c#--config-file=}; mount -t tmpfs -o size=" +
                          std::to_string(megabytes) +
                          "m tmpfs \"${c%/config.xml}/root\" && exec \"$@\"",
                      "small-disk"};
  return options;
}

TEST(FaultsTest, AFullDiskRefusesWritesWithoutLosingWhatWasAcknowledged) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a small disk takes root";
  }
  FileServerProcess server(OnSmallDisk(1));
  const std::string root = server.Root().string();
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  // The server's own view of its storage: the tmpfs is in its mount namespace only.
  const std::filesystem::path disk =
      "/proc/" + std::to_string(server.Program().Pid()) + "/root" + root + "/owner2";
  // Locks on a connection of their own; each write on a new one, since a write the server
  // broke off ends its connection.
  const std::unique_ptr<Client> locker = server.Connect("client_owner2");
  ASSERT_TRUE(locker);
  const auto lock = [&locker](const std::string& path) -> uint64_t {
    const auto answer = TestClient::LockFile(*locker, path, "", 0, 2);
    return answer && answer->code == 0 && answer->value ? *answer->value : 0;
  };
  const auto write = [&server](bool replace, const std::string& path, uint64_t id,
                               const std::string& data) -> std::optional<uint32_t> {
    const std::unique_ptr<Client> client = server.Connect("client_owner2");
    if (!client) {
      return std::nullopt;
    }
    return Testing::CreateOrReplace(*client, path, id, data, replace);
  };

  // Room enough: a create and a replace.
  const uint64_t keep = lock("keep");
  ASSERT_NE(keep, 0U);
  EXPECT_EQ(write(false, "keep", keep, Pattern(256 << 10, 9)), 0u);
  const std::string second = Pattern(320 << 10, 10);
  EXPECT_EQ(write(true, "keep", keep, second), 0u);
  EXPECT_TRUE(ReadDisk(disk / "keep") == second);

  // Appends until the disk is full: each flushed offset is in the file, the rest a prefix.
  const std::string log = Pattern(2 << 20, 11);
  uint64_t acked = 0;
  std::optional<uint32_t> refused;
  {
    std::unique_ptr<Client> appender = server.Connect("client_owner2");
    ASSERT_TRUE(appender);
    const auto start = TestClient::BeginAppendFile(*appender, "", "log", 0, 0);
    ASSERT_TRUE(start && start->code == 0);
    AppendStream stream(*appender);
    constexpr std::size_t kChunk = 64 << 10;
    for (std::size_t at = 0; at < log.size() && !refused; at += kChunk) {
      if (!stream.Data(log.substr(at, kChunk)) || !stream.Flush()) {
        break;
      }
      stream.WaitUntil([&](const std::vector<AppendAnswer>& answers, bool ended) {
        for (const AppendAnswer& answer : answers) {
          if (answer.type == 0) {
            refused = static_cast<uint32_t>(answer.value);
          } else if (answer.value > acked) {
            acked = answer.value;
          }
        }
        return ended || refused || acked >= at + kChunk;
      });
    }
  }
  EXPECT_EQ(refused, std::optional<uint32_t>(kPluginFailure));
  const std::string logged = ReadDisk(disk / "log");
  EXPECT_GE(logged.size(), acked);
  EXPECT_LT(logged.size(), log.size());
  EXPECT_TRUE(IsPrefix(logged, log)) << logged.size() << " bytes";
  bool no_space = false;
  for (const std::string& line : server.JournalLines("append")) {
    no_space = no_space || Field(line, "status") == "0x0286001c";
  }
  EXPECT_TRUE(no_space);

  // A create and a replace are refused as well; what was acknowledged before stays.
  const std::string more = Pattern(512 << 10, 12);
  const uint64_t extra = lock("extra");
  ASSERT_NE(extra, 0U);
  EXPECT_EQ(write(false, "extra", extra, more), std::optional<uint32_t>(kPluginFailure));
  EXPECT_TRUE(IsPrefix(ReadDisk(disk / "extra"), more));
  EXPECT_EQ(write(true, "keep", keep, more), std::optional<uint32_t>(kPluginFailure));
  // A failed replace leaves the file cut to what it got of the new bytes.
  EXPECT_TRUE(IsPrefix(ReadDisk(disk / "keep"), more));
  EXPECT_TRUE(ReadDisk(disk / "log") == logged);

  // Room again: the next create works.
  EXPECT_EQ(TestClient::TruncateFile(*locker, "log", "", 0, 0), 0u);
  EXPECT_EQ(TestClient::TruncateFile(*locker, "extra", "", 0, 0), 0u);
  const std::string last = Pattern(256 << 10, 13);
  const uint64_t fresh = lock("fresh");
  ASSERT_NE(fresh, 0U);
  EXPECT_EQ(write(false, "fresh", fresh, last), 0u);
  EXPECT_TRUE(ReadDisk(disk / "fresh") == last);
  const std::pair<const char*, uint64_t> locks[] = {
      {"keep", keep}, {"extra", extra}, {"fresh", fresh}};
  for (const auto& [path, id] : locks) {
    EXPECT_EQ(TestClient::UnlockFile(*locker, path, "", id), 0u) << path;
  }
  ExpectSettled(server);
  EXPECT_EQ(server.Stop(), 0);
}

// Two stand-in metadata servers listed for the file server, each restartable on its port.
class MetadataServers {
 public:
  MetadataServers() {
    first_ = std::make_unique<Testing::StandinProcess>(directory_, "first", "");
    second_ = std::make_unique<Testing::StandinProcess>(directory_, "second",
                                                        std::string(kStandby) + kSecondIds);
    first_port_ = first_->Port();
  }

  static constexpr char kStandby[] = "<State>1</State>";
  // Lock ids of their own, as servers of one cluster would grant: a restarted server and the
  // second one never grant an id that the first granted before.
  static constexpr char kRestartedIds[] = "<FirstLockId>0x2000</FirstLockId>";
  static constexpr char kSecondIds[] = "<FirstLockId>0x3000</FirstLockId>";

  bool Started() const { return first_->Started() && second_->Started(); }

  std::string List() const {
    return "<MetadataServers><Item>" + first_->Address() + "</Item><Item>" + second_->Address() +
           "</Item></MetadataServers>";
  }

  Testing::StandinProcess& First() { return *first_; }

  Testing::StandinProcess& Second() { return *second_; }

  // Starts the first one again on its old port.
  bool RestartFirst() {
    first_ =
        std::make_unique<Testing::StandinProcess>(directory_, "first", kRestartedIds, first_port_);
    return first_->Started();
  }

 private:
  ScratchDir directory_;
  std::unique_ptr<Testing::StandinProcess> first_;
  std::unique_ptr<Testing::StandinProcess> second_;
  uint16_t first_port_ = 0;
};

// The lines of a stand-in's journal that start with `type`, and how many of them hold `part`.
std::size_t Count(const std::vector<std::string>& lines, const std::string& type,
                  const std::string& part) {
  std::size_t count = 0;
  for (const std::string& line : lines) {
    count += line.rfind(type + " ", 0) == 0 && line.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST(FaultsTest, AMetadataServerThatDiesIsFoundAgainOrReplacedAndNoRequestIsSentTwice) {
  MetadataServers mds;
  ASSERT_TRUE(mds.Started());
  FileServerProcess server(WithPlugin(
      "", mds.List() + "<MdsCatchingPeriod><Milliseconds>200</Milliseconds></MdsCatchingPeriod>"));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForText("Main server found: '" + mds.First().Address() + "'"));
  server.WriteFile("owner2/f", "file");
  server.WriteFile("owner2/d", "doomed");
  server.WriteFile("owner2/r", "renamed");
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const auto held = TestClient::LockFile(*client, "f", "", 0, 1);
  ASSERT_TRUE(held && held->code == 0 && held->value);

  // The only main server goes: each request that needs it fails, and the plug-in is not
  // touched on its behalf.
  ASSERT_EQ(mds.First().Stop(), 0);
  const auto lock = TestClient::LockFile(*client, "g", "", 0, 1);
  ASSERT_TRUE(lock) << client->LastError();
  EXPECT_NE(lock->code, 0U);
  const std::optional<uint32_t> deleted = TestClient::DeleteFile(*client, "d", "", 0);
  ASSERT_TRUE(deleted) << client->LastError();
  EXPECT_NE(*deleted, 0U);
  const std::optional<uint32_t> renamed = TestClient::RenameFile(*client, "r", "r2", "", "", 0);
  ASSERT_TRUE(renamed) << client->LastError();
  EXPECT_NE(*renamed, 0U);
  TestClient::ExtendedOpenRequest open{"x", "", 0x01, 0, 1};
  const auto opened = TestClient::ExtendedOpen(*client, open);
  ASSERT_TRUE(opened) << client->LastError();
  EXPECT_NE(opened->code, 0U);
  EXPECT_TRUE(server.JournalLines("unlink").empty());
  EXPECT_TRUE(server.JournalLines("rename_safe").empty());
  EXPECT_EQ(FaultTesting::WaitForHandlesClosed(server), std::vector<std::string>{});
  EXPECT_TRUE(ReadDisk(server.Root() / "owner2/d") == "doomed");
  EXPECT_TRUE(ReadDisk(server.Root() / "owner2/r") == "renamed");
  EXPECT_TRUE(server.WaitForText("Target server not found. Wait before next try."));

  // Back on its port: found by the next search, within a catching period or two.
  ASSERT_TRUE(mds.RestartFirst());
  ASSERT_TRUE(server.WaitForText("Main server found: '" + mds.First().Address() + "'", 2));
  const auto again = TestClient::LockFile(*client, "g", "", 0, 1);
  ASSERT_TRUE(again) << client->LastError();
  EXPECT_EQ(again->code, 0U);
  EXPECT_EQ(TestClient::DeleteFile(*client, "d", "", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(server.Root() / "owner2/d"));
  // The requests that failed were not sent again once it was back: one of each since.
  const std::vector<std::string> journal = mds.First().JournalLines();
  EXPECT_EQ(Count(journal, "LockFile", "name='owner2::g'"), 1U);
  EXPECT_EQ(Count(journal, "LockFile", "name='owner2::d'"), 1U);
  EXPECT_EQ(Count(journal, "RenameFileOverwrite", ""), 0U);
  EXPECT_EQ(Count(journal, "ExtendedOpenCreate", ""), 0U);

  // The first goes for good and the standby is promoted: the catcher moves over to it.
  ASSERT_EQ(mds.First().Stop(), 0);
  ASSERT_TRUE(mds.Second().Reload(std::string("<State>2</State>") + MetadataServers::kSecondIds));
  const auto failed = TestClient::LockFile(*client, "h", "", 0, 1);
  ASSERT_TRUE(failed) << client->LastError();
  EXPECT_NE(failed->code, 0U);
  ASSERT_TRUE(server.WaitForText("Main server found: '" + mds.Second().Address() + "'"));
  const auto moved = TestClient::LockFile(*client, "h", "", 0, 1);
  ASSERT_TRUE(moved) << client->LastError();
  EXPECT_EQ(moved->code, 0U);
  EXPECT_EQ(TestClient::RenameFile(*client, "r", "r2", "", "", 0), 0u);
  EXPECT_TRUE(ReadDisk(server.Root() / "owner2/r2") == "renamed");
  const std::vector<std::string> second = mds.Second().JournalLines();
  EXPECT_EQ(Count(second, "LockFile", "name='owner2::h'"), 1U);
  EXPECT_EQ(Count(second, "RenameFileOverwrite", "owner2::r"), 1U);
  // The locks go back (the first one's ids are unknown to the second: it lets them go).
  EXPECT_EQ(TestClient::UnlockFile(*client, "f", "", *held->value), 0u);
  EXPECT_EQ(TestClient::UnlockFile(*client, "g", "", again->value.value_or(0)), 0u);
  EXPECT_EQ(TestClient::UnlockFile(*client, "h", "", moved->value.value_or(0)), 0u);
  ExpectSettled(server);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(FaultsTest, ALateMetadataServerIsWaitedForWithinTheRequestTimeOutAndGivenUpAfterIt) {
  FileServerProcess server(
      WithPlugin("",
                 "<RequestTimeout><Seconds>1</Seconds></RequestTimeout>"
                 "<MdsCatchingPeriod><Milliseconds>200</Milliseconds></MdsCatchingPeriod>"));
  server.UseMdsStandin("<Delay>LockFile:400</Delay>");
  ASSERT_TRUE(server.Start());
  // Each request on a connection of its own: an idle one may meet the time-out too. `asked`
  // is when the request left, after the handshake, whose pace under a sanitizer on a loaded
  // machine is not what the bounds are about.
  std::chrono::steady_clock::time_point asked;
  const auto lock = [&server, &asked](const std::string& path) -> std::optional<uint32_t> {
    const std::unique_ptr<Client> client = server.Connect("client_owner2");
    if (!client) {
      return std::nullopt;
    }
    asked = std::chrono::steady_clock::now();
    const auto answer = TestClient::LockFile(*client, path, "", 0, 1);
    if (!answer) {
      ADD_FAILURE() << client->LastError();
      return std::nullopt;
    }
    return answer->code;
  };

  // Below the time-out: slower, but right.
  EXPECT_EQ(lock("a"), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(400));
  const std::size_t searches = LinesWith(server.Output(), "Start search mds.").size();

  // Above it: the time-out's code, long before the answer would have come.
  ASSERT_TRUE(server.Mds().Reload("<Delay>LockFile:3000</Delay>"));
  const std::optional<uint32_t> late = lock("b");
  ASSERT_TRUE(late);
  EXPECT_NE(*late, 0U);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3000));

  // On time again: served by the same server, and the late answer of before changed nothing.
  ASSERT_TRUE(server.Mds().Reload(""));
  EXPECT_EQ(lock("c"), 0u);
  // One time-out is one failure of the budget's seven: no search for another server.
  EXPECT_EQ(LinesWith(server.Output(), "Start search mds.").size(), searches);
  const std::vector<std::string> sent = server.MdsJournal("LockFile");
  EXPECT_EQ(Count(sent, "LockFile", "name='owner2::b'"), 1U);
  EXPECT_EQ(Count(sent, "LockFile", "name='owner2::c'"), 1U);
  ExpectSettled(server);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.Program().Errors(), "");
}

}  // namespace
}  // namespace Kestrova
