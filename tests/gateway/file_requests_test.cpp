// The first requests end to end: the real front_end_server over the stand-in plug-in, driven over
// TLS by the independent test client, checked by the answers' bytes, the plug-in's journal, the
// server's log lines and its statistics.
#include <signal.h>

#include <cstdint>
#include <map>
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
using TestClient::Response;
using TestClient::Writer;
using Testing::FileServerProcess;
using Testing::LinesWith;

// Writes two lowercase digits per byte, high half first, so the byte 0x1c becomes "1c". The cast
// to unsigned char matters where char is signed: a byte from 0x80 up would otherwise give a
// negative index into kDigits.
std::string Hex(const std::string& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string hex;
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    hex += kDigits[value >> 4];
    hex += kDigits[value & 15];
  }
  return hex;
}

// The answer to one request sent alone on `client`.
std::optional<Response> Call(Client& client, uint64_t id, const std::string& body,
                             const TestClient::Shape& shape) {
  // A failed send returns an empty result without waiting for an answer. Callers print the
  // client's LastError() when the result is empty, so one check covers a failed send and a failed
  // receive.
  if (!client.Send(id, body, shape)) {
    return std::nullopt;
  }
  return client.Receive();
}

// Clients with different certificates and different request contents must get the identical
// answer, so nothing of the request may show in it. What the server read from the request is
// checked through its log line instead.
TEST(FileRequestsTest, TheHandshakeAnswersTheSameFortyThreeBytesToEveryCertificate) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());

  // "Front end server", 1.7 build 23, features 2, 3 and 4 in one byte, format 0, no redirect.
  const std::string golden = "10000000" + Hex("Front end server") +
                             "01000000"
                             "07000000"
                             "17000000"
                             "010000001c"
                             "0000"
                             "00000000";

  struct Row {
    const char* name;
    const char* client;
    TestClient::HandshakeRequest request;
    // What the peer line ends with.
    const char* logged;
  };

  // The rows stretch the variable parts of the request: the largest 32-bit numbers, which would be
  // logged as -1 if they were treated as signed, empty texts, and a vector of 1000 bytes.
  const Row rows[] = {
      {"a user with a quota",
       "client_owner2",
       {"token-1", "client 3.2", 3, 2, 1, {1, 2, 3}},
       "Email: 'owner2@example.test'. Client version: client 3.2, ver 3.2.1. Token: 'token-1'"},
      {"a read-only certificate, the largest versions",
       "client_reader",
       {"t", "max", 4294967295U, 4294967295U, 4294967295U, {}},
       "Client version: max, ver 4294967295.4294967295.4294967295. Token: 't'"},
      {"empty token and version text",
       "client_front_end_server",
       {"", "", 0, 0, 0, std::vector<uint8_t>(1000, 7)},
       "Client version: , ver 0.0.0. Token: ''"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own connection, because the certificate is presented while TLS is being
    // set up and stays the same for the life of the connection.
    std::unique_ptr<Client> client = server.Connect(row.client);
    ASSERT_TRUE(client);
    const std::optional<Response> answer =
        Call(*client, TestClient::kHandshakeRequestId, TestClient::HandshakeBody(row.request),
             TestClient::HandshakeAnswerShape());
    ASSERT_TRUE(answer) << client->LastError();
    EXPECT_EQ(answer->code, 0U);
    EXPECT_EQ(answer->body.size(), 43U);
    EXPECT_EQ(Hex(answer->body), golden);
    // The answer can reach the client before the log line has been read from the server, so the
    // text is awaited instead of being searched for once.
    EXPECT_TRUE(server.WaitForText(row.logged)) << server.Output();
  }
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

// Each row asks for the size and then for the information of the same name; both must agree on the
// code and the size. The journal tells how many stats the two requests caused and for which path.
TEST(FileRequestsTest, SizeAndInfoAnswerFromOneStatByNameAndRefuseParentComponents) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/empty", "");
  server.WriteFile("owner2/thousand", std::string(1000, 'x'));
  server.WriteFile("owner2/old", "abc");
  // The time is set after the contents are written, since writing the file would move its
  // modification time to the present.
  server.SetModificationTime("owner2/old", 1'700'000'000);
  server.WriteFile("owner2/a/s", "12345");
  // The name "a" exists twice: a file of 3 bytes at the top and a directory below owner2. The last
  // row that succeeds can read 3 bytes only if no owner folder is put in front of the name.
  server.WriteFile("a", "top");

  struct Row {
    const char* name;
    const char* client;
    std::string path;
    std::string sub;
    // The plug-in path stat is asked for; "" when the name is refused first.
    const char* stat_path;
    uint32_t code;
    uint64_t size;
    // The first value of the information; 0 to skip the check.
    uint64_t time_ms;
  };

  // For client_owner2 the plug-in path starts with the owner's folder, so "a" and "s" become
  // /owner2/a/s. For client_front_end_server the owner is written into the name,
  // "owner2::thousand", or left out to stay at the top.
  const Row rows[] = {
      {"an empty file", "client_owner2", "empty", "", "/owner2/empty", 0, 0, 0},
      {"1000 bytes", "client_owner2", "thousand", "", "/owner2/thousand", 0, 1000, 0},
      {"a missing file", "client_owner2", "missing", "", "/owner2/missing", 0x980028, 0, 0},
      {"a time of 1,700,000,000 s", "client_owner2", "old", "", "/owner2/old", 0, 3,
       1'700'000'000'000},
      {"path and sub", "client_owner2", "a", "s", "/owner2/a/s", 0, 5, 0},
      {"the server's name reaches the whole tree", "client_front_end_server", "owner2::thousand",
       "", "/owner2/thousand", 0, 1000, 0},
      {"the server's name at the top", "client_front_end_server", "a", "", "/a", 0, 3, 0},
      {"'..' in the path", "client_owner2", "x/../empty", "", "", 0x98005C, 0, 0},
      {"'..' in the sub", "client_owner2", "a", "..", "", 0x98005C, 0, 0},
  };
  // Running totals of expected log lines. WaitForText counts over the whole output, so each
  // failing row adds its two requests: the missing file brings majors to 2, and the two '..' rows
  // bring minors to 2 and then 4.
  std::size_t majors = 0;
  std::size_t minors = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Client> client = server.Connect(row.client);
    ASSERT_TRUE(client);
    // The journal keeps growing over the rows, so each row is measured against the count taken at
    // its start.
    const std::size_t stats_before = server.JournalLines("stat").size();

    const std::optional<Response> size =
        Call(*client, TestClient::kGetFileSizeRequestId,
             TestClient::FileNameBody(row.path, row.sub), TestClient::FileSizeAnswerShape());
    ASSERT_TRUE(size) << client->LastError();
    EXPECT_EQ(size->code, row.code);
    const std::optional<Response> info =
        Call(*client, TestClient::kGetFileInfoRequestId,
             TestClient::FileNameBody(row.path, row.sub), TestClient::FileInfoAnswerShape());
    ASSERT_TRUE(info) << client->LastError();
    EXPECT_EQ(info->code, row.code);

    if (row.code == 0) {
      EXPECT_EQ(TestClient::DecodeFileSizeAnswer(size->body), std::optional<uint64_t>(row.size));
      const std::optional<TestClient::FileInfoAnswer> decoded =
          TestClient::DecodeFileInfoAnswer(info->body);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->size, row.size);
      if (row.time_ms != 0) {
        EXPECT_EQ(decoded->time_ms, row.time_ms);
      }
    } else {
      // A failure is the 12-byte header alone.
      EXPECT_EQ(size->body, "");
      EXPECT_EQ(info->body, "");
    }

    // One stat by name per request, or none for a refused name.
    const std::vector<std::string> stats = server.JournalLines("stat");
    if (*row.stat_path != '\0') {
      ASSERT_EQ(stats.size(), stats_before + 2);
      for (std::size_t k = stats_before; k < stats.size(); ++k) {
        // The space after the path makes the match exact: without it, /owner2/a would also match
        // /owner2/a/s.
        EXPECT_NE(stats[k].find(std::string(" path=") + row.stat_path + " "), std::string::npos)
            << stats[k];
      }
    } else {
      EXPECT_EQ(stats.size(), stats_before);
    }
    if (row.code == 0x980028) {
      majors += 2;
      EXPECT_TRUE(server.WaitForText("stat error: {E:980028", majors)) << server.Output();
    }
    if (row.code == 0x98005C) {
      minors += 2;
      EXPECT_TRUE(server.WaitForText("contains parent directory symbol", minors))
          << server.Output();
    }
  }
  // A refused name writes no line of the command: no context names it.
  EXPECT_TRUE(LinesWith(server.Output(), "Get file '/owner2/x").empty()) << server.Output();
  // Every response was written, failed answers included: the acceptors' completion saw success.
  EXPECT_TRUE(server.WaitForText("Client request finished successfully.", 2 * std::size(rows)));
  // Searched only after 18 successes have been awaited, two requests for each of the 9 rows, so
  // that the output covers the requests made above.
  EXPECT_TRUE(LinesWith(server.Output(), "Client request failed").empty());
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

// One connection carries 201 requests before the first answer is read. File f0 is empty and f199
// has 199 bytes, so an answer filed under the wrong invoke id shows up as a wrong size.
TEST(FileRequestsTest, TwoHundredPipelinedSizesAreAllAnsweredAndTheFlowsReturnToZero) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  for (int k = 0; k < 200; ++k) {
    server.WriteFile("owner2/f" + std::to_string(k), std::string(static_cast<std::size_t>(k), 'z'));
  }
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  // Maps each invoke id to the size expected for it. Answers are matched by id, so the test does
  // not depend on the order in which they come back.
  std::map<uint64_t, uint64_t> sizes;
  for (int k = 0; k < 200; ++k) {
    const std::optional<uint64_t> id =
        TestClient::SendGetFileSize(*client, "f" + std::to_string(k), "");
    ASSERT_TRUE(id) << client->LastError();
    sizes[*id] = static_cast<uint64_t>(k);
  }
  // A request of a second type joins the same batch. Its answer is only counted, 200 + 1 = 201,
  // and its id is not kept in `sizes`.
  ASSERT_TRUE(TestClient::SendGetFileInfo(*client, "f7", ""));
  const std::optional<std::map<uint64_t, Response>> answers = client->ReceiveAll();
  ASSERT_TRUE(answers) << client->LastError();
  ASSERT_EQ(answers->size(), 201U);
  for (const auto& [id, size] : sizes) {
    // The count alone does not prove that the ids match; at() throws for an id without an answer,
    // which fails the test.
    const Response& answer = answers->at(id);
    EXPECT_EQ(answer.code, 0U) << "invoke id " << id;
    EXPECT_EQ(TestClient::DecodeFileSizeAnswer(answer.body), std::optional<uint64_t>(size))
        << "invoke id " << id;
  }
  EXPECT_EQ(server.JournalLines("stat").size(), 201U);
  // Every command has been freed: both flows count no live command.
  EXPECT_EQ(server.CommandsStillLive({"GetFileSizeCommand", "GetFileInfoCommand"}), "");
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

// Both refusals end in a closed connection. `other` is opened before them and used after each one,
// to show that a refusal stays with the connection that caused it.
TEST(FileRequestsTest, AUserWithoutCommonNameAndAnUnknownIdGetNoAnswerAndHarmNoOne) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/a", "four");
  std::unique_ptr<Client> other = server.Connect("client_owner2");
  ASSERT_TRUE(other);

  struct Row {
    const char* name;
    const char* client;
    uint64_t id;
    // The Minor line the refusal writes.
    std::string line;
  };

  const Row rows[] = {
      {"no common name", "client_address_only", TestClient::kGetFileSizeRequestId,
       "Request 0x4B77D3A9F86546F7 execute error"},
      {"an id nobody registered", "client_owner2", 0x1234567890abcdefULL,
       "Acceptor for request not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Client> client = server.Connect(row.client);
    ASSERT_TRUE(client);
    // The body is a well-formed file name in both rows, so what is refused is the certificate or
    // the id, not the contents.
    ASSERT_TRUE(client->Send(row.id, TestClient::FileNameBody("a", ""), {}));
    // No answer: the server closes the connection.
    EXPECT_TRUE(client->WaitForClose()) << client->LastError();
    EXPECT_TRUE(server.WaitForText(row.line)) << server.Output();
    // The other connection is served as before.
    const std::optional<TestClient::Answer<uint64_t>> size =
        TestClient::GetFileSize(*other, "a", "");
    ASSERT_TRUE(size) << other->LastError();
    EXPECT_EQ(size->code, 0U);
    EXPECT_EQ(size->value, std::optional<uint64_t>(4));
  }
  EXPECT_TRUE(server.WaitForText("'Common Name' is missing in certificate.")) << server.Output();
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

// The three calls run one after another, each returning with its answer, so the numbers are drawn
// in the order size, handshake, info. With one counter for all classes they might be 5, 6 and 7; a
// counter per class would break the sequence.
TEST(FileRequestsTest, CommandsOfDifferentClassesDrawConsecutiveNumbers) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/n", "1");
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  ASSERT_TRUE(TestClient::GetFileSize(*client, "n", ""));
  ASSERT_TRUE(TestClient::Handshake(*client, {}));
  ASSERT_TRUE(TestClient::GetFileInfo(*client, "n", ""));
  // The log can trail the answers, so the lines are awaited before the output is copied and
  // searched.
  ASSERT_TRUE(server.WaitForText("Command succeeded.", 2));
  ASSERT_TRUE(server.WaitForText("Handshake#"));
  const std::string output = server.Output();
  // Reads the hexadecimal number right after the first occurrence of the prefix and stops at the
  // first other character: "Handshake#1A" gives 26. A missing prefix is reported with ADD_FAILURE,
  // because the ASSERT macros cannot be used in a function that returns a value.
  const auto number_after = [&output](const std::string& prefix) -> uint64_t {
    const std::size_t at = output.find(prefix);
    if (at == std::string::npos) {
      ADD_FAILURE() << prefix << " not logged:\n" << output;
      return 0;
    }
    return std::stoull(output.substr(at + prefix.size()), nullptr, 16);
  };
  const uint64_t size = number_after("Get file '/owner2/n' size#");
  const uint64_t handshake = number_after("Handshake#");
  const uint64_t info = number_after("Get file '/owner2/n' info#");
  EXPECT_EQ(handshake, size + 1);
  EXPECT_EQ(info, handshake + 1);
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

TEST(FileRequestsTest, AHandshakeAnnouncingFourGibibytesClosesTheConnection) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  // Token, version text, three numbers, then a byte vector whose count says 4 GiB - 1.
  const std::string body =
      Writer().String("t").String("v").U32(1).U32(2).U32(3).U32(0xFFFFFFFF).Bytes() + "abc";
  // The count announces 4294967295 bytes, but only the 3 bytes of "abc" follow it.
  ASSERT_TRUE(client->Send(TestClient::kHandshakeRequestId, body, {}));
  EXPECT_TRUE(client->WaitForClose()) << client->LastError();
  // The server goes on serving.
  std::unique_ptr<Client> next = server.Connect("client_owner2");
  ASSERT_TRUE(next);
  const std::optional<TestClient::Answer<TestClient::HandshakeAnswer>> answer =
      TestClient::Handshake(*next, {});
  ASSERT_TRUE(answer) << next->LastError();
  EXPECT_EQ(answer->code, 0U);
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

TEST(FileRequestsTest, TheStopAnswersTheRunningStatBeforeTheUnmountAndCancelsNewRequests) {
  // The delay keeps the first stat pending, so that the stop and the second request both fall
  // while it is still running.
  FileServerProcess server({"delay=stat:2000", ""});
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/slow", "slow!");
  std::unique_ptr<Client> running = server.Connect("client_owner2");
  std::unique_ptr<Client> late = server.Connect("client_owner2");
  // Both connections exist before the stop begins, so the late request tests the canceling of
  // requests and not the accepting of connections.
  ASSERT_TRUE(running && late);

  ASSERT_TRUE(TestClient::SendGetFileSize(*running, "slow", ""));
  // The stat has been issued and waits in the plug-in.
  ASSERT_TRUE(server.WaitForText("Get file '/owner2/slow' size#"));
  // Only sends the signal. Stop() would also wait for the exit, and the late request could then no
  // longer be sent.
  server.BeginStop();
  ASSERT_TRUE(server.WaitForText("Stopping: new requests are canceled."));
  const std::optional<TestClient::Answer<uint64_t>> canceled =
      TestClient::GetFileSize(*late, "other", "");
  ASSERT_TRUE(canceled) << late->LastError();
  EXPECT_EQ(canceled->code, 0x980009U);

  const std::optional<Response> answered = running->Receive();
  ASSERT_TRUE(answered) << running->LastError();
  EXPECT_EQ(answered->code, 0U);
  EXPECT_EQ(TestClient::DecodeFileSizeAnswer(answered->body), std::optional<uint64_t>(5));

  // The exit is awaited before the journal is read, since the unmount belongs to the shutdown.
  EXPECT_EQ(server.Program().Wait(), 0) << server.Program().Errors();
  const std::vector<std::string> journal = server.JournalLines();
  std::vector<std::string> ops;
  for (const std::string& line : journal) {
    ops.push_back(line.substr(0, line.find(' ')));
  }
  // The list must match exactly: a second stat, made for the canceled request, would fail here,
  // and so would an unmount recorded ahead of the stat.
  EXPECT_EQ(ops, (std::vector<std::string>{"op=mount", "op=stat", "op=umount"}));
  EXPECT_TRUE(server.JournalLines("stat", "/owner2/other").empty());
}

}  // namespace
}  // namespace Kestrova
