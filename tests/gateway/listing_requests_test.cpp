// The listing and the quota end to end: the real front_end_server over the stand-in plug-in,
// driven over TLS by the independent test client, checked by the answers, the plug-in's journal
// and the server's log lines.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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
using TestClient::FileInfoAnswer;
using TestClient::FileInfoList;
using TestClient::QuotaAnswer;
using Testing::FileServerProcess;
using Testing::LinesWith;

// Minus two as an unsigned 64-bit number, 2^64 - 2; each successful quota row below expects it
// twice.
constexpr uint64_t kMinusTwo = 0xFFFFFFFFFFFFFFFEULL;

std::vector<std::string> NamesOf(const FileInfoList& list) {
  std::vector<std::string> names;
  for (const auto& entry : list) {
    names.push_back(entry.first);
  }
  return names;
}

// The information GetFileInfo answers for the client's `path`.
FileInfoAnswer InfoOf(Client& client, const std::string& path) {
  const auto answer = TestClient::GetFileInfo(client, path, "");
  EXPECT_TRUE(answer && answer->code == 0 && answer->value) << path;
  // A failed expectation does not end the test, so an empty answer is returned rather than reading
  // a missing value.
  return answer && answer->value ? *answer->value : FileInfoAnswer{};
}

// The second size the stand-in reports for a file: its blocks in bytes.
uint64_t SecondSize(const std::filesystem::path& file) {
  // Zeroed first, so a failing stat yields a size of 0 and not leftover stack contents.
  struct stat st {};

  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  // st_blocks counts units of 512 bytes whatever block size the file system uses: 8 blocks are
  // 4096 bytes.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// The expected listing is built from what GetFileInfo answers for the same files, so the two
// requests must agree with each other. The files are therefore written, and the time of a set,
// before any information is fetched.
TEST(ListingRequestsTest, ListsOneDirectoryInNameOrderWithTheInformationOfItsFiles) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/dir/b", "bb");
  server.WriteFile("owner2/dir/a", "a");
  server.SetModificationTime("owner2/dir/a", 1'600'000'000);
  server.WriteFile("owner2/dir/c/inner", "x");
  ASSERT_EQ(::mkfifo((server.Root() / "owner2/dir/pipe").c_str(), 0600), 0);
  server.WriteFile("owner2/data/d1", "12345");
  std::filesystem::create_directories(server.Root() / "owner2/empty");

  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const FileInfoAnswer a = InfoOf(*client, "dir::a");
  const FileInfoAnswer b = InfoOf(*client, "dir::b");
  const FileInfoAnswer d1 = InfoOf(*client, "data::d1");
  // The time is set in seconds and answered in milliseconds, hence the factor of 1000.
  EXPECT_EQ(a.time_ms, 1'600'000'000'000ULL);

  struct Row {
    const char* name;
    std::string prefix;
    uint32_t code;
    FileInfoList want;
    // The directory opened; "" when none is.
    const char* opened;
  };

  // Directory c is expected with zeros in place of its information, and its inner file must not
  // appear, since a listing stays on one level. The last prefix is built with an explicit length
  // of 3; from a plain literal the string would stop at the NUL and repeat the row above it.
  const Row rows[] = {
      {"files b and a and directory c; the FIFO left out",
       "dir",
       0,
       {{"a", a}, {"b", b}, {"c", {0, 0, 0}}},
       "/owner2/dir"},
      {"a prefix ending in '::' equals the one without",
       "dir::",
       0,
       {{"a", a}, {"b", b}, {"c", {0, 0, 0}}},
       "/owner2/dir"},
      {"an empty prefix lists data", "", 0, {{"d1", d1}}, "/owner2/data"},
      {"an empty directory", "empty", 0, {}, "/owner2/empty"},
      {"a missing root: an empty success", "missing", 0, {}, "/owner2/missing"},
      {"'..': refused", "..", 0x98005C, {}, ""},
      {"'..' and a NUL: refused", std::string("..\0", 3), 0x98005C, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The journal keeps the calls of earlier rows, so each row is judged by how far the count
    // grows.
    const std::size_t opened_before = server.JournalLines("opendir").size();
    const auto answer = TestClient::GetFileInfoList(*client, row.prefix);
    ASSERT_TRUE(answer) << client->LastError();
    EXPECT_EQ(answer->code, row.code);
    if (row.code == 0) {
      ASSERT_TRUE(answer->value);
      EXPECT_EQ(*answer->value, row.want);
    }
    const std::vector<std::string> opened = server.JournalLines("opendir");
    if (*row.opened != '\0') {
      ASSERT_EQ(opened.size(), opened_before + 1);
      // The spaces around the path make the match exact: "/owner2/dir" would otherwise also be
      // found in a longer path that begins the same way.
      EXPECT_NE(opened.back().find(std::string(" path=") + row.opened + " "), std::string::npos)
          << opened.back();
    } else {
      EXPECT_EQ(opened.size(), opened_before);
    }
  }
  EXPECT_TRUE(server.WaitForText("Get files info list for prefix '/owner2/dir'#"))
      << server.Output();
  // Each text is due twice: 3 files for "dir" and "dir::", 0 files for the empty and the missing
  // directory, and the parent symbol for the two refused prefixes.
  EXPECT_TRUE(server.WaitForText("Found 3 files.", 2));
  EXPECT_TRUE(server.WaitForText("Found 0 files.", 2));
  EXPECT_TRUE(server.WaitForText("contains parent directory symbol", 2));
  // Every command has gone.
  EXPECT_EQ(server.CommandsStillLive({"GetFileInfoListCommand"}), "");
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  // Every directory opened was closed again, once its reader was gone.
  std::size_t opened = 0;
  // Read after Stop, so closes made while the server shuts down are counted too.
  for (const std::string& line : server.JournalLines("opendir")) {
    opened += line.ends_with("status=0x00000000") ? 1 : 0;
  }
  // Five rows call opendir, but the one for the missing directory fails and leaves nothing to
  // close: dir twice, data and empty make 4.
  EXPECT_EQ(opened, 4U);
  EXPECT_EQ(server.JournalLines("closedir").size(), opened);
}

TEST(ListingRequestsTest, AFileRemovedBetweenItsListingAndItsStatIsLeftOut) {
  FileServerProcess::Options options;
  // Slows each stat of the plug-in, which leaves the test time to remove a file between the
  // listing and its stat.
  options.plugin_params = "delay=stat:2000";
  FileServerProcess server(options);
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/two/a", "a");
  server.WriteFile("owner2/two/b", "b");
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  // Only sent here; the answer is received further down, so the test can act while the server is
  // still working.
  ASSERT_TRUE(TestClient::SendGetFileInfoList(*client, "two"));

  // The first entry handed out is being statted (slowly); the other one goes meanwhile.
  const std::string head = "Got entry: name='";
  // Directory order is up to the file system, so the entry handled first is learned from the log
  // and not assumed.
  std::string first;
  ASSERT_TRUE(server.WaitForOutput([&](const std::string& output) {
    const std::size_t at = output.find(head);
    if (at == std::string::npos) {
      return false;
    }
    // One character is the whole name, as both files have names of a single letter.
    first = output.substr(at + head.size(), 1);
    return true;
  }));
  ASSERT_TRUE(first == "a" || first == "b") << first;
  const std::string other = first == "a" ? "b" : "a";
  std::filesystem::remove(server.Root() / "owner2/two" / other);

  const std::optional<TestClient::Response> response = client->Receive();
  ASSERT_TRUE(response) << client->LastError();
  EXPECT_EQ(response->code, 0U);
  const std::optional<FileInfoList> list = TestClient::DecodeFileInfoListAnswer(response->body);
  ASSERT_TRUE(list);
  EXPECT_EQ(NamesOf(*list), std::vector<std::string>{first});
  EXPECT_TRUE(server.WaitForText("Found 1 files.")) << server.Output();
  // Both were statted; the missing one wrote no stat error.
  EXPECT_EQ(server.JournalLines("stat").size(), 2U);
  EXPECT_TRUE(LinesWith(server.Output(), "stat error").empty()) << server.Output();
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

TEST(ListingRequestsTest, QuotaAnswersTheCertificatesQuotaAndWhatThePrefixTakes) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/tree/f1", std::string(5000, 'x'));
  server.WriteFile("owner2/tree/f2", "yy");
  server.WriteFile("owner2/tree/sub/f3", std::string(10000, 'z'));
  std::filesystem::create_directories(server.Root() / "owner2/empty");
  std::filesystem::create_directories(server.Root() / "q");
  // Summed from the blocks really allocated, because the figure depends on the file system under
  // the test folder. The directory sub is not part of it.
  const uint64_t tree_used = SecondSize(server.Root() / "owner2/tree/f1") +
                             SecondSize(server.Root() / "owner2/tree/f2") +
                             SecondSize(server.Root() / "owner2/tree/sub/f3");
  // With a sum of 0 the tree row could not tell a working walk from one that adds nothing.
  ASSERT_GT(tree_used, 0U);

  struct Row {
    const char* name;
    const char* client;
    std::string prefix;
    uint32_t code;
    QuotaAnswer want;
  };

  // The third number is the space used and the last the count of entries, which includes the
  // prefix's own directory: f1, f2, sub, f3 and tree make 5, an empty directory 1, a missing one
  // 0.
  const Row rows[] = {
      {"unlimited",
       "client_front_end_server",
       "q",
       0,
       {0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL, 0, kMinusTwo, kMinusTwo, 1}},
      {"read-only, a missing prefix", "client_reader", "x", 0, {0, 0, 0, kMinusTwo, kMinusTwo, 0}},
      {"two files and a subdirectory holding one",
       "client_owner2",
       "tree",
       0,
       {104857600, 52428800, tree_used, kMinusTwo, kMinusTwo, 5}},
      {"an empty directory",
       "client_owner2",
       "empty",
       0,
       {104857600, 52428800, 0, kMinusTwo, kMinusTwo, 1}},
      {"a missing prefix",
       "client_owner2",
       "missing",
       0,
       {104857600, 52428800, 0, kMinusTwo, kMinusTwo, 0}},
      {"'..': refused without a walk", "client_owner2", "tree::..", 0x98005C, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The certificate decides both the quota and the folder the prefix is looked up in, so every
    // row connects anew.
    std::unique_ptr<Client> client = server.Connect(row.client);
    ASSERT_TRUE(client);
    const std::size_t opened_before = server.JournalLines("opendir").size();
    const auto answer = TestClient::GetQuota(*client, row.prefix);
    ASSERT_TRUE(answer) << client->LastError();
    EXPECT_EQ(answer->code, row.code);
    if (row.code == 0) {
      ASSERT_TRUE(answer->value);
      EXPECT_EQ(*answer->value, row.want);
    } else {
      EXPECT_EQ(server.JournalLines("opendir").size(), opened_before);
    }
  }
  EXPECT_TRUE(server.WaitForText("Get quota for prefix '/owner2/tree'#")) << server.Output();
  // Five of the six rows succeed; the refused one must not be waited for here.
  EXPECT_TRUE(server.WaitForText("Command succeeded.", 5));
  EXPECT_EQ(server.CommandsStillLive({"GetQuotaCommand"}), "");
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

// The log text "Found 50000 files." below spells this number out, so the two change together.
constexpr int kManyFiles = 50000;

// Writes kManyFiles files of one byte under owner2/many; the sum of their second sizes.
uint64_t WriteManyFiles(const FileServerProcess& server) {
  const std::filesystem::path folder = server.Root() / "owner2/many";
  std::filesystem::create_directories(folder);
  uint64_t used = 0;
  for (int i = 0; i < kManyFiles; ++i) {
    const std::filesystem::path file = folder / ("file" + std::to_string(i));
    // The temporary stream is closed at the end of this statement, so the byte has left its buffer
    // before the next line asks for the file's blocks.
    std::ofstream(file, std::ios::binary) << "x";
    used += SecondSize(file);
  }
  return used;
}

// Each of the two large runs has a test of its own, so each stays well inside the time a test
// is given under the slowest sanitizer.
TEST(ListingRequestsTest, FiftyThousandEntriesAreListed) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  const uint64_t used = WriteManyFiles(server);
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  const auto list = TestClient::GetFileInfoList(*client, "many");
  ASSERT_TRUE(list) << client->LastError();
  ASSERT_EQ(list->code, 0U);
  ASSERT_TRUE(list->value);
  ASSERT_EQ(list->value->size(), static_cast<std::size_t>(kManyFiles));
  uint64_t listed_used = 0;
  for (std::size_t i = 0; i < list->value->size(); ++i) {
    const auto& [name, info] = (*list->value)[i];
    if (i > 0) {
      // Strictly less proves the order and rules out duplicates at once. The order is that of
      // text, so "file10" comes before "file2".
      ASSERT_LT((*list->value)[i - 1].first, name);
    }
    EXPECT_EQ(info.size, 1U) << name;
    listed_used += info.second_size;
  }
  // Matching sums show that the entries carry their own files' sizes, without 50000 separate
  // requests.
  EXPECT_EQ(listed_used, used);
  // The output is large: read once, at the end.
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  EXPECT_EQ(LinesWith(server.Program().Output(), "Found 50000 files.").size(), 1U);
}

TEST(ListingRequestsTest, FiftyThousandEntriesAreSummed) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  const uint64_t used = WriteManyFiles(server);
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  const auto quota = TestClient::GetQuota(*client, "many");
  ASSERT_TRUE(quota) << client->LastError();
  ASSERT_EQ(quota->code, 0U);
  ASSERT_TRUE(quota->value);
  // The extra one is the directory many itself.
  EXPECT_EQ(quota->value->count, static_cast<uint64_t>(kManyFiles) + 1);
  EXPECT_EQ(quota->value->used, used);
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

TEST(ListingRequestsTest, AThousandLevelsDeepAreWalked) {
  // Each level adds the two characters "/d", about 2000 in all, which leaves room for the root's
  // path below the 4096 bytes Linux accepts in one path. A much larger number would break the
  // test's own calls.
  constexpr int kLevels = 1000;
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  // One level at a time: the library's recursive helpers give up on paths this long.
  std::vector<std::filesystem::path> levels{server.Root() / "owner2/deep"};
  std::filesystem::create_directories(levels.back());
  for (int level = 0; level < kLevels; ++level) {
    levels.push_back(levels.back() / "d");
    ASSERT_TRUE(std::filesystem::create_directory(levels.back()));
  }
  const std::filesystem::path bottom = levels.back() / "f";
  std::ofstream(bottom) << "bottom";
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  const auto quota = TestClient::GetQuota(*client, "deep");
  ASSERT_TRUE(quota) << client->LastError();
  ASSERT_EQ(quota->code, 0U);
  ASSERT_TRUE(quota->value);
  // Every level, the file and the root.
  EXPECT_EQ(quota->value->count, static_cast<uint64_t>(kLevels) + 2);
  // Directories add to the count but not to the space used, so the one file at the bottom is the
  // whole sum.
  EXPECT_EQ(quota->value->used, SecondSize(bottom));
  // One opendir for each of the 1000 levels and one for deep itself: 1001, so no directory is
  // opened twice.
  EXPECT_EQ(server.JournalLines("opendir").size(), static_cast<std::size_t>(kLevels) + 1);
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
  // Removed from the bottom up, for the same reason.
  std::filesystem::remove(bottom);
  // A directory can be removed only once it is empty. The first element is deep itself, so the
  // loop ends with the whole tree gone.
  while (!levels.empty()) {
    std::filesystem::remove(levels.back());
    levels.pop_back();
  }
}

}  // namespace
}  // namespace Kestrova
