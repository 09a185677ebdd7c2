// Whole-file writes end to end: the real front_end_server over the stand-in plug-in and the
// stand-in metadata server, driven over TLS by the independent test client under locks the
// client took with LockFile; every write is read back with ReadFile byte for byte and checked
// against the plug-in's journal, the final codes, whether the connection serves the next
// request, and the server's log lines.
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using TestClient::WriteFileAnswer;
using TestClient::WriteFileStart;
using Testing::FileServerProcess;
using Testing::LinesWith;

constexpr uint64_t kAll = UINT64_MAX;
constexpr uint32_t kSampleSize = 4096;
// The quota of client_owner2: 100 MiB.
constexpr uint64_t kOwnerQuota = 100ULL << 20;
// A stand-in failure; the server reports any such status as 0x980071.
constexpr char kFailure[] = "0x02860005";

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

// A server with samples of 4 KiB and a metadata server, `plugin` the stand-in's extra rules.
FileServerProcess::Options Options(const std::string& plugin = "") {
  FileServerProcess::Options options;
  options.plugin_params = plugin;
  options.extra_configuration = "<SampleSize><K>4</K></SampleSize>";
  return options;
}

bool StartWithMds(FileServerProcess& server) {
  server.UseMdsStandin();
  return server.Start();
}

// A new exclusive lock on (path, ""), taken through the server; 0 (and a test failure) when
// it was not granted.
uint64_t Lock(Client& client, const std::string& path) {
  const std::optional<TestClient::Answer<uint64_t>> lock =
      TestClient::LockFile(client, path, "", 0, 2);
  if (!lock || lock->code != 0 || !lock->value) {
    ADD_FAILURE() << "no lock on " << path << ": " << client.LastError();
    return 0;
  }
  return *lock->value;
}

// The whole file as ReadFile streams it; nullopt after a refusal or a failure.
std::optional<std::string> ReadBack(Client& client, const std::string& path) {
  const std::optional<TestClient::ReadFileAnswer> answer =
      TestClient::ReadFile(client, path, "", 0, kAll);
  if (!answer || answer->code != 0 || answer->final_code != std::optional<uint32_t>(0)) {
    return std::nullopt;
  }
  return answer->data;
}

// Whether the connection still serves requests: a GetFileSize gets an answer, any code.
bool ServesNextRequest(Client& client) {
  return TestClient::GetFileSize(client, "f", "").has_value();
}

TEST(CreateFileTest, RefusalsAnswerOneCodeBeforeAnyOpenAndKeepTheConnection) {
  FileServerProcess server(Options());
  ASSERT_TRUE(StartWithMds(server));
  const std::unique_ptr<Client> owner = server.Connect("client_owner2");
  const std::unique_ptr<Client> reader = server.Connect("client_reader");
  ASSERT_TRUE(owner && reader);

  struct Row {
    const char* name;
    Client* client;
    const char* path;
    const char* sub;
    uint64_t lock;
    uint32_t code;
    bool peer_line;
    bool asks_mds;
  };

  const Row rows[] = {
      {"a read-only certificate, before the lock test", reader.get(), "ro", "", 0x55, 0x98006A,
       false, false},
      {"no lock, after the peer line", owner.get(), "nolock", "", 0, 0x988072, true, false},
      {"a parent component in the path", owner.get(), "../x", "", 0x55, 0x98005C, false, false},
      {"a parent component in the sub", owner.get(), "x", "..", 0x55, 0x98005C, false, false},
      {"a lock the metadata server does not know", owner.get(), "unknown", "", 0x7777, 0x9800A1,
       true, true},
  };
  for (const bool replace : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (replace ? " (replace)" : " (create)"));
      const std::size_t calls = server.JournalLines().size();
      const std::size_t peers = LinesWith(server.Output(), "Size quota:").size();
      ASSERT_TRUE(TestClient::StartLongRequest(
          *row.client,
          replace ? TestClient::kReplaceFileRequestId : TestClient::kCreateFileRequestId,
          TestClient::FileLockParameters(row.path, row.sub, row.lock)));
      const std::optional<WriteFileStart> start =
          TestClient::ReceiveWriteFileStart(*row.client, replace);
      ASSERT_TRUE(start) << row.client->LastError();
      EXPECT_EQ(start->code, row.code);
      if (row.asks_mds) {
        const std::vector<std::string> asked = server.MdsJournal("GetLockInfo");
        ASSERT_FALSE(asked.empty());
        EXPECT_NE(asked.back().find("lock=0x7777"), std::string::npos) << asked.back();
      }
      EXPECT_TRUE(ServesNextRequest(*row.client)) << row.client->LastError();
      // The refusal came before the plug-in saw the file: only the size's stat is new.
      std::vector<std::string> journal = server.JournalLines();
      journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(calls));
      ASSERT_EQ(journal.size(), 1U);
      EXPECT_EQ(journal[0].rfind("op=stat ", 0), 0U) << journal[0];
      if (row.peer_line) {
        EXPECT_TRUE(server.WaitForText("Size quota:", peers + 1));
      }
    }
  }
  EXPECT_EQ(server.CommandsStillLive({"CreateFileCommand"}), "");
  EXPECT_TRUE(server.WaitForText("Appending without lock is not supported.", 2));
  // Two rows of each pass write the peer line; the read-only certificate never does.
  const std::string& output = server.Output();
  EXPECT_EQ(LinesWith(output, "Size quota:").size(), 4U);
  EXPECT_EQ(LinesWith(output, "Certificate for read only.").size(), 2U);
  for (const std::string& line : LinesWith(output, "Size quota:")) {
    EXPECT_EQ(line.find("/reader/"), std::string::npos) << line;
  }
}

TEST(CreateFileTest, WrittenDataReadsBackByteForByte) {
  FileServerProcess server(Options());
  ASSERT_TRUE(StartWithMds(server));
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  // CreateFile appends after what the file holds.
  const std::string head = RandomBytes(1000, 1);
  server.WriteFile("owner2/grow", head);
  const std::string tail = RandomBytes(3 * kSampleSize + 17, 2);
  const uint64_t grow = Lock(*client, "grow");
  std::optional<WriteFileAnswer> answer = TestClient::CreateFile(*client, "grow", "", grow, tail);
  ASSERT_TRUE(answer) << client->LastError();
  EXPECT_EQ(answer->start.code, 0U);
  EXPECT_EQ(answer->start.sample_size, kSampleSize);
  EXPECT_EQ(answer->start.sample_size2, kSampleSize);
  EXPECT_EQ(answer->start.start_offset, 1000U);
  EXPECT_EQ(answer->start.quota_left, kOwnerQuota);
  EXPECT_EQ(answer->final_code, std::optional<uint32_t>(0));
  EXPECT_TRUE(ReadBack(*client, "grow") == head + tail);
  // Four samples, one append each, one fsync at the end, on the lock's handle.
  EXPECT_EQ(server.JournalLines("append").size(), 4U);
  EXPECT_EQ(server.JournalLines("fsync").size(), 1U);

  // ReplaceFile drops the old bytes; its answer has no start offset.
  server.WriteFile("owner2/swap", RandomBytes(3000, 3));
  const std::string fresh = RandomBytes(100, 4);
  const uint64_t swap = Lock(*client, "swap");
  answer = TestClient::ReplaceFile(*client, "swap", "", swap, fresh);
  ASSERT_TRUE(answer) << client->LastError();
  EXPECT_EQ(answer->start.sample_size, kSampleSize);
  EXPECT_EQ(answer->start.quota_left, kOwnerQuota);
  EXPECT_EQ(answer->final_code, std::optional<uint32_t>(0));
  // Opened anew for the write (write, without create: the file is there), and emptied only
  // once admitted: a truncate to 0 of that handle.
  const std::vector<std::string> opens = server.JournalLines("open", "/owner2/swap");
  ASSERT_FALSE(opens.empty());
  EXPECT_NE(opens.back().find(" flags=0x182 "), std::string::npos) << opens.back();
  const std::vector<std::string> truncates = server.JournalLines("ftruncate");
  ASSERT_FALSE(truncates.empty());
  const auto handle_of = [](const std::string& line) {
    const std::size_t at = line.find(" handle=");
    return at == std::string::npos ? std::string() : line.substr(at, line.find(' ', at + 1) - at);
  };
  EXPECT_NE(handle_of(opens.back()), "");
  EXPECT_EQ(handle_of(truncates.back()), handle_of(opens.back())) << truncates.back();
  EXPECT_TRUE(ReadBack(*client, "swap") == fresh);
  EXPECT_TRUE(server.WaitForText("Start offset: 0."));

  struct Row {
    const char* name;
    std::string data;
    uint32_t sample_size;
  };

  const Row rows[] = {
      {"random bytes in samples of 1000", RandomBytes(5 * 1000 + 3, 5), 1000},
      {"an exact multiple of the sample size", RandomBytes(2 * kSampleSize, 6), 0},
      {"one empty last sample", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = std::string("rows") + std::to_string(&row - rows);
    const uint64_t lock = Lock(*client, path);
    const std::size_t appends = server.JournalLines("append").size();
    const std::size_t syncs = server.JournalLines("fsync").size();
    answer = TestClient::CreateFile(*client, path, "", lock, row.data, row.sample_size);
    ASSERT_TRUE(answer) << client->LastError();
    EXPECT_EQ(answer->start.start_offset, 0U);
    EXPECT_EQ(answer->final_code, std::optional<uint32_t>(0));
    EXPECT_TRUE(ReadBack(*client, path) == row.data);
    const std::size_t size = row.sample_size == 0 ? kSampleSize : row.sample_size;
    const std::size_t samples = row.data.empty() ? 1 : (row.data.size() + size - 1) / size;
    EXPECT_EQ(server.JournalLines("append").size(), appends + samples);
    EXPECT_EQ(server.JournalLines("fsync").size(), syncs + 1);
  }
  EXPECT_NE(server.JournalLines("append").back().find(" size=0 "), std::string::npos);

  // A zero-bit sample between data samples is its size in zeros.
  const uint64_t zeros = Lock(*client, "zeros");
  ASSERT_TRUE(TestClient::StartLongRequest(*client, TestClient::kCreateFileRequestId,
                                           TestClient::FileLockParameters("zeros", "", zeros)));
  ASSERT_TRUE(TestClient::ReceiveWriteFileStart(*client, false));
  ASSERT_TRUE(client->SendRaw(TestClient::SampleFrame("abc") + TestClient::ZeroSampleFrame(100) +
                              TestClient::SampleFrame("xyz", true)));
  EXPECT_EQ(client->ReadU32(), std::optional<uint32_t>(0));
  EXPECT_TRUE(ReadBack(*client, "zeros") == "abc" + std::string(100, '\0') + "xyz");

  // An unlimited certificate: the quota left is all ones.
  const std::unique_ptr<Client> unlimited = server.Connect("client_front_end_server");
  ASSERT_TRUE(unlimited);
  const uint64_t free_lock = Lock(*unlimited, "free");
  answer = TestClient::CreateFile(*unlimited, "free", "", free_lock, "free");
  ASSERT_TRUE(answer) << unlimited->LastError();
  EXPECT_EQ(answer->start.quota_left, UINT64_MAX);
  EXPECT_EQ(answer->final_code, std::optional<uint32_t>(0));

  EXPECT_EQ(server.CommandsStillLive({"CreateFileCommand"}), "");
  // The lock's handle stays open: the commands close nothing they wrote through.
  for (const std::string& line : server.JournalLines("close")) {
    EXPECT_EQ(line.find("/owner2/"), std::string::npos) << line;
  }
}

TEST(CreateFileTest, AStreamThatCannotGoOnClosesTheConnectionAndALastFailureKeepsIt) {
  struct Row {
    const char* name;
    std::string plugin;
    std::string sent;   // the samples, after the initial answer
    uint32_t code;      // the final code
    bool kept;          // the connection serves the next request
    std::string file;   // what the file holds afterwards
    const char* log;    // a line the failure writes
    std::size_t syncs;  // fsync calls
  };

  const std::string a = RandomBytes(kSampleSize, 7);
  const std::string b = RandomBytes(kSampleSize, 8);
  const std::string c = RandomBytes(10, 9);
  using TestClient::SampleFrame;
  const Row rows[] = {
      {"a sample one byte above the sample size", "",
       SampleFrame(a) + SampleFrame(std::string(kSampleSize + 1, 'x'), true), 0x9801D7, false, a,
       "Error while reading sample: {E:9801D7:", 0},
      {"an append failing on a middle sample", std::string("fail=append:") + kFailure + ":1:1",
       SampleFrame(a) + SampleFrame(b), 0x980071, false, a, "append error: {E:980071:", 0},
      {"an append failing on the last sample", std::string("fail=append:") + kFailure + ":1:2",
       SampleFrame(a) + SampleFrame(b) + SampleFrame(c, true), 0x980071, true, a + b,
       "append error: {E:980071:", 0},
      {"an fsync failing", std::string("fail=fsync:") + kFailure,
       SampleFrame(a) + SampleFrame(c, true), 0x980071, true, a + c, "fsync error: {E:980071:", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileServerProcess server(Options(row.plugin));
    ASSERT_TRUE(StartWithMds(server));
    const std::unique_ptr<Client> client = server.Connect("client_owner2");
    ASSERT_TRUE(client);
    const uint64_t lock = Lock(*client, "f");
    ASSERT_TRUE(TestClient::StartLongRequest(*client, TestClient::kCreateFileRequestId,
                                             TestClient::FileLockParameters("f", "", lock)));
    const std::optional<WriteFileStart> start = TestClient::ReceiveWriteFileStart(*client, false);
    ASSERT_TRUE(start) << client->LastError();
    ASSERT_EQ(start->code, 0U);
    // The server may give up before the rest has arrived; its code is sent all the same.
    client->SendRaw(row.sent);
    EXPECT_EQ(client->ReadU32(), std::optional<uint32_t>(row.code)) << client->LastError();
    // Where the stream is out of step, even a well-formed request gets no answer.
    EXPECT_EQ(ServesNextRequest(*client), row.kept) << client->LastError();
    if (!row.kept) {
      EXPECT_TRUE(client->WaitForClose());
    }
    EXPECT_TRUE(server.WaitForText(row.log));
    EXPECT_EQ(server.CommandsStillLive({"CreateFileCommand"}), "");
    for (const std::string& line : LinesWith(server.Output(), "Command succeeded.")) {
      EXPECT_EQ(line.find("Create file '"), std::string::npos) << line;
    }
    const std::unique_ptr<Client> reader = server.Connect("client_owner2");
    ASSERT_TRUE(reader);
    EXPECT_TRUE(ReadBack(*reader, "f") == row.file);
    // No sample is flushed on its own: the fsync comes only after a successful last append.
    EXPECT_EQ(server.JournalLines("fsync").size(), row.syncs);
  }
}

TEST(CreateFileTest, ASecondWriteUnderTheSameLockMeetsTheRunningOneAndWritesNothing) {
  FileServerProcess server(Options());
  ASSERT_TRUE(StartWithMds(server));
  const std::unique_ptr<Client> first = server.Connect("client_owner2");
  const std::unique_ptr<Client> second = server.Connect("client_owner2");
  ASSERT_TRUE(first && second);
  const uint64_t lock = Lock(*first, "f");
  // The first write is admitted once it has answered, and stays so until it ends.
  ASSERT_TRUE(TestClient::StartLongRequest(*first, TestClient::kCreateFileRequestId,
                                           TestClient::FileLockParameters("f", "", lock)));
  const std::optional<WriteFileStart> running = TestClient::ReceiveWriteFileStart(*first, false);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->code, 0U);
  ASSERT_TRUE(first->SendRaw(TestClient::SampleFrame("first ")));

  const std::optional<WriteFileAnswer> refused =
      TestClient::CreateFile(*second, "f", "", lock, "second");
  ASSERT_TRUE(refused) << second->LastError();
  EXPECT_EQ(refused->start.code, 0x9801F7U);
  EXPECT_TRUE(server.WaitForText("Error while opening file: {E:9801F7:"));
  EXPECT_TRUE(ServesNextRequest(*second));

  ASSERT_TRUE(first->SendRaw(TestClient::SampleFrame("write", true)));
  EXPECT_EQ(first->ReadU32(), std::optional<uint32_t>(0));
  EXPECT_TRUE(ReadBack(*second, "f") == "first write");
}

// The command line: put appends a file under a lock of its own and unlocks, put --replace
// writes it anew, sparse punches a hole.
TEST(CreateFileTest, TheCommandLinePutsReplacesAndPunches) {
  FileServerProcess server(Options());
  ASSERT_TRUE(StartWithMds(server));
  ScratchDir inputs;
  const std::string first = RandomBytes(10000, 10);
  const std::string second = RandomBytes(5000, 11);
  std::ofstream(inputs.PathOf("first"), std::ios::binary) << first;
  std::ofstream(inputs.PathOf("second"), std::ios::binary) << second;
  const auto run = [&server](std::vector<std::string> words) {
    std::vector<std::string> arguments = {
        "--tls",         "1.3",
        "--certificate", FileServerProcess::PkiPath("client_owner2.crt"),
        "--key",         FileServerProcess::PkiPath("client_owner2.key"),
        words[0]};
    std::size_t next = 1;
    if (words.size() > 1 && words[1] == "--replace") {
      arguments.push_back(words[next++]);
    }
    arguments.push_back("127.0.0.1:" + std::to_string(server.Port()));
    arguments.insert(arguments.end(), words.begin() + static_cast<std::ptrdiff_t>(next),
                     words.end());
    Testing::SpawnedProgram cli(Testing::BinaryDirectory() + "/test_client_cli", arguments);
    const int status = cli.Wait();
    return std::to_string(status) + " " + cli.Output();
  };
  const std::string quota = " quota_left=" + std::to_string(kOwnerQuota) + "\n";
  EXPECT_EQ(run({"put", "d/f", inputs.PathOf("first")}),
            "0 bytes=10000 samples=3 start_offset=0" + quota);
  EXPECT_EQ(run({"put", "d/f", inputs.PathOf("first")}),
            "0 bytes=10000 samples=3 start_offset=10000" + quota);
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  EXPECT_TRUE(ReadBack(*client, "d/f") == first + first);
  EXPECT_EQ(run({"put", "--replace", "d/f", inputs.PathOf("second")}),
            "0 bytes=5000 samples=2 start_offset=0" + quota);
  EXPECT_TRUE(ReadBack(*client, "d/f") == second);
  // Each put released its lock.
  EXPECT_EQ(server.MdsJournal("UnlockFile").size(), 3U);
  EXPECT_EQ(run({"sparse", "d/f", "0", "0", "4096"}), "0 done\n");
  std::string holed = second;
  holed.replace(0, 4096, std::string(4096, '\0'));
  EXPECT_TRUE(ReadBack(*client, "d/f") == holed);
  EXPECT_EQ(run({"sparse", "d/f", "0", "1", "2", "3"}), "3 code=0x988072\n");
}

}  // namespace
}  // namespace Kestrova
