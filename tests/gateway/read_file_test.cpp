// The streamed read end to end: the real front_end_server over the stand-in plug-in, driven over
// TLS by the independent test client, checked by the samples' sizes, flags and bytes against the
// file, the final codes, the plug-in's journal, the server's log lines and its statistics.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using TestClient::ReadFileAnswer;
using Testing::FileServerProcess;
using Testing::LinesWith;

// As a read size this means "to the end of the file, wherever that is": the offset and the size
// never have to add up to the file's length, and the end is found by a read that comes back short.
// As a count for `substr` it is clipped in the same way, so the expected bytes can be cut with the
// same value.
constexpr uint64_t kAll = UINT64_MAX;

// `size` bytes that differ from one offset to the next, so a sample from the wrong place shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    // The second term matters because 7 * 4096 is a multiple of 256: with `k * 7` alone, every
    // 4096-byte sample would hold the same bytes and a swapped or repeated one would pass. With
    // it, byte 0 is 0 while byte 4096 is 0 + 4096 / 251 = 16. The sequence repeats after 251 * 256
    // = 64256 bytes, which is not a multiple of any sample size used here.
    bytes[k] = static_cast<char>((k * 7 + k / 251) & 0xFF);
  }
  return bytes;
}

// The samples' sizes, the last one marked with "!" when flagged, such as "4096 4096 1808!".
std::string Shape(const ReadFileAnswer& answer) {
  std::string text;
  for (const TestClient::Sample& sample : answer.samples) {
    // The sizes are the ones announced in the samples, not payload lengths, so callers compare the
    // data separately. An answer without samples gives an empty string, which differs from "0!", a
    // single empty last sample.
    text += (text.empty() ? "" : " ") + std::to_string(sample.size) + (sample.flag ? "!" : "");
  }
  return text;
}

// `more` is appended beside the SampleSize element, so it has to be complete elements of its own.
// The K value counts units of 1024 bytes: 4 is seen by the client as a sample size of 4096.
FileServerProcess::Options WithSampleKilobytes(int kilobytes, const std::string& more = "") {
  FileServerProcess::Options options;
  options.extra_configuration =
      "<SampleSize><K>" + std::to_string(kilobytes) + "</K></SampleSize>" + more;
  return options;
}

TEST(ReadFileTest, EachRangeStreamsItsBytesInSamplesOfTheSampleSizeAndEndsWithCodeZero) {
  FileServerProcess server(WithSampleKilobytes(4));
  ASSERT_TRUE(server.Start());
  const std::string file = Pattern(10000);
  server.WriteFile("owner2/f", file);
  server.WriteFile("owner2/empty", "");

  struct Row {
    const char* name;
    const char* path;
    uint64_t offset;
    uint64_t size;
    const char* shape;
    // The plug-in's reads: "size@offset" each.
    const char* reads;
  };

  // Each read asks for the smaller of the sample size and what is left of the range, and the
  // stream ends when the range is used up or a read comes back short. For the whole file,
  // 4096@8192 yields 10000 - 8192 = 1808 bytes, so that sample is flagged. For 8192 bytes at 1000
  // the second full sample completes the range and is flagged itself, with no empty one after it.
  // A size of 0 still makes one read.
  const std::vector<Row> rows = {
      {"an empty file, size 0", "empty", 0, 0, "0!", "0@0"},
      {"size 0 inside a file", "f", 3, 0, "0!", "0@3"},
      {"offset at the end", "f", 10000, 100, "0!", "100@10000"},
      {"offset past the end", "f", 20000, 100, "0!", "100@20000"},
      {"a range past the end", "f", 9000, 8192, "1000!", "4096@9000"},
      {"an exact multiple of the sample size", "f", 1000, 8192, "4096 4096!",
       "4096@1000 4096@5096"},
      {"below the sample size: the buffer is the range", "f", 5, 100, "100!", "100@5"},
      {"the whole file", "f", 0, kAll, "4096 4096 1808!", "4096@0 4096@4096 4096@8192"},
  };
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  std::size_t reads_before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One connection for all: each final code hands it back for the next request.
    const std::optional<ReadFileAnswer> answer =
        TestClient::ReadFile(*client, row.path, "", row.offset, row.size);
    ASSERT_TRUE(answer) << client->LastError();
    EXPECT_EQ(answer->code, 0U);
    // The announced size is the configured one even when the range is smaller and the plug-in is
    // asked for only 100 bytes.
    EXPECT_EQ(answer->sample_size, 4096U);
    EXPECT_EQ(Shape(*answer), row.shape);
    ASSERT_TRUE(answer->final_code);
    EXPECT_EQ(*answer->final_code, 0U);
    // `row.path` is a `const char*`, so it is wrapped in a string to compare text and not
    // pointers. The conditional yields a temporary copy, which the const reference keeps alive to
    // the end of the iteration.
    const std::string& whole = std::string(row.path) == "empty" ? std::string() : file;
    // The offset is checked first because `substr` throws when its position is past the end, as
    // 20000 would be in a file of 10000 bytes. A count that is too large is merely clipped.
    const std::string expected =
        row.offset >= whole.size() ? "" : whole.substr(row.offset, row.size);
    EXPECT_EQ(answer->data.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure to one short message instead of a dump of both
    // binary strings.
    EXPECT_TRUE(answer->data == expected) << "the bytes differ from the file's";

    std::string reads;
    const std::vector<std::string> lines = server.JournalLines("read");
    // The journal grows over all rows, so only the lines added since the previous row belong to
    // this one.
    for (std::size_t k = reads_before; k < lines.size(); ++k) {
      const std::string& line = lines[k];
      // Takes the value between "key=" and the next space. The leading space in the search keeps a
      // key from matching the tail of a longer one, and the 2 added to the key's length skips that
      // space and the "=". The key has to be present in the line; a value at the end of the line
      // works too, since the count is then clipped.
      const auto field = [&line](const std::string& key) {
        const std::size_t at = line.find(" " + key + "=") + key.size() + 2;
        return line.substr(at, line.find(' ', at) - at);
      };
      reads += (reads.empty() ? "" : " ") + field("size") + "@" + field("offset");
    }
    reads_before = lines.size();
    EXPECT_EQ(reads, row.reads);
  }
  // Every command is gone and has closed its handle; each open asked for reading.
  EXPECT_EQ(server.CommandsStillLive({"ReadFileCommand"}), "");
  const std::vector<std::string> opens = server.JournalLines("open");
  ASSERT_EQ(opens.size(), rows.size());
  for (const std::string& open : opens) {
    EXPECT_NE(open.find(" flags=0x101 "), std::string::npos) << open;
  }
  EXPECT_EQ(server.JournalLines("close").size(), rows.size());
  EXPECT_TRUE(server.WaitForText("Command succeeded.", rows.size()));
  // The context and the peer line of the last request.
  EXPECT_TRUE(server.WaitForText("Read file '/owner2/f'#"));
  // The long number is `kAll` in decimal. Only the last row asks for it, so this line can come
  // from no other request.
  EXPECT_TRUE(
      server.WaitForText("Email: 'owner2@example.test'. Offset: 0. Size: 18446744073709551615."));
}

TEST(ReadFileTest, AReconfiguredSampleSizeTakesEffectAtTheNextRead) {
  FileServerProcess server;  // SampleSize 2048 K
  ASSERT_TRUE(server.Start());
  const std::string file = Pattern(16 << 20);
  server.WriteFile("owner2/big", file);
  const std::unique_ptr<Client> reader = server.Connect("client_owner2");
  ASSERT_TRUE(reader);
  // The request is started by hand, not through `ReadFile`, so that the test can stop in the
  // middle of the stream. The parts must then be taken in wire order: the code, the sample size,
  // the samples up to the flagged one, the final code.
  ASSERT_TRUE(
      TestClient::StartLongRequest(*reader, TestClient::kReadFileRequestId,
                                   TestClient::ReadFileParameters("big", "", 0, file.size())));
  const std::optional<uint32_t> code = reader->ReadU32();
  const std::optional<uint32_t> sample_size = reader->ReadU32();
  ASSERT_TRUE(code && sample_size) << reader->LastError();
  EXPECT_EQ(*code, 0U);
  EXPECT_EQ(*sample_size, 2U << 20);
  // Taking a single sample leaves 14 of the 16 MiB to be received, so the configuration changes
  // while this request is unfinished.
  const std::optional<TestClient::Sample> first = reader->ReceiveSample();
  ASSERT_TRUE(first) << reader->LastError();

  server.Reconfigure("<SampleSize><K>4</K></SampleSize>");
  // A read on another connection sees the new size once the server has read the file.
  const std::unique_ptr<Client> probe = server.Connect("client_owner2");
  ASSERT_TRUE(probe);
  std::optional<ReadFileAnswer> small;
  // The moment the new configuration takes effect is not visible from here, so the probe repeats a
  // small read until the announced size is no longer 2 MiB. If that never happens, the loop runs
  // out and the check below it fails.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    small = TestClient::ReadFile(*probe, "big", "", 0, 10000);
    ASSERT_TRUE(small) << probe->LastError();
    if (small->sample_size != 2U << 20) {
      break;
    }
  }
  EXPECT_EQ(small->sample_size, 4096U);
  EXPECT_EQ(Shape(*small), "4096 4096 1808!");

  // The running read keeps the size it began with.
  std::string data = first->payload;
  std::string shape = std::to_string(first->size);
  bool last = first->flag;
  while (!last) {
    const std::optional<TestClient::Sample> sample = reader->ReceiveSample();
    ASSERT_TRUE(sample) << reader->LastError();
    data += sample->payload;
    shape += " " + std::to_string(sample->size);
    last = sample->flag;
  }
  const std::optional<uint32_t> final_code = reader->ReadU32();
  ASSERT_TRUE(final_code) << reader->LastError();
  EXPECT_EQ(*final_code, 0U);
  // Eight samples of 2097152 bytes make exactly 16 MiB, so the flag comes on a full sample. A
  // switch to 4096 in mid-stream would show up as smaller numbers here. This string is built
  // without the "!" marks, since the flag is what ends the loop above.
  EXPECT_EQ(shape, "2097152 2097152 2097152 2097152 2097152 2097152 2097152 2097152");
  EXPECT_TRUE(data == file);
}

// A request refused before streaming gets a single code, with no samples and no final code after
// it. Names with a parent component are turned down before the plug-in is called, while a missing
// file is found out by the plug-in's open.
TEST(ReadFileTest, ARefusedReadAnswersOneCodeAndKeepsTheConnection) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/a", "abc");
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  struct Row {
    const char* name;
    const char* path;
    const char* sub;
    uint32_t code;
  };

  const std::vector<Row> rows = {
      {"a missing file", "missing", "", 0x980028},
      {"a parent component in sub", "a", "..", 0x98005C},
      {"a parent component in the path", "x/../a", "", 0x98005C},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<ReadFileAnswer> answer =
        TestClient::ReadFile(*client, row.path, row.sub, 0, 100);
    ASSERT_TRUE(answer) << client->LastError();
    EXPECT_EQ(answer->code, row.code);
    EXPECT_TRUE(answer->samples.empty());
    EXPECT_FALSE(answer->final_code);
    // Nothing else came: the same connection answers a short request next.
    const std::optional<TestClient::Answer<uint64_t>> size =
        TestClient::GetFileSize(*client, "a", "");
    ASSERT_TRUE(size) << client->LastError();
    EXPECT_EQ(size->code, 0U);
    EXPECT_EQ(size->value, std::optional<uint64_t>(3));
  }
  // Only the missing file reached the plug-in.
  const std::vector<std::string> opens = server.JournalLines("open");
  ASSERT_EQ(opens.size(), 1U);
  EXPECT_NE(opens[0].find("path=/owner2/missing "), std::string::npos);
  // The one open failed and gave no handle, so there is nothing to close.
  EXPECT_EQ(server.JournalLines("close").size(), 0U);
  EXPECT_TRUE(server.WaitForText("Error while opening file: {E:980028:"));
  for (const std::string& line : LinesWith(server.Output(), "Read file '")) {
    EXPECT_NE(line.find("Read file '/owner2/missing'#"), std::string::npos)
        << "a refused name opened a context: " << line;
  }
}

TEST(ReadFileTest, AFailedReadEndsTheStreamWithAnEmptyLastSampleAndItsCode) {
  FileServerProcess::Options options = WithSampleKilobytes(4);
  // The third read and every one after it fail.
  options.plugin_params = "fail=read:0x02860005:0:2";
  FileServerProcess server(options);
  ASSERT_TRUE(server.Start());
  const std::string file = Pattern(20000);
  // 20000 bytes would take five reads of 4096, so the failure at the third falls inside the file,
  // after 8192 good bytes.
  server.WriteFile("owner2/f", file);
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const std::optional<ReadFileAnswer> answer = TestClient::ReadFile(*client, "f", "", 0, kAll);
  ASSERT_TRUE(answer) << client->LastError();
  // The initial code was sent before any read failed, so it stays 0. Only the final code can tell
  // the client that the data is incomplete.
  EXPECT_EQ(answer->code, 0U);
  EXPECT_EQ(Shape(*answer), "4096 4096 0!");
  EXPECT_TRUE(answer->data == file.substr(0, 8192));
  ASSERT_TRUE(answer->final_code);
  // The client gets the server's own code for a failed read, not the 0x02860005 that the plug-in
  // was told to return.
  EXPECT_EQ(*answer->final_code, 0x980071U);
  EXPECT_TRUE(server.WaitForText("Error while reading sample: {E:980071:"));
  EXPECT_EQ(server.CommandsStillLive({"ReadFileCommand"}), "");
  EXPECT_EQ(server.JournalLines("close").size(), 1U);
  EXPECT_TRUE(LinesWith(server.Output(), "Command succeeded.").empty());
  // The connection goes on.
  const std::optional<TestClient::Answer<uint64_t>> size =
      TestClient::GetFileSize(*client, "f", "");
  ASSERT_TRUE(size) << client->LastError();
  EXPECT_EQ(size->value, std::optional<uint64_t>(20000));
}

TEST(ReadFileTest, AClientThatGoesAwayOrStopsReadingLosesTheConnectionAndTheHandleIsClosed) {
  // Writes give up after 2 s.
  FileServerProcess server(
      WithSampleKilobytes(64, "<RequestTimeout><Seconds>2</Seconds></RequestTimeout>"));
  ASSERT_TRUE(server.Start());
  // More than the loopback connection's buffers hold.
  server.WriteFile("owner2/big", Pattern(48 << 20));

  struct Row {
    const char* name;
    bool disconnect;
  };

  const std::vector<Row> rows = {{"the client disconnects", true},
                                 {"the client stops reading", false}};
  std::size_t failures = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::unique_ptr<Client> client = server.Connect("client_owner2");
    ASSERT_TRUE(client);
    ASSERT_TRUE(TestClient::StartLongRequest(*client, TestClient::kReadFileRequestId,
                                             TestClient::ReadFileParameters("big", "", 0, kAll)));
    ASSERT_TRUE(client->ReadU32());
    ASSERT_TRUE(client->ReceiveSample()) << client->LastError();
    if (row.disconnect) {
      client->Close();
    }
    // Output and journal are kept from row to row, so the expected counts are running totals: 1
    // after the first row, 2 after the second.
    ++failures;
    // A client gone is seen either by the failed send or, first, by the connection's end.
    EXPECT_TRUE(server.WaitForOutput([&](const std::string& output) {
      return LinesWith(output, "Error while sending sample: {").size() +
                 LinesWith(output, "Read ended by the client's end.").size() >=
             failures;
    }));
    EXPECT_EQ(server.CommandsStillLive({"ReadFileCommand"}), "");
    EXPECT_EQ(server.JournalLines("close").size(), failures);
    if (!row.disconnect) {
      // No final code: the server closed the connection.
      EXPECT_TRUE(client->WaitForClose());
    }
  }
  EXPECT_TRUE(LinesWith(server.Output(), "Command succeeded.").empty());
}

TEST(ReadFileTest, AReadBehindAHeldShortRequestStartsAfterItsResponse) {
  FileServerProcess::Options options = WithSampleKilobytes(4);
  // Holding the plug-in's stat keeps the short request unanswered while the block of the read
  // arrives behind it on the same connection.
  options.plugin_params = "delay=stat:300";
  FileServerProcess server(options);
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/f", Pattern(5000));
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const std::optional<uint64_t> invoke = TestClient::SendGetFileSize(*client, "f", "");
  ASSERT_TRUE(invoke);
  ASSERT_TRUE(client->SendRaw(TestClient::LongRequestStart(
      TestClient::kReadFileRequestId, TestClient::ReadFileParameters("f", "", 0, kAll))));
  // The short response has to be the first thing received. If the read had started at once, its
  // code and samples would come first and be taken for this response.
  const std::optional<TestClient::Response> response = client->Receive();
  ASSERT_TRUE(response) << client->LastError();
  EXPECT_EQ(response->invoke_id, *invoke);
  EXPECT_EQ(TestClient::DecodeFileSizeAnswer(response->body), std::optional<uint64_t>(5000));
  const std::optional<ReadFileAnswer> answer = TestClient::ReceiveReadFile(*client);
  ASSERT_TRUE(answer) << client->LastError();
  // 5000 bytes are one full sample and 5000 - 4096 = 904 more.
  EXPECT_EQ(Shape(*answer), "4096 904!");
  EXPECT_EQ(answer->final_code, std::optional<uint32_t>(0));
}

TEST(ReadFileTest, ABlockSentInPiecesIsServedAndACutOneStartsNoCommand) {
  FileServerProcess server(WithSampleKilobytes(4));
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/f", "0123456789");
  const std::string start = TestClient::LongRequestStart(
      TestClient::kReadFileRequestId, TestClient::ReadFileParameters("f", "", 2, 5));
  {
    const std::unique_ptr<Client> client = server.Connect("client_owner2");
    ASSERT_TRUE(client);
    // The last three bytes are withheld and the connection is closed, so this block never becomes
    // complete.
    ASSERT_TRUE(client->SendRaw(start.substr(0, start.size() - 3)));
    client->Close();
  }
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  // Sending one byte at a time makes the server collect the block over many arrivals; it must
  // neither act on a partial block nor lose what came earlier.
  for (const char byte : start) {
    ASSERT_TRUE(client->SendRaw(std::string(1, byte))) << client->LastError();
  }
  const std::optional<ReadFileAnswer> answer = TestClient::ReceiveReadFile(*client);
  ASSERT_TRUE(answer) << client->LastError();
  // Offset 2 and size 5 select "23456" from the ten digits, which also shows that the parameters
  // survived being sent in pieces.
  EXPECT_EQ(answer->data, "23456");
  EXPECT_EQ(answer->final_code, std::optional<uint32_t>(0));
  EXPECT_EQ(server.CommandsStillLive({"ReadFileCommand"}), "");
  // One command only: the cut block made none.
  EXPECT_TRUE(server.WaitForText("Destroying."));
  // The "Peer: " lines stand for commands and the journal's opens for files, so a command started
  // by the cut block would raise the count to 2.
  EXPECT_EQ(LinesWith(server.Output(), "Peer: ").size(), 1U);
  EXPECT_EQ(server.JournalLines("open").size(), 1U);
}

}  // namespace
}  // namespace Kestrova
