#include "gateway/allocation_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/command.h"
#include "gateway/command_fixture_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"

namespace Kestrova {
namespace {

using Testing::FakeFesfs;

using AllocationInfoTest = Testing::CommandFixture;
using Testing::OwnerUserData;

// Each row scripts one open and one get_alloc_info, then checks the answer, the log and the exact
// calls made. The fake and its log are shared by all rows, so calls are compared with counts taken
// at the start of the row.
TEST_F(AllocationInfoTest, AnswersNarrowedValuesAndClosesOnceWhateverFollowsTheOpen) {
  // One more than the largest 32-bit value, 4294967295; the log prints it as 4294967296.
  constexpr uint64_t kTooLarge = 0x100000000ULL;
  // Exactly as many entries as the command's buffer holds, with values 0, 3, 6 and so on, so a
  // shifted or dropped entry shows.
  std::vector<uint64_t> full(FESFS_ALLOC_INFO_ENTRIES);
  for (uint64_t i = 0; i < full.size(); ++i) {
    full[i] = i * 3;
  }

  struct Row {
    const char* name;
    int32_t open_status;
    FakeFesfs::Reply alloc;
    uint32_t code;
    // The answer's three fields, for code 0.
    uint32_t first;
    uint32_t second;
    std::vector<uint32_t> entries;
    // A Major line expected, "" for none.
    std::string major;
  };

  // Only the row that claims 300 entries passes a count. The others leave it unset, and those that
  // succeed expect just the entries they list.
  auto reply = [](std::vector<uint64_t> entries, uint64_t first, uint64_t second,
                  std::optional<uint64_t> count = std::nullopt, int32_t status = 0) {
    FakeFesfs::Reply r;
    r.status = status;
    r.entries = std::move(entries);
    r.alloc_value1 = first;
    r.alloc_value2 = second;
    r.alloc_count = count;
    return r;
  };

  std::vector<uint32_t> full32(full.begin(), full.end());
  // The limit is tested from both sides: 0xFFFFFFFF passes in the first value and in an entry,
  // while 0x100000000 is refused in the first value, the second value and the last entry in turn.
  const Row rows[] = {
      {"three entries, every value at the 32-bit limit",
       0,
       reply({1, 0xFFFFFFFF, 7}, 0xFFFFFFFF, 0),
       0,
       0xFFFFFFFF,
       0,
       {1, 0xFFFFFFFF, 7},
       ""},
      {"the count left at the buffer's size", 0, reply(full, 4096, 12), 0, 4096, 12, full32, ""},
      {"no entry at all", 0, reply({}, 1, 2), 0, 1, 2, {}, ""},
      {"a count above the buffer is a plug-in failure, nothing read past it",
       0,
       reply(full, 1, 2, 300),
       0x980071,
       0,
       0,
       {},
       "get_alloc_info error: {E:980071:"},
      {"the first value too large",
       0,
       reply({1}, kTooLarge, 2),
       0x988093,
       0,
       0,
       {},
       "Can't form response data: {E:988093:"},
      {"the second value too large",
       0,
       reply({1}, 1, kTooLarge),
       0x988093,
       0,
       0,
       {},
       "Value is too large: 4294967296}"},
      {"the last entry too large",
       0,
       reply({1, 2, kTooLarge}, 1, 2),
       0x988093,
       0,
       0,
       {},
       "Value is too large: 4294967296}"},
      {"get_alloc_info fails",
       0,
       reply({}, 0, 0, std::nullopt, 0x02860005),
       0x980071,
       0,
       0,
       {},
       "get_alloc_info error: {E:980071:"},
      {"the open fails: no get_alloc_info, no close",
       FESFS_STATUS_NO_ENTRY,
       reply({}, 0, 0),
       0x980028,
       0,
       0,
       {},
       "Error while opening file: {E:980028:"},
  };
  const std::string want_path = OwnerPath("dir/f", "s");
  uint64_t handle = 0x70;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t calls_before = fake_.Calls().size();
    const std::size_t opens_before = CallsOf(FakeFesfs::Slot::Open).size();
    const std::size_t allocs_before = CallsOf(FakeFesfs::Slot::GetAllocInfo).size();
    const std::size_t closes_before = Closed().size();
    // A new handle for each row, so closing one left from an earlier row would not pass for the
    // right one.
    ++handle;
    FakeFesfs::Reply open;
    open.status = row.open_status;
    // A failing open that writes a handle anyway must not have it closed.
    open.handle = handle;
    fake_.Script(FakeFesfs::Slot::Open, open);
    fake_.Script(FakeFesfs::Slot::GetAllocInfo, row.alloc);

    auto command = std::make_shared<FesRequests::GetAllocationInfoCommand>(OwnerUserData());
    command->path = "dir/f";
    command->sub = "s";
    command->offset = 0x123456789ULL;
    EXPECT_EQ(Run(*command), row.code);
    if (row.code == 0) {
      EXPECT_EQ(command->first_value, row.first);
      EXPECT_EQ(command->second_value, row.second);
      EXPECT_EQ(command->entries, row.entries);
    }
    if (!row.major.empty()) {
      EXPECT_TRUE(LoggedWith(row.major, LoggingLib::kMajor));
    }
    // Nothing closed while the command lives.
    Drain();
    EXPECT_EQ(Closed().size(), closes_before);
    // Destroying the command is what issues the close, whether get_alloc_info succeeded or not.
    command.reset();
    const bool opened = row.open_status == 0;
    // An opened file makes three calls: open, get_alloc_info and close. A failed open makes one.
    ASSERT_TRUE(fake_.WaitForCalls(calls_before + (opened ? 3 : 1)));
    Drain();

    const std::vector<FakeFesfs::Call> opens = CallsOf(FakeFesfs::Slot::Open);
    ASSERT_EQ(opens.size(), opens_before + 1);
    EXPECT_EQ(opens.back().path, want_path);
    EXPECT_EQ(opens.back().flags, 0x101U);
    const std::vector<FakeFesfs::Call> allocs = CallsOf(FakeFesfs::Slot::GetAllocInfo);
    ASSERT_EQ(allocs.size(), allocs_before + (opened ? 1 : 0));
    if (opened) {
      EXPECT_EQ(allocs.back().handle, handle);
      EXPECT_EQ(allocs.back().offset, 0x123456789ULL);
      // The size passed is the room in entries, not in bytes.
      EXPECT_EQ(allocs.back().size, FESFS_ALLOC_INFO_ENTRIES);
    }
    const std::vector<uint64_t> closed = Closed();
    ASSERT_EQ(closed.size(), closes_before + (opened ? 1 : 0));
    if (opened) {
      EXPECT_EQ(closed.back(), handle);
    }
  }
  EXPECT_TRUE(
      LoggedWith("Plug-in get_alloc_info reported 300 entries, 256 given.", LoggingLib::kMajor));
  // This is 0x123456789 in decimal, an offset wider than 32 bits: the limit applies to the
  // answer's values, not to the request's offset.
  EXPECT_TRUE(LoggedWith("Offset: 4886718345.", LoggingLib::kEvent));
  // Every call that entered the plug-in has been counted out again, on the failing paths too.
  EXPECT_EQ(FesRequests::GetCommandGate().GetCallsInPlugin(), 0U);
}

// A parent step is refused both within the path and as the sub, before the plug-in sees any call.
TEST_F(AllocationInfoTest, ARefusedNameOpensNothing) {
  for (const auto& [path, sub] : {std::pair<std::string, std::string>{"../a", ""}, {"a", ".."}}) {
    SCOPED_TRACE(path + " " + sub);
    auto command = std::make_shared<FesRequests::GetAllocationInfoCommand>(OwnerUserData());
    command->path = path;
    command->sub = sub;
    EXPECT_EQ(Run(*command), 0x98005CU);
  }
  Drain();
  EXPECT_TRUE(fake_.Calls().empty());
}

// ----- End to end: the real server over the stand-in plug-in ------------------------------------

// Writes `size` bytes of 'x' at `offset` into the file at `path` (made when missing), leaving
// a hole before them.
void WriteAt(const std::filesystem::path& path, uint64_t offset, std::size_t size) {
  std::filesystem::create_directories(path.parent_path());
  // There is no O_TRUNC, so a second call on the same path adds data and keeps the first piece;
  // the sparse files below are built that way.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string data(size, 'x');
  EXPECT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(size));
  ::close(fd);
}

// The value of "key=" in a journal line.
std::string Field(const std::string& line, const std::string& key) {
  // The leading space stops a key from matching the tail of a longer one, but it also means that a
  // key at the very start of the line is not found.
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t start = at + key.size() + 2;
  // For the last field find returns npos, and the huge length that results makes substr take the
  // rest of the line.
  return line.substr(start, line.find(' ', start) - start);
}

TEST(AllocationInfoRequestTest, ASparseFilesExtentsFromAnOffsetAndTheFailuresAnsweredWithoutBody) {
  // The injected failure has to meet the third get_alloc_info call. The first two rows below use
  // up the calls before it, so their order matters.
  Testing::FileServerProcess server({"fail=get_alloc_info:0x02860005:1:2", ""});
  ASSERT_TRUE(server.Start());
  // Two blocks of data with a megabyte's hole between them.
  WriteAt(server.Root() / "owner2/sparse", 0, 4096);
  // Offset 1048576 is unit 256 of 4096 bytes, which gives the second extent its entries 256 and 1.
  WriteAt(server.Root() / "owner2/sparse", 1 << 20, 4096);
  std::unique_ptr<TestClient::Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  struct Row {
    const char* name;
    std::string path;
    std::string sub;
    uint64_t offset;
    uint32_t code;
    std::vector<uint32_t> entries;
  };

  // Pairs of (first unit, units) of 4096 bytes; the first value is the unit, the second the
  // units the file occupies.
  const Row rows[] = {
      {"from the start: both extents", "sparse", "", 0, 0, {0, 1, 256, 1}},
      {"from past the first extent: the second alone", "sparse", "", 8192, 0, {256, 1}},
      {"the plug-in's failure (third call)", "sparse", "", 0, 0x980071, {}},
      {"a missing file", "missing", "", 0, 0x980028, {}},
      {"'..' in the sub", "sparse", "..", 0, 0x98005C, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = TestClient::GetAllocationInfo(*client, row.path, row.sub, row.offset);
    ASSERT_TRUE(answer) << client->LastError();
    EXPECT_EQ(answer->code, row.code);
    if (row.code == 0) {
      ASSERT_TRUE(answer->value);
      EXPECT_EQ(answer->value->first, 4096U);
      // This counts the units of the whole file, so it stays 2 even for the row that starts past
      // the first extent.
      EXPECT_EQ(answer->value->second, 2U);
      EXPECT_EQ(answer->value->entries, row.entries);
    } else {
      EXPECT_FALSE(answer->value);
    }
  }
  EXPECT_TRUE(server.WaitForText("Offset: 8192."));
  EXPECT_TRUE(server.WaitForText("get_alloc_info error: {"));
  // The journal is read only after this stop, because closes may come later than the answers.
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();

  // After the stop every close has landed: one per successful open, none for the missing file.
  const std::vector<std::string> opens = server.JournalLines("open");
  // Five requests give four opens, since the one with '..' is refused before the plug-in is asked.
  ASSERT_EQ(opens.size(), 4U);
  std::vector<std::string> opened;
  for (const std::string& line : opens) {
    EXPECT_EQ(Field(line, "flags"), "0x101");
    if (Field(line, "status") == "0x00000000") {
      EXPECT_EQ(Field(line, "path"), "/owner2/sparse");
      opened.push_back(Field(line, "handle"));
    } else {
      EXPECT_EQ(Field(line, "path"), "/owner2/missing");
    }
  }
  ASSERT_EQ(opened.size(), 3U);
  std::vector<std::string> closed;
  for (const std::string& line : server.JournalLines("close")) {
    closed.push_back(Field(line, "handle"));
  }
  // A command closes its handle when it goes, after its answer: the commands of pipelined
  // requests may go in any order.
  std::sort(opened.begin(), opened.end());
  std::sort(closed.begin(), closed.end());
  // Comparing the sorted lists whole catches a handle left open as well as one closed twice.
  EXPECT_EQ(closed, opened);
  const std::vector<std::string> allocs = server.JournalLines("get_alloc_info");
  // The missing file never gets this far, while the call that was made to fail is still
  // journalled.
  ASSERT_EQ(allocs.size(), 3U);
  EXPECT_EQ(Field(allocs[1], "offset"), "8192");
  EXPECT_EQ(Field(allocs[0], "size"), "256");
}

// With a unit of one byte the entry is the byte offset itself: 5 GiB is 5368709120, above the
// 32-bit limit. In units of 4096 it would be 1310720 and fit.
TEST(AllocationInfoRequestTest, DataPastFourGibibytesInBytesDoesNotFitAndIsNamed) {
  Testing::FileServerProcess server({"alloc_unit=1", ""});
  ASSERT_TRUE(server.Start());
  WriteAt(server.Root() / "owner2/far", 5ULL << 30, 10);
  std::unique_ptr<TestClient::Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const auto answer = TestClient::GetAllocationInfo(*client, "far", "", 0);
  ASSERT_TRUE(answer) << client->LastError();
  EXPECT_EQ(answer->code, 0x988093U);
  EXPECT_FALSE(answer->value);
  EXPECT_TRUE(server.WaitForText("Can't form response data: {E:988093:"));
  EXPECT_TRUE(server.WaitForText("Value is too large: 5368709120}"));
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  // The handle is closed even though the answer could not be formed.
  EXPECT_EQ(server.JournalLines("close").size(), 1U);
}

// The rows build on each other: the clone creates copies/sparse, which the swap then exchanges
// with other. The client exits with 0 on success and with 3 when the server answers with a failure
// code, which it prints.
TEST(AllocationInfoRequestTest, TheCommandLineClientSpeaksAllocCloneAndSwap) {
  Testing::FileServerProcess server;
  ASSERT_TRUE(server.Start());
  WriteAt(server.Root() / "owner2/sparse", 0, 4096);
  WriteAt(server.Root() / "owner2/sparse", 1 << 20, 4096);
  server.WriteFile("owner2/other", "other");

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string output;
  };

  const std::string endpoint = "127.0.0.1:" + std::to_string(server.Port());
  const Row rows[] = {
      {"alloc",
       {"alloc", endpoint, "sparse", "0"},
       0,
       "first=4096 second=2 count=4 entries=0 1 256 1\n"},
      {"alloc of a missing file", {"alloc", endpoint, "missing", "0"}, 3, "code=0x980028\n"},
      {"clone into a new folder", {"clone", endpoint, "sparse", "copies/sparse", "0"}, 0, "done\n"},
      {"swap", {"swap", endpoint, "copies/sparse", "other"}, 0, "done\n"},
      {"swap of one file with itself",
       {"swap", endpoint, "other", "other", "0", "0"},
       3,
       "code=0x98005C\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {
        "--tls",         "1.3",
        "--certificate", Testing::FileServerProcess::PkiPath("client_owner2.crt"),
        "--key",         Testing::FileServerProcess::PkiPath("client_owner2.key")};
    // The TLS options come first and are the same for each run; the row adds the subcommand and
    // its arguments.
    args.insert(args.end(), row.args.begin(), row.args.end());
    Testing::SpawnedProgram cli(Testing::BinaryDirectory() + "/test_client_cli", args);
    EXPECT_EQ(cli.Wait(), row.status) << cli.Errors();
    EXPECT_EQ(cli.Output(), row.output);
  }
  // The swap has traded the contents: other now has the sparse file's length, 1048576 + 4096 =
  // 1052672, and the clone has the five bytes of "other". The refused swap of other with itself
  // changed neither size.
  EXPECT_EQ(std::filesystem::file_size(server.Root() / "owner2/other"), (1U << 20) + 4096);
  EXPECT_EQ(std::filesystem::file_size(server.Root() / "owner2/copies/sparse"), 5U);
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

}  // namespace
}  // namespace Kestrova
