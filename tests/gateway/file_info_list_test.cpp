// The listing root of a prefix, and the listing command over the fake plug-in's scripted batches.
#include "gateway/file_info_list.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dirent_batch_helper.h"

namespace Kestrova {
namespace {

using FesRequests::GetFileInfoList;
using FesRequests::GetFileInfoListCommand;
using Testing::Batch;
using Testing::EndMarker;
using Testing::Failure;
using Testing::FakeFesfs;
using Testing::OpenedAs;
using Testing::Record;
using Testing::Statted;
using Testing::UserNamed;

TEST(ListingRootTest, PlacesThePrefixUnderTheHeadAndDropsOneFinalSlash) {
  struct Row {
    const char* name;
    const char* user;
    std::string prefix;
    bool data_default;
    std::string want;
    uint32_t code;
  };

  const Row rows[] = {
      {"an empty prefix under a plain head lists data", "owner", "", true, "/owner/data", 0},
      {"without the default the head itself", "owner", "", false, "/owner", 0},
      {"a prefix", "owner", "x", true, "/owner/x", 0},
      {"a prefix ending in '::' equals the one without", "owner", "x::", true, "/owner/x", 0},
      {"a deeper prefix", "owner", "x::y", true, "/owner/x/y", 0},
      {"a '#' head gets no default", "team#1", "", true, "/team#1", 0},
      {"no prefixes: the namespace root is the empty name", "Front End Server", "", true, "", 0},
      {"no prefixes, a prefix", "Front End Server", "q", true, "/q", 0},
      {"'..' is refused", "owner", "..", true, "", 0x98005C},
      {"'..' inside is refused", "owner", "a::..::b", true, "", 0x98005C},
      {"a NUL is refused", "owner", std::string("..\0", 3), true, "", 0x98005C},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto user = UserNamed(row.user);
    uint32_t code = 0;
    std::string root;
    try {
      root = FesRequests::MakeListingRoot(*user, row.prefix, row.data_default);
    } catch (const Error& error) {
      code = error.GetCode();
    }
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(root, row.want);
  }
}

class FileInfoListCommandTest : public Testing::CommandFixture {
 protected:
  std::vector<std::string> PathsOf(FakeFesfs::Slot slot) {
    std::vector<std::string> paths;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      if (call.slot == slot) {
        paths.push_back(call.path);
      }
    }
    return paths;
  }
};

TEST_F(FileInfoListCommandTest, StatsFilesRecordsDirectoriesAndLeavesOutTheRest) {
  fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(2));
  fake_.Script(FakeFesfs::Slot::Readdir,
               Batch(Record("b", 1) + Record("a", 1) + Record("c", 2) + Record("pipe", 3) +
                     Record("gone", 1) + Record("bad", 1) + Record("..", 2) + EndMarker()));
  fake_.Script(FakeFesfs::Slot::Stat, Statted(20, 2, 4096));
  fake_.Script(FakeFesfs::Slot::Stat, Statted(10, 1, 512));
  fake_.Script(FakeFesfs::Slot::Stat, Failure(FESFS_STATUS_NO_ENTRY));
  fake_.Script(FakeFesfs::Slot::Stat, Failure(9));
  // A '#' head: an empty prefix lists the head's own directory.
  auto command = std::make_shared<GetFileInfoListCommand>(UserNamed("team#1"));
  EXPECT_EQ(Run(*command), 0U);
  EXPECT_EQ(command->prefix, "/team#1");
  const std::map<std::string, GetFileInfoList::Info> want = {
      {"a", {10000, 1, 512}}, {"b", {20000, 2, 4096}}, {"bad", {0, 0, 0}}, {"c", {0, 0, 0}}};
  EXPECT_EQ(command->files, want);
  EXPECT_EQ(PathsOf(FakeFesfs::Slot::Opendir), std::vector<std::string>{"/team#1"});
  EXPECT_EQ(PathsOf(FakeFesfs::Slot::Stat),
            (std::vector<std::string>{"/team#1/b", "/team#1/a", "/team#1/gone", "/team#1/bad"}));
  EXPECT_TRUE(LoggedStarting("Peer: 127.0.0.1. Certificate: 0x", LoggingLib::kEvent));
  EXPECT_TRUE(Logged("Found 4 files.", LoggingLib::kEvent));
  EXPECT_TRUE(LoggedStarting("stat error: {E:980071: ", LoggingLib::kMajor));
  EXPECT_EQ(Testing::CountLinesWith("stat error: "), 1U);
  command.reset();
  Drain();
  // The reader let go: its directory is closed.
  EXPECT_EQ(PathsOf(FakeFesfs::Slot::Closedir).size(), 1U);
}

TEST_F(FileInfoListCommandTest, AMissingRootIsEmptyAndOtherFailuresAreTheAnswer) {
  struct Row {
    const char* name;
    std::string prefix;
    std::vector<FakeFesfs::Reply> opendirs;
    std::vector<FakeFesfs::Reply> readdirs;
    uint32_t code;
    // The command's own last line, and its severity.
    const char* logged;
    uint8_t severity;
  };

  const Row rows[] = {
      {"a missing root",
       "missing",
       {Failure(FESFS_STATUS_NO_ENTRY)},
       {},
       0,
       "Found 0 files.",
       LoggingLib::kEvent},
      {"an unreadable root",
       "locked",
       {Failure(0x33)},
       {},
       0x980071,
       "Can't read dir: {E:980071: ",
       LoggingLib::kMajor},
      {"a hostile record",
       "hostile",
       {OpenedAs(1)},
       {Batch(Record("../x", 1) + EndMarker())},
       0x980071,
       "Can't read dir: {E:980071: ",
       LoggingLib::kMajor},
      {"'..' never reaches the plug-in", "..", {}, {}, 0x98005C, nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const FakeFesfs::Reply& reply : row.opendirs) {
      fake_.Script(FakeFesfs::Slot::Opendir, reply);
    }
    for (const FakeFesfs::Reply& reply : row.readdirs) {
      fake_.Script(FakeFesfs::Slot::Readdir, reply);
    }
    const std::size_t calls = fake_.Calls().size();
    auto command = std::make_shared<GetFileInfoListCommand>(UserNamed("owner"));
    command->prefix = row.prefix;
    EXPECT_EQ(Run(*command), row.code);
    EXPECT_TRUE(command->files.empty());
    EXPECT_EQ(command->prefix, row.code == 0x98005C ? ".." : "/owner/" + row.prefix);
    if (row.logged != nullptr) {
      EXPECT_TRUE(LoggedStarting(row.logged, row.severity));
    } else {
      EXPECT_EQ(fake_.Calls().size(), calls);
    }
  }
}

}  // namespace
}  // namespace Kestrova
