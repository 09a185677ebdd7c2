// The append stream: its answer chain in process over a scripted stream, and the whole command
// end to end (the real front_end_server over the stand-in plug-in, driven over TLS by the
// independent test client), checked by the answers, the file's bytes and the plug-in's journal.
#include "gateway/append_file.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using FesRequests::AppendFileCommand;
using TestClient::AppendAnswer;
using TestClient::AppendStart;
using TestClient::AppendStream;
using TestClient::Client;
using Testing::FakeStream;
using Testing::FileServerProcess;
using Testing::Hex;

// ---------------------------------------------------------------------------------------------
// The answer chain in process.
// ---------------------------------------------------------------------------------------------

// A scripted stream that tells when it was written to or shut down.
class ObservedStream : public FakeStream {
 public:
  void Write(const std::shared_ptr<Network::Buffers>& buffers,
             std::function<void(const Error&)>&& callback,
             const Clock::time_point& deadline) override {
    FakeStream::Write(buffers, std::move(callback), deadline);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
    changed_.notify_all();
  }

  void Shutdown(const Error& reason) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      shutdowns_.push_back(reason.GetCode());
      changed_.notify_all();
    }
    FakeStream::Shutdown(reason);
  }

  bool WaitForWrites(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Testing::kEventTimeout, [&] { return writes_ >= count; });
  }

  bool WaitForShutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Testing::kEventTimeout, [&] { return !shutdowns_.empty(); });
  }

  std::vector<uint32_t> Shutdowns() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return shutdowns_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t writes_ = 0;
  std::vector<uint32_t> shutdowns_;
};

struct Chain {
  std::shared_ptr<ObservedStream> stream = std::make_shared<ObservedStream>();
  std::shared_ptr<LongRequestHandler> handler;
  std::shared_ptr<AppendFileCommand> command;
  // The completion of the write that opens the chain (the initial answer), held by the test.
  std::function<void(const Error&)> opened;

  Chain() {
    handler = std::make_shared<LongRequestHandler>([] {});
    handler->Start(
        stream, [] {}, nullptr);
    handler->ResetPendingCallback();
    command = std::make_shared<AppendFileCommand>(handler,
                                                  FesRequests::AppendFileParams{"", "f", 0, false});
    opened = command->BeginAnswers();
  }

  // Lets the chain go: the stream is shut down once its last owner is gone.
  void Release() {
    opened = nullptr;
    command.reset();
  }
};

std::string ValueAnswer(uint64_t value) {
  return TestClient::Writer().U8(1).U32(8).U64(value).Bytes();
}

std::string ErrorAnswer(uint32_t code) {
  return TestClient::Writer().U8(0).U32(4).U32(code).Bytes();
}

Error Failure(uint32_t code) {
  return KESTROVA_ERROR(code, "failed");
}

TEST(AppendAnswerChainTest, ValuesThatComeWhileAnAnswerIsWrittenMergeIntoOneWithTheNewest) {
  const Testing::StartedThreadPool pool(4);
  Chain chain;
  chain.command->SetResponseValue(5);
  chain.command->SetResponseValue(6);
  chain.opened(Error());
  ASSERT_TRUE(chain.stream->WaitForWrites(1));
  EXPECT_EQ(chain.stream->Writes(), std::vector<std::string>{ValueAnswer(6)});
  // The chain is armed again: the next value is written at once, in its own answer.
  chain.command->SetResponseValue(7);
  ASSERT_TRUE(chain.stream->WaitForWrites(2));
  EXPECT_EQ(chain.stream->Writes(), (std::vector<std::string>{ValueAnswer(6), ValueAnswer(7)}));
  EXPECT_TRUE(chain.stream->Shutdowns().empty());
  chain.Release();
  ASSERT_TRUE(chain.stream->WaitForShutdown());
  EXPECT_EQ(chain.stream->Shutdowns(), std::vector<uint32_t>{0x980000});
}

TEST(AppendAnswerChainTest, AnErrorWhileAValueIsPendingIsAnsweredAfterItAndTheStreamCloses) {
  const Testing::StartedThreadPool pool(4);
  Chain chain;
  chain.command->SetResponseValue(5);
  chain.command->SetResponseError(Failure(0x980071));
  // A second error is not answered: the first one ends the stream.
  chain.command->SetResponseError(Failure(0x980072));
  chain.opened(Error());
  chain.opened = nullptr;
  ASSERT_TRUE(chain.stream->WaitForShutdown());
  EXPECT_EQ(chain.stream->Writes(),
            (std::vector<std::string>{ValueAnswer(5), ErrorAnswer(0x980071)}));
  EXPECT_EQ(chain.stream->Shutdowns(), std::vector<uint32_t>{0x980000});
}

TEST(AppendAnswerChainTest, AnErrorWithNoValuePendingIsTheOnlyAnswer) {
  const Testing::StartedThreadPool pool(4);
  Chain chain;
  chain.opened(Error());
  chain.opened = nullptr;
  chain.command->SetResponseError(Failure(0x98806E));
  ASSERT_TRUE(chain.stream->WaitForShutdown());
  EXPECT_EQ(chain.stream->Written(), Hex("00 0400 0000 6e80 9800"));
}

TEST(AppendAnswerChainTest, ResultsAfterTheConnectionFailedAreDropped) {
  const Testing::StartedThreadPool pool(4);
  Chain chain;
  chain.opened(Error());
  chain.opened = nullptr;
  // Reading failed for good (not a time-out): the stream is shut with that error.
  chain.command->MessageReceived(Failure(0x980190), SerializationStatus::NeedMore);
  chain.command->SetResponseValue(5);
  chain.command->SetResponseError(Failure(0x980071));
  chain.command.reset();
  ASSERT_TRUE(chain.stream->WaitForShutdown());
  EXPECT_EQ(chain.stream->Writes().size(), 0U);
  EXPECT_EQ(chain.stream->Shutdowns().front(), 0x980190U);
}

TEST(AppendAnswerChainTest, AFailedAnswerWriteEndsTheChain) {
  const Testing::StartedThreadPool pool(4);
  Chain chain;
  chain.stream->FailWrites(Failure(0x980190));
  chain.command->SetResponseValue(5);
  chain.opened(Error());
  chain.opened = nullptr;
  ASSERT_TRUE(chain.stream->WaitForShutdown());
  EXPECT_EQ(chain.stream->Shutdowns(), std::vector<uint32_t>{0x980000});
  // Later values find no armed chain: nothing more is tried.
  chain.command->SetResponseValue(6);
  chain.command.reset();
  EXPECT_EQ(chain.stream->Writes().size(), 0U);
}

// ---------------------------------------------------------------------------------------------
// End to end.
// ---------------------------------------------------------------------------------------------

std::string Pattern(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    bytes[k] = static_cast<char>((k * 13 + seed * 71 + k / 253) & 0xFF);
  }
  return bytes;
}

std::string ReadDisk(const FileServerProcess& server, const std::string& path) {
  std::ifstream in(server.Root() / path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// The appends of the journal as "size" or "size!" (fast flag), space-separated.
std::string Appends(const FileServerProcess& server) {
  std::string text;
  for (const std::string& line : server.JournalLines("append")) {
    text +=
        (text.empty() ? "" : " ") + Field(line, "size") + (Field(line, "fast") == "1" ? "!" : "");
  }
  return text;
}

FileServerProcess::Options Configured(const std::string& more, const std::string& plugin = "") {
  FileServerProcess::Options options;
  options.extra_configuration = more;
  options.plugin_params = plugin;
  return options;
}

const char* const kNoTimeout = "<FlushTimeout><Seconds>0</Seconds></FlushTimeout>";
const char* const kLongTimeout = "<FlushTimeout><Seconds>30</Seconds></FlushTimeout>";

// A connected client whose append has been answered with code 0.
struct Appender {
  std::unique_ptr<Client> client;
  AppendStart start;
  std::unique_ptr<AppendStream> stream;

  Appender(const FileServerProcess& server, const std::string& path, uint8_t pad = 0,
           const std::string& certificate = "client_owner2") {
    client = server.Connect(certificate);
    if (!client) {
      ADD_FAILURE() << "no connection";
      return;
    }
    const std::optional<AppendStart> begun = TestClient::BeginAppendFile(*client, "", path, 0, pad);
    if (!begun) {
      ADD_FAILURE() << client->LastError();
      return;
    }
    start = *begun;
    if (start.code == 0) {
      stream = std::make_unique<AppendStream>(*client);
    }
  }
};

std::vector<uint64_t> Values(const std::vector<AppendAnswer>& answers) {
  std::vector<uint64_t> values;
  for (const AppendAnswer& answer : answers) {
    if (answer.type == 1) {
      values.push_back(answer.value);
    }
  }
  return values;
}

TEST(AppendFileTest, DataFlushesAndFastFlushesAreAppendedAndAnsweredWithTrueOffsets) {
  FileServerProcess server(Configured(kNoTimeout));
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/log", "0123456789");
  Appender appender(server, "log");
  ASSERT_TRUE(appender.stream);
  EXPECT_EQ(appender.start.pad_value, 0U);
  EXPECT_EQ(appender.start.start_offset, 10U);
  AppendStream& stream = *appender.stream;
  // A flush right after the initial answer: a 0-byte append, an fsync, the start offset.
  ASSERT_TRUE(stream.Flush());
  ASSERT_TRUE(stream.WaitUntil([](const auto& answers, bool) { return answers.size() >= 2; }));
  EXPECT_EQ(Values(stream.Answers()), (std::vector<uint64_t>{10, 10}));
  ASSERT_TRUE(stream.Data("abc"));
  ASSERT_TRUE(stream.Data(""));  // accepted: an empty append
  ASSERT_TRUE(stream.Data("defg"));
  ASSERT_TRUE(stream.FastFlush());
  ASSERT_TRUE(stream.Flush());
  // The last flush's fsync is in the journal before its offset is answered.
  ASSERT_TRUE(server.WaitForJournal("fsync", [](const auto& lines) { return lines.size() == 2; }));
  ASSERT_TRUE(stream.WaitUntil([](const auto& answers, bool) {
    return !answers.empty() && answers.back().value == 17 && answers.size() >= 4;
  }));
  EXPECT_EQ(ReadDisk(server, "owner2/log"), "0123456789abcdefg");
  // Each append with FlushTimeout 0: one per data message, the fast flush's flagged.
  EXPECT_EQ(Appends(server), "0 3 0 4 0! 0");
  EXPECT_EQ(server.JournalLines("fsync").size(), 2U);
  // Every value is the file's end after its append: they never go down.
  const std::vector<uint64_t> values = Values(stream.Answers());
  for (std::size_t k = 1; k < values.size(); ++k) {
    EXPECT_LE(values[k - 1], values[k]);
  }
  const std::vector<std::string> opens = server.JournalLines("open");
  ASSERT_EQ(opens.size(), 1U);
  EXPECT_EQ(Field(opens[0], "flags"), "0x193");
  EXPECT_TRUE(server.WaitForText("Append file '/owner2/log'#"));
  EXPECT_TRUE(server.WaitForText("Email: 'owner2@example.test'. Lock: 0x0."));
  EXPECT_TRUE(server.WaitForText("Received fast flush."));
  // The client goes: the command closes its handle and is gone.
  appender.stream.reset();
  appender.client.reset();
  EXPECT_EQ(server.CommandsStillLive({"AppendFileCommand"}), "");
  EXPECT_TRUE(server.WaitForJournal("close", [](const auto& lines) { return lines.size() == 1; }));
}

TEST(AppendFileTest, RefusedMessagesAreAnsweredWithTheirCodeAndCloseTheConnection) {
  FileServerProcess server(Configured(kNoTimeout));
  ASSERT_TRUE(server.Start());

  struct Row {
    const char* name;
    std::string bytes;
    uint32_t code;
  };

  const std::vector<Row> rows = {
      {"type 7", TestClient::AppendMessage(7, ""), 0x98806E},
      {"a flush of size 3", TestClient::AppendMessage(1, "xyz"), 0x9880B0},
      {"a fast flush of size 1", TestClient::AppendMessage(2, "x"), 0x9880B0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Appender appender(server, "refused");
    ASSERT_TRUE(appender.stream);
    ASSERT_TRUE(appender.stream->Send(row.bytes));
    ASSERT_TRUE(appender.stream->WaitForEnd());
    const std::vector<AppendAnswer> answers = appender.stream->Answers();
    ASSERT_EQ(answers.size(), 1U) << appender.stream->EndReason();
    EXPECT_EQ(answers[0].type, 0U);
    EXPECT_EQ(answers[0].value, row.code);
  }
  EXPECT_TRUE(server.WaitForText("Message deserialization error: {E:98806E:", 1));
  EXPECT_EQ(server.JournalLines("append").size(), 0U);
}

TEST(AppendFileTest, ADataMessageLargerThanTheBufferIsReadInPartsStraightIntoIt) {
  FileServerProcess server(Configured(kLongTimeout));  // SampleSize 2 MiB
  ASSERT_TRUE(server.Start());
  Appender appender(server, "big");
  ASSERT_TRUE(appender.stream);
  const std::string data = Pattern(3 << 20);
  ASSERT_TRUE(appender.stream->Data(data));
  ASSERT_TRUE(appender.stream->Flush());
  ASSERT_TRUE(appender.stream->WaitForOffset(data.size()))
      << Appends(server) << "\n"
      << appender.stream->EndReason() << server.Output();
  // The buffer's 2 MiB at once, the rest with the flush.
  EXPECT_EQ(Appends(server), "2097152 1048576");
  EXPECT_TRUE(ReadDisk(server, "owner2/big") == data) << "the file differs from the data sent";
}

TEST(AppendFileTest, WithoutTimeoutAClientThatDoesNotReadGetsMergedAnswersTheNewestLast) {
  FileServerProcess server(Configured(kNoTimeout, "delay=append:20"));
  ASSERT_TRUE(server.Start());
  Appender appender(server, "merged");
  ASSERT_TRUE(appender.stream);
  std::string all;
  for (int k = 0; k < 30; ++k) {
    const std::string piece = Pattern(100 + k, k);
    all += piece;
    ASSERT_TRUE(appender.stream->Data(piece));
  }
  ASSERT_TRUE(appender.stream->WaitForOffset(all.size()));
  EXPECT_EQ(Appends(server).size() > 0, true);
  EXPECT_EQ(server.JournalLines("append").size(), 30U);
  const std::vector<uint64_t> values = Values(appender.stream->Answers());
  // Each value is the end of the file after some append; they only grow; the last is the end.
  ASSERT_FALSE(values.empty());
  for (std::size_t k = 1; k < values.size(); ++k) {
    EXPECT_LT(values[k - 1], values[k]);
  }
  EXPECT_EQ(values.back(), all.size());
  EXPECT_TRUE(ReadDisk(server, "owner2/merged") == all);
}

FileServerProcess::Options ShortTimeout() {
  return Configured("<FlushTimeout><Milliseconds>200</Milliseconds></FlushTimeout>");
}

TEST(AppendFileTest, AnIdleClientGetsAnAnswerEveryPeriodAndStaysConnected) {
  FileServerProcess server(ShortTimeout());
  ASSERT_TRUE(server.Start());
  Appender appender(server, "idle");
  ASSERT_TRUE(appender.stream);
  ASSERT_TRUE(appender.stream->WaitUntil(
      [](const auto& answers, bool ended) { return answers.size() >= 4 || ended; }));
  ASSERT_TRUE(appender.stream->Data("still here"));
  ASSERT_TRUE(appender.stream->Flush());
  ASSERT_TRUE(appender.stream->WaitForOffset(10));
  EXPECT_EQ(ReadDisk(server, "owner2/idle"), "still here");
  // Each period appended nothing, with the fast flag.
  EXPECT_NE(Appends(server).find("0! 0! 0!"), std::string::npos) << Appends(server);
}

TEST(AppendFileTest, AStallInsideAMessageKeepsWhatArrivedAndTheRestFollowsInOrder) {
  FileServerProcess server(ShortTimeout());
  ASSERT_TRUE(server.Start());
  const std::string message = TestClient::AppendDataMessage("0123456789abcdefghij");

  struct Row {
    const char* name;
    std::size_t first;
  };

  // After 3 of the header's 5 bytes; inside the payload.
  const std::vector<Row> rows = {{"header", 3}, {"payload", 12}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = std::string("stall_") + row.name;
    Appender appender(server, path);
    ASSERT_TRUE(appender.stream);
    const std::size_t appends = server.JournalLines("append").size();
    ASSERT_TRUE(appender.stream->Send(message.substr(0, row.first)));
    // One time-out: what arrived is appended (fast) and answered.
    ASSERT_TRUE(
        server.WaitForJournal("append", [&](const auto& lines) { return lines.size() > appends; }));
    ASSERT_TRUE(appender.stream->Send(message.substr(row.first)));
    // The flush is read as a message of its own: the reader went on at the right boundary.
    ASSERT_TRUE(appender.stream->Flush());
    ASSERT_TRUE(appender.stream->WaitForOffset(20));
    EXPECT_EQ(ReadDisk(server, "owner2/" + path), "0123456789abcdefghij");
    const std::vector<AppendAnswer> answers = appender.stream->Answers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().type, 1U);
    EXPECT_EQ(answers.back().value, 20U);
  }
}

TEST(AppendFileTest, TwoTimeoutsInARowInsideAMessageCloseWithOnlyTheSentBytesInTheFile) {
  FileServerProcess server(ShortTimeout());
  ASSERT_TRUE(server.Start());
  Appender appender(server, "twice");
  ASSERT_TRUE(appender.stream);
  // Time-outs separated by completed reads never close: a whole message between stalls.
  for (int k = 0; k < 3; ++k) {
    const std::size_t appends = server.JournalLines("append").size();
    ASSERT_TRUE(appender.stream->Send(TestClient::AppendDataMessage("ab").substr(0, 6)));
    ASSERT_TRUE(
        server.WaitForJournal("append", [&](const auto& lines) { return lines.size() > appends; }));
    ASSERT_TRUE(appender.stream->Send("b"));
  }
  // Now a stall inside a payload that lasts two periods.
  ASSERT_TRUE(appender.stream->Send(TestClient::AppendDataMessage("0123456789").substr(0, 9)));
  ASSERT_TRUE(appender.stream->WaitForEnd());
  EXPECT_EQ(ReadDisk(server, "owner2/twice"), "ababab0123");
  EXPECT_TRUE(server.WaitForText("Shutting down connection."));
}

TEST(AppendFileTest, OpeningPaddingAndRefusals) {
  FileServerProcess server(Configured(kNoTimeout));
  ASSERT_TRUE(server.Start());
  {
    SCOPED_TRACE("lock 0 with the parent missing: open, mkdir, open again");
    Appender appender(server, "new/dir/f");
    ASSERT_TRUE(appender.stream);
    EXPECT_EQ(appender.start.start_offset, 0U);
    const std::vector<std::string> opens = server.JournalLines("open");
    ASSERT_EQ(opens.size(), 2U);
    EXPECT_NE(Field(opens[0], "status"), "0x00000000");
    EXPECT_EQ(Field(opens[1], "status"), "0x00000000");
    EXPECT_FALSE(server.JournalLines("mkdir").empty());
    ASSERT_TRUE(appender.stream->Data("x"));
    ASSERT_TRUE(appender.stream->WaitForOffset(1));
    EXPECT_EQ(ReadDisk(server, "owner2/new/dir/f"), "x");
  }
  {
    SCOPED_TRACE("any pad byte but 0 pads and answers the plug-in's value");
    server.WriteFile("owner2/padded", "12345");
    Appender appender(server, "padded", 2);
    ASSERT_TRUE(appender.stream);
    const std::vector<std::string> pads = server.JournalLines("pad");
    ASSERT_EQ(pads.size(), 1U);
    EXPECT_EQ(std::to_string(appender.start.pad_value), Field(pads[0], "out"));
    EXPECT_EQ(appender.start.start_offset,
              std::filesystem::file_size(server.Root() / "owner2/padded"));
  }
  {
    SCOPED_TRACE("a read-only certificate: refused before anything is opened");
    const std::size_t opens = server.JournalLines("open").size();
    Appender appender(server, "never", 0, "client_reader");
    EXPECT_EQ(appender.start.code, 0x98006AU);
    EXPECT_EQ(server.JournalLines("open").size(), opens);
    EXPECT_TRUE(server.WaitForText("Certificate for read only."));
    // The connection is kept for the next request.
    ASSERT_TRUE(appender.client);
    const std::optional<AppendStart> again =
        TestClient::BeginAppendFile(*appender.client, "", "never", 0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 0x98006AU);
  }
}

TEST(AppendFileTest, AnFsyncFailureIsAnsweredAfterTheAppendsValueAndCloses) {
  FileServerProcess server(Configured(kNoTimeout, "fail=fsync:0x02860005"));
  ASSERT_TRUE(server.Start());
  Appender appender(server, "sync");
  ASSERT_TRUE(appender.stream);
  ASSERT_TRUE(appender.stream->Data("abc"));
  ASSERT_TRUE(appender.stream->Flush());
  ASSERT_TRUE(appender.stream->WaitForEnd());
  const std::vector<AppendAnswer> answers = appender.stream->Answers();
  ASSERT_GE(answers.size(), 2U);
  EXPECT_EQ(answers.back().type, 0U);
  EXPECT_EQ(answers.back().value, 0x980071U);
  EXPECT_EQ(answers[answers.size() - 2].type, 1U);
  EXPECT_EQ(answers[answers.size() - 2].value, 3U);
  EXPECT_TRUE(server.WaitForText("fsync error: {E:980071:"));
}

// Under a client's lock the append runs on the lock's handle: the command appends through it
// and never closes it, not even when its connection ends; a later append under the same lock
// finds it cached, and the lock's release closes it.
TEST(AppendFileTest, UnderAClientLockTheLocksHandleIsUsedAndLeftToTheLock) {
  FileServerProcess server(Configured(kNoTimeout));
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/log", "base");
  std::unique_ptr<Client> locker = server.Connect("client_owner2");
  ASSERT_TRUE(locker);
  const auto granted = TestClient::LockFile(*locker, "log", "", 0, 2);
  ASSERT_TRUE(granted) << locker->LastError();
  ASSERT_EQ(granted->code, 0U);
  const uint64_t lock = *granted->value;
  ASSERT_NE(lock, 0U);
  const std::size_t opens_before = server.JournalLines("open").size();
  ASSERT_TRUE(server.JournalLines("close").empty());

  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const std::optional<AppendStart> begun = TestClient::BeginAppendFile(*client, "", "log", lock, 0);
  ASSERT_TRUE(begun) << client->LastError();
  ASSERT_EQ(begun->code, 0U);
  EXPECT_EQ(begun->start_offset, 4U);
  auto stream = std::make_unique<AppendStream>(*client);
  ASSERT_TRUE(stream->Data("xyz"));
  ASSERT_TRUE(stream->Flush());
  ASSERT_TRUE(stream->WaitUntil(
      [](const auto& answers, bool) { return !answers.empty() && answers.back().value == 7; }));
  EXPECT_EQ(ReadDisk(server, "owner2/log"), "basexyz");
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), 1U);
  // The first locked i/o opens the lock's handle, which the lock table keeps.
  EXPECT_EQ(server.JournalLines("open").size(), opens_before + 1);

  // The append's connection ends: the command goes, the lock's handle stays open.
  stream.reset();
  client.reset();
  EXPECT_EQ(server.CommandsStillLive({"AppendFileCommand"}), "");
  EXPECT_TRUE(server.JournalLines("close").empty());

  // The handle is still the lock's: a second append under it continues at the file's end.
  client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const std::optional<AppendStart> again = TestClient::BeginAppendFile(*client, "", "log", lock, 0);
  ASSERT_TRUE(again) << client->LastError();
  ASSERT_EQ(again->code, 0U);
  EXPECT_EQ(again->start_offset, 7U);
  EXPECT_EQ(server.JournalLines("open").size(), opens_before + 1);
  EXPECT_EQ(server.MdsJournal("GetLockInfo").size(), 1U);
  client.reset();
  EXPECT_EQ(server.CommandsStillLive({"AppendFileCommand"}), "");
  EXPECT_TRUE(server.JournalLines("close").empty());

  // Giving the lock back closes its handle, once.
  const std::optional<uint32_t> unlocked = TestClient::UnlockFile(*locker, "log", "", lock);
  ASSERT_TRUE(unlocked) << locker->LastError();
  EXPECT_EQ(*unlocked, 0U);
  EXPECT_TRUE(server.WaitForJournal("close", [](const auto& lines) { return lines.size() == 1; }));
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  EXPECT_EQ(server.JournalLines("close").size(), 1U);
}

TEST(AppendFileTest, ParallelAppendersEachGetExactlyTheirBytes) {
  FileServerProcess server(
      Configured("<FlushTimeout><Milliseconds>100</Milliseconds></FlushTimeout>"
                 "<SampleSize><K>16</K></SampleSize>"));
  ASSERT_TRUE(server.Start());
  // The user's directory exists: concurrent first creators racing to make it is another matter.
  server.WriteFile("owner2/.keep", "");
  constexpr int kAppenders = 4;
  std::vector<std::string> sent(kAppenders);
  std::vector<std::string> failures(kAppenders);
  std::vector<std::thread> threads;
  for (int a = 0; a < kAppenders; ++a) {
    threads.emplace_back([&, a] {
      Appender appender(server, "stress" + std::to_string(a));
      if (!appender.stream) {
        failures[a] = "refused: " + std::to_string(appender.start.code);
        return;
      }
      std::mt19937 random(static_cast<unsigned>(a + 1));
      for (int k = 0; k < 40; ++k) {
        const std::string piece = Pattern(random() % 40000, static_cast<unsigned>(k + a));
        sent[a] += piece;
        appender.stream->Data(piece);
        if (random() % 5 == 0) {
          appender.stream->Flush();
        }
      }
      appender.stream->Flush();
      if (!appender.stream->WaitForOffset(sent[a].size())) {
        failures[a] = "no final offset";
      }
      const std::vector<uint64_t> values = Values(appender.stream->Answers());
      for (std::size_t k = 1; k < values.size(); ++k) {
        if (values[k - 1] > values[k]) {
          failures[a] = "an offset went down";
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int a = 0; a < kAppenders; ++a) {
    SCOPED_TRACE(a);
    EXPECT_EQ(failures[a], "");
    EXPECT_TRUE(ReadDisk(server, "owner2/stress" + std::to_string(a)) == sent[a]);
  }
}

}  // namespace
}  // namespace Kestrova
