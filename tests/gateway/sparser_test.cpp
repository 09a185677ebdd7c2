// Punching holes end to end: the real front_end_server over the stand-in plug-in (and the
// stand-in metadata server for the lock), driven over TLS by the independent test client;
// checked by the file's second size, the bytes read back, the plug-in's journal and the
// server's region lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;
using Testing::LinesWith;

// Bytes that are never zero, so a punched range shows.
std::string Filled(std::size_t size) {
  return std::string(size, '\x5A');
}

// The lock's value is sent with the sparse request, and the journal then has to tie the sparse and
// the fsync to the handle that was opened for that lock.
TEST(SparseFileTest, PairsPunchHolesUnderALockOnTheLocksHandle) {
  FileServerProcess server;
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/f", Filled(65536));
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const std::optional<TestClient::Answer<uint64_t>> lock =
      TestClient::LockFile(*client, "f", "", 0, 2);
  ASSERT_TRUE(lock && lock->code == 0 && lock->value) << client->LastError();
  const std::optional<TestClient::Answer<TestClient::FileInfoAnswer>> before =
      TestClient::GetFileInfo(*client, "f", "");
  ASSERT_TRUE(before && before->value);

  // The list is begin and end offsets in turn, the end exclusive: 4096 to 12288 is 8192 bytes and
  // 20480 to 24576 is 4096 bytes, the two runs of zeros written into the expected contents below.
  EXPECT_EQ(TestClient::SparseFile(*client, "f", "", *lock->value, {4096, 12288, 20480, 24576}),
            std::optional<uint32_t>(0));
  const std::optional<TestClient::Answer<TestClient::FileInfoAnswer>> after =
      TestClient::GetFileInfo(*client, "f", "");
  ASSERT_TRUE(after && after->value);
  EXPECT_EQ(after->value->size, 65536U);
  // Holes leave the size at 65536 and lower only the second size, so it is compared with the value
  // read before the request and not with a fixed figure.
  EXPECT_LT(after->value->second_size, before->value->second_size);
  const std::optional<TestClient::ReadFileAnswer> data =
      TestClient::ReadFile(*client, "f", "", 0, UINT64_MAX);
  ASSERT_TRUE(data && data->final_code == std::optional<uint32_t>(0));
  std::string expected = Filled(65536);
  expected.replace(4096, 8192, std::string(8192, '\0'));
  expected.replace(20480, 4096, std::string(4096, '\0'));
  EXPECT_TRUE(data->data == expected);

  // The lock's handle, which the locked path opened for writing and the lock table keeps:
  // the sparse and the fsync ran on it, and nothing closed it.
  const std::vector<std::string> opens = server.JournalLines("open", "/owner2/f");
  std::string handle;
  for (const std::string& line : opens) {
    if (line.find(" flags=0x182 ") != std::string::npos) {
      // The slice runs from the space before "handle=" to the end of the value, and one space is
      // put back behind it. With a space on both sides, a handle can't match a longer one that
      // merely starts with the same digits.
      const std::size_t at = line.find(" handle=");
      handle = line.substr(at, line.find(' ', at + 1) - at) + " ";
    }
  }
  // An empty string is found in every line, so without this stop the two handle checks below would
  // pass whatever the journal held.
  ASSERT_FALSE(handle.empty());
  const std::vector<std::string> sparse = server.JournalLines("sparse");
  ASSERT_EQ(sparse.size(), 1U);
  // The size counts offsets, not pairs or bytes: two pairs give 4.
  EXPECT_NE(sparse[0].find(" size=4 "), std::string::npos) << sparse[0];
  EXPECT_NE(sparse[0].find(handle), std::string::npos) << sparse[0];
  const std::vector<std::string> syncs = server.JournalLines("fsync");
  ASSERT_EQ(syncs.size(), 1U);
  EXPECT_NE(syncs[0].find(handle), std::string::npos) << syncs[0];
  for (const std::string& line : server.JournalLines("close")) {
    EXPECT_EQ(line.find(handle), std::string::npos) << line;
  }
  EXPECT_TRUE(server.WaitForText("Sparse region: 20480, 24576."));
  EXPECT_TRUE(server.WaitForText("Lock: 0x"));
  EXPECT_EQ(server.CommandsStillLive({"SparseFileCommand"}), "");
}

TEST(SparseFileTest, WithoutALockTheCommandOpensAndClosesItsOwnHandle) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/f", Filled(100));
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  struct Row {
    const char* name;
    std::vector<uint64_t> offsets;
    uint32_t code;
    std::size_t sparse_calls;  // with fsync
  };

  const Row rows[] = {
      {"an empty list: sparse with 0, then fsync", {}, 0, 1},
      {"an odd count: the whole pair logged, then refused", {10, 20, 30}, 0x988072, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The journal grows over the whole run, so each row is judged by what it adds to these counts.
    const std::size_t opens = server.JournalLines("open").size();
    const std::size_t sparse = server.JournalLines("sparse").size();
    const std::size_t syncs = server.JournalLines("fsync").size();
    EXPECT_EQ(TestClient::SparseFile(*client, "f", "", 0, row.offsets),
              std::optional<uint32_t>(row.code));
    std::vector<std::string> opened = server.JournalLines("open");
    // The refused odd list also costs one open, so the count of offsets is not checked before the
    // file is opened.
    ASSERT_EQ(opened.size(), opens + 1);
    EXPECT_NE(opened.back().find(" flags=0x103 "), std::string::npos) << opened.back();
    EXPECT_EQ(server.JournalLines("sparse").size(), sparse + row.sparse_calls);
    EXPECT_EQ(server.JournalLines("fsync").size(), syncs + row.sparse_calls);
    // Closed after the answer, when the command goes.
    const std::size_t at = opened.back().find(" handle=");
    const std::string handle = opened.back().substr(at, opened.back().find(' ', at + 1) - at) + " ";
    // The client can have its answer before the close is journalled, so the test polls for a close
    // line with this row's handle instead of reading the journal once.
    EXPECT_TRUE(server.WaitForJournal("close", [&](const std::vector<std::string>& closed) {
      for (const std::string& line : closed) {
        if (line.find(handle) != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << handle;
  }
  ASSERT_EQ(server.JournalLines("sparse").size(), 1U);
  EXPECT_NE(server.JournalLines("sparse")[0].find(" size=0 "), std::string::npos);

  // The region line carries the command's number in its short context.
  EXPECT_TRUE(server.WaitForText("Odd number of offsets is unsupported."));
  const std::vector<std::string> regions = LinesWith(server.Output(), "Sparse region:");
  // The empty list logs no region, and of 10, 20, 30 only the first pair is whole, so both rows
  // together leave a single region line.
  ASSERT_EQ(regions.size(), 1U);
  EXPECT_NE(regions[0].find("Sparse region: 10, 20."), std::string::npos) << regions[0];
  const std::size_t mark = regions[0].find("Sparse file#");
  ASSERT_NE(mark, std::string::npos) << regions[0];
  // 12 is the length of "Sparse file#"; the number is the run of hex digits behind it.
  const std::string number = regions[0].substr(
      mark + 12, regions[0].find_first_not_of("0123456789abcdef", mark + 12) - (mark + 12));
  ASSERT_FALSE(number.empty());
  const std::vector<std::string> refused =
      LinesWith(server.Output(), "Odd number of offsets is unsupported.");
  ASSERT_EQ(refused.size(), 1U);
  // The refusal is logged with the long context, which has the path between the command's name and
  // its number. The same number in both lines shows that they come from one command, while the
  // region line must not carry the path.
  EXPECT_NE(refused[0].find("Sparse file '/owner2/f'#" + number), std::string::npos) << refused[0];
  EXPECT_EQ(regions[0].find("/owner2/f"), std::string::npos) << regions[0];
}

}  // namespace
}  // namespace Kestrova
