// The file operations of the stand-in, through the built module: opens by flags and file
// state, confinement below root, reads, appends, stat words and padding.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fesfs_standin/standin_harness_helper.h"

namespace Kestrova::Testing {
namespace {

// The codes the tests see as plain answers, as against a system error wrapped by ErrnoStatus. The
// confinement test uses this so that a refused path can't pass for a missing or an existing file.
bool IsInterfaceCode(int32_t status) {
  return status == 0 || status == kNoEntry || status == kExists || status == kNotSupported;
}

// Names directly inside the folder, not below it. A set makes two snapshots comparable whatever
// order the file system lists them in.
std::set<std::string> List(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Drives one open per row, each on its own file f0 to f7, so no row sees what an earlier one left
// behind. The disk is checked after each row and the journal once at the end, where its open lines
// must follow the order of the table.
TEST(StandinOpenTest, FlagsAndFileStateGiveStatusAndFile) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  enum class State {
    kMissing,
    kExisting,
    kMissingParent
  };

  struct Row {
    const char* name;
    // Picks what the loop prepares: an existing file is seeded with "old", while a missing parent
    // puts the path under /nodir, which the test does not create.
    State state;
    uint32_t flags;
    int32_t want;
    const char* content_after;  // "<missing>" when no file may exist
  };

  // The rows on existing files differ in what becomes of "old": 0x1B2 empties it, 0x182 keeps it,
  // and 0x151 refuses and leaves it alone. On missing files 0x193 creates, while 0x101 and 0x103
  // answer kNoEntry.
  const Row rows[] = {
      {"read of a missing file", State::kMissing, 0x101, kNoEntry, "<missing>"},
      {"read of an existing file", State::kExisting, 0x101, 0, "old"},
      {"new-only create of an existing file", State::kExisting, 0x151, kExists, "old"},
      {"create under a missing folder", State::kMissingParent, 0x192, kNoEntry, "<missing>"},
      {"truncating write", State::kExisting, 0x1B2, 0, ""},
      {"create of a missing file", State::kMissing, 0x193, 0, ""},
      {"read-write of a missing file", State::kMissing, 0x103, kNoEntry, "<missing>"},
      {"write of an existing file keeps it", State::kExisting, 0x182, 0, "old"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "f" + std::to_string(index++);
    const std::string path = row.state == State::kMissingParent ? "/nodir/" + name : "/" + name;
    if (row.state == State::kExisting) {
      WriteLocalFile(standin.RootOf(name), "old");
    }
    // Starts at 0 so that both outcomes can be told apart below: a granted open must set it, a
    // refused one must leave it 0.
    uint64_t handle = 0;
    EXPECT_EQ(standin.Open(path, row.flags, &handle), row.want);
    if (row.want == 0) {
      EXPECT_NE(handle, 0u);
      EXPECT_EQ(standin.Close(handle), 0);
    } else {
      EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(ReadLocalFile(standin.RootOf(name)), row.content_after);
  }
  // The journal holds each open with its flags and status.
  const std::vector<JournalLine> journal = standin.Journal();
  std::vector<std::string> opens;
  for (const JournalLine& line : journal) {
    // The journal also holds the mount and the closes, so just the opens are kept before comparing
    // with the rows.
    if (line.at("op") == "open") {
      opens.push_back(line.at("flags") + " " + line.at("status"));
    }
  }
  EXPECT_EQ(opens,
            (std::vector<std::string>{"0x101 0x02850002", "0x101 0x00000000", "0x151 0x02850011",
                                      "0x192 0x02850002", "0x1b2 0x00000000", "0x193 0x00000000",
                                      "0x103 0x02850002", "0x182 0x00000000"}));
}

// Also shows that a parent is not made on the way: /d/e works once /d exists, /x/y answers
// kNoEntry because /x does not.
TEST(StandinOpenTest, MkdirOfAnExistingFolderOrOfRootIsRefused) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  EXPECT_EQ(standin.Mkdir("/d"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(standin.RootOf("d")));
  EXPECT_EQ(standin.Mkdir("/d"), kExists);
  EXPECT_EQ(standin.Mkdir("/d/e"), 0);
  EXPECT_EQ(standin.Mkdir("/x/y"), kNoEntry);
  // Root goes by both "" and "/", and making it answers kNoEntry, not the kExists that an ordinary
  // existing folder gets.
  EXPECT_EQ(standin.Mkdir(""), kNoEntry);
  EXPECT_EQ(standin.Mkdir("/"), kNoEntry);
}

TEST(StandinOpenTest, UnknownAndClosedHandlesAreBadDescriptors) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  uint64_t handle = 0;
  // Opened and closed at once to obtain a number that was valid and no longer is.
  ASSERT_EQ(standin.Open("/f", 0x193, &handle), 0);
  ASSERT_EQ(standin.Close(handle), 0);
  char byte = 0;
  uint64_t got = 0;
  fesfs_stat_t stat{};
  // Three ways to be wrong: zero, a handle already closed, and a number this test was not given.
  // Read, Fstat and Close must answer EBADF to each of them.
  for (uint64_t bad : {uint64_t{0}, handle, uint64_t{999}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(standin.Read(bad, &byte, 1, 0, &got), ErrnoStatus(EBADF));
    EXPECT_EQ(standin.Fstat(bad, &stat), ErrnoStatus(EBADF));
    EXPECT_EQ(standin.Close(bad), ErrnoStatus(EBADF));
  }
}

// Every row is refused, with its own status and never with one of the interface's codes, and
// nothing outside root is created, changed or waited on. One worker only: a call that blocked
// it would stall every row after it.
TEST(StandinConfinementTest, EscapesLinksAndSpecialFilesAreRefused) {
  MountedStandin standin(";threads=1");
  ASSERT_EQ(standin.MountStatus(), 0);
  const std::string secret = standin.Outside() + "/secret";
  WriteLocalFile(secret, "secret");
  WriteLocalFile(standin.RootOf("target"), "target");
  ASSERT_EQ(mkdir(standin.RootOf("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(secret.c_str(), standin.RootOf("absolute").c_str()), 0);
  ASSERT_EQ(symlink("../secret", standin.RootOf("relative").c_str()), 0);
  // A link whose target lies inside root is refused like the others: the rule is about links as
  // such, not about where they lead.
  ASSERT_EQ(symlink("target", standin.RootOf("inside").c_str()), 0);
  ASSERT_EQ(symlink(standin.Outside().c_str(), standin.RootOf("folder_link").c_str()), 0);
  ASSERT_EQ(mkfifo(standin.RootOf("fifo").c_str(), 0644), 0);
  // Taken after the set-up, so any name that appears or vanishes outside root during the rows
  // shows up in the comparison at the end.
  const std::set<std::string> outside_before = List(standin.Outside());

  enum class Op {
    kOpen,
    kStat,
    kMkdir,
    kUnlink,
    kRename,
    kOpendir
  };

  struct Row {
    const char* name;
    Op op;
    std::string path;
    // Read by the kOpen rows; the other operations take no flags and carry 0.
    uint32_t flags;
    int32_t want;
  };

  // Dot-dot answers EXDEV even where the path would stay inside, as /dir/../b does. Links answer
  // ELOOP, whether they are the last part of the path or a folder on the way. FIFOs and folders
  // are refused by their type: EINVAL or ENXIO for a FIFO by direction, ENOTDIR when it is listed
  // as a folder, EISDIR for a folder opened as a file.
  const Row rows[] = {
      {"dot-dot out of root", Op::kOpen, "/../x", 0x193, ErrnoStatus(EXDEV)},
      {"dot-dot staying inside", Op::kOpen, "/dir/../b", 0x193, ErrnoStatus(EXDEV)},
      {"trailing dot-dot", Op::kMkdir, "/dir/..", 0, ErrnoStatus(EXDEV)},
      {"dot-dot to the secret", Op::kStat, "/../secret", 0, ErrnoStatus(EXDEV)},
      {"absolute link", Op::kOpen, "/absolute", 0x101, ErrnoStatus(ELOOP)},
      {"absolute link truncated", Op::kOpen, "/absolute", 0x1B2, ErrnoStatus(ELOOP)},
      {"relative link out", Op::kOpen, "/relative", 0x101, ErrnoStatus(ELOOP)},
      {"link inside root", Op::kOpen, "/inside", 0x101, ErrnoStatus(ELOOP)},
      {"link as a folder", Op::kOpen, "/folder_link/secret", 0x101, ErrnoStatus(ELOOP)},
      {"create through a folder link", Op::kOpen, "/folder_link/new", 0x193, ErrnoStatus(ELOOP)},
      {"stat of a link", Op::kStat, "/inside", 0, ErrnoStatus(ELOOP)},
      {"unlink of a link", Op::kUnlink, "/inside", 0, ErrnoStatus(ELOOP)},
      {"rename out of root", Op::kRename, "/target", 0, ErrnoStatus(EXDEV)},
      {"opendir through a link", Op::kOpendir, "/folder_link", 0, ErrnoStatus(ELOOP)},
      {"FIFO without writer, read", Op::kOpen, "/fifo", 0x101, ErrnoStatus(EINVAL)},
      {"FIFO without reader, write", Op::kOpen, "/fifo", 0x102, ErrnoStatus(ENXIO)},
      {"FIFO as a folder", Op::kOpendir, "/fifo", 0, ErrnoStatus(ENOTDIR)},
      {"folder opened for reading", Op::kOpen, "/dir", 0x101, ErrnoStatus(EISDIR)},
      {"folder opened for writing", Op::kOpen, "/dir", 0x102, ErrnoStatus(EISDIR)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t status = 0;
    uint64_t handle = 0;
    fesfs_stat_t stat{};
    switch (row.op) {
      case Op::kOpen:
        status = standin.Open(row.path, row.flags, &handle);
        EXPECT_EQ(handle, 0u);
        break;
      case Op::kStat:
        status = standin.Stat(row.path, &stat);
        break;
      case Op::kMkdir:
        status = standin.Mkdir(row.path);
        break;
      case Op::kUnlink:
        status = standin.Unlink(row.path);
        break;
      case Op::kRename:
        // The source is an ordinary file inside root, so the refusal can come only from the
        // destination.
        status = standin.RenameSafe(row.path, "/../stolen");
        break;
      case Op::kOpendir:
        status = standin.Opendir(row.path, &handle);
        EXPECT_EQ(handle, 0u);
        break;
    }
    EXPECT_EQ(status, row.want);
    EXPECT_FALSE(IsInterfaceCode(status));
  }
  // The secret must survive the row that opens the absolute link with 0x1B2, the flags that
  // emptied a file in the open test.
  EXPECT_EQ(ReadLocalFile(secret), "secret");
  EXPECT_EQ(ReadLocalFile(standin.RootOf("target")), "target");
  // Still a link after the unlink row: neither the link nor its target was removed.
  EXPECT_TRUE(std::filesystem::is_symlink(standin.RootOf("inside")));
  // Where /dir/../b would have landed had the dot-dot been resolved.
  EXPECT_FALSE(std::filesystem::exists(standin.RootOf("b")));
  EXPECT_EQ(List(standin.Outside()), outside_before);
}

TEST(StandinReadTest, ReadsAreShortOnlyAtTheEndOfTheFile) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  const std::string content(300000, 'x');
  // 300,010 bytes in all: the digits sit at offsets 300,000 to 300,009, so each digit read back
  // tells its own offset.
  WriteLocalFile(standin.RootOf("f"), content + "0123456789");
  uint64_t handle = 0;
  ASSERT_EQ(standin.Open("/f", 0x101, &handle), 0);

  struct Row {
    uint64_t size;
    uint64_t offset;
    std::string want;
  };

  // From 300,004 just 300,010 - 300,004 = 6 bytes are left, so a read of 100 gives "456789". At
  // the end or past it the answer is status 0 with no bytes, not an error. The last row wants the
  // whole file from a single call.
  const Row rows[] = {
      {4, 300002, "2345"}, {100, 300004, "456789"},
      {100, 300010, ""},   {100, 999999, ""},
      {0, 0, ""},          {300010, 0, content + "0123456789"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    // Eight guard bytes follow the size asked for; they must still be '#' after the read.
    std::string buffer(row.size + 8, '#');
    // A value that fits no row, so a call that left the count unset would fail.
    uint64_t got = 12345;
    ASSERT_EQ(standin.Read(handle, buffer.data(), row.size, row.offset, &got), 0);
    ASSERT_LE(got, row.size);
    EXPECT_EQ(buffer.substr(0, got), row.want);
    EXPECT_EQ(buffer.substr(row.size), "########");  // nothing written past the size asked
  }
  EXPECT_EQ(standin.Close(handle), 0);
}

TEST(StandinStatTest, StatAndFstatGiveSizeAllocationAndTime) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  WriteLocalFile(standin.RootOf("f"), std::string(5000, 'a'));
  struct stat local;
  ASSERT_EQ(stat(standin.RootOf("f").c_str(), &local), 0);
  fesfs_stat_t by_name{};
  ASSERT_EQ(standin.Stat("/f", &by_name), 0);
  EXPECT_EQ(by_name.size, 5000u);
  EXPECT_EQ(by_name.allocated, static_cast<uint64_t>(local.st_blocks) * 512);
  EXPECT_GE(by_name.allocated, 5000u);
  EXPECT_EQ(by_name.mtime, static_cast<uint64_t>(local.st_mtim.tv_sec));
  // The time has whole seconds only: an mtime of 1,000 gives 1,000,000 ms.
  EXPECT_EQ(by_name.GetTimeMs(), by_name.mtime * 1000);
  // The words sit where the server reads them.
  uint64_t words[8];
  // Copies the first 64 bytes, so words 2, 4 and 6 are byte offsets 16, 32 and 48. Moving a field
  // in the struct breaks these checks even if the named fields still agree.
  memcpy(words, &by_name, sizeof words);
  EXPECT_EQ(words[2], 5000u);
  EXPECT_EQ(words[4], by_name.allocated);
  EXPECT_EQ(words[6], by_name.mtime);

  uint64_t handle = 0;
  ASSERT_EQ(standin.Open("/f", 0x101, &handle), 0);
  fesfs_stat_t by_handle{};
  ASSERT_EQ(standin.Fstat(handle, &by_handle), 0);
  // Compares every byte, so both calls must also agree on the words no check above names. Both
  // structs start zeroed, which keeps bytes neither call fills from differing.
  EXPECT_EQ(memcmp(&by_handle, &by_name, sizeof by_name), 0);
  EXPECT_EQ(standin.Close(handle), 0);

  fesfs_stat_t root{};
  EXPECT_EQ(standin.Stat("", &root), 0);
  EXPECT_EQ(standin.Stat("/", &root), 0);
  EXPECT_EQ(standin.Stat("/missing", &root), kNoEntry);
}

TEST(StandinPadTest, PadsUpToTheNextUnitAndReportsTheBytesAdded) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  uint64_t handle = 0;
  ASSERT_EQ(standin.Open("/f", 0x193, &handle), 0);
  // Not 0, so a call that forgot to report would show in the next check.
  uint64_t added = 99;
  ASSERT_EQ(standin.Pad(handle, &added), 0);
  EXPECT_EQ(added, 0u);  // an empty file is on a boundary
  fesfs_append_result_t out{};
  ASSERT_EQ(standin.Append(handle, std::string(5000, 'a'), &out), 0);
  ASSERT_EQ(standin.Pad(handle, &added), 0);
  // The unit is 4096 bytes: 5000 rounds up to 8192, which adds 3192. The second call finds the
  // file on a boundary and adds nothing.
  EXPECT_EQ(added, 8192u - 5000u);
  ASSERT_EQ(standin.Pad(handle, &added), 0);
  EXPECT_EQ(added, 0u);
  fesfs_stat_t stat{};
  ASSERT_EQ(standin.Fstat(handle, &stat), 0);
  EXPECT_EQ(stat.size, 8192u);
  EXPECT_EQ(ReadLocalFile(standin.RootOf("f")), std::string(5000, 'a') + std::string(3192, '\0'));
  ASSERT_EQ(standin.Append(handle, "z", &out), 0);
  EXPECT_EQ(out.appended, 1u);
  // The value is the file's end after the append: the padded 8192 plus one byte, so padding counts
  // as content.
  EXPECT_EQ(out.value, 8193u);
  EXPECT_EQ(standin.Close(handle), 0);
}

TEST(StandinAppendTest, TwoHandlesAppendingAtOnceNeverOverlap) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  uint64_t handles[2] = {};
  ASSERT_EQ(standin.Open("/log", 0x193, &handles[0]), 0);
  // The second handle opens the file the first one created, with the flags that keep existing
  // content, so both append to the same file.
  ASSERT_EQ(standin.Open("/log", 0x182, &handles[1]), 0);
  constexpr int kBlocks = 300;
  constexpr uint64_t kBlock = 1000;
  // Each thread fills its own list, so no lock is needed; the lists are read after both joins.
  std::vector<uint64_t> ends[2];
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 2; ++writer) {
    writers.emplace_back([&, writer] {
      for (int i = 0; i < kBlocks; ++i) {
        // Writer 0 uses the letters a to j and writer 1 k to t. Writer 1 at i = 23 writes 'a' + 10
        // + 3 = 'n', so a block torn by the other writer shows two letters.
        const std::string block(kBlock, static_cast<char>('a' + writer * 10 + i % 10));
        fesfs_append_result_t out{};
        // The last argument alternates between 0 and 1, so both kinds of append race each other.
        // The journal shows it as "fast".
        EXPECT_EQ(standin.Append(handles[writer], block, &out, static_cast<uint8_t>(i % 2)), 0);
        EXPECT_EQ(out.appended, kBlock);
        ends[writer].push_back(out.value);
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  std::set<uint64_t> all_ends;
  for (const std::vector<uint64_t>& own : ends) {
    // A writer waits for each append before the next, so its own ends can only grow, whatever the
    // other writer does in between.
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
    all_ends.insert(own.begin(), own.end());
  }
  EXPECT_EQ(all_ends.size(), 2u * kBlocks);  // no two appends ended at the same offset
  const std::string content = ReadLocalFile(standin.RootOf("log"));
  // 600 blocks of 1000 bytes and nothing more: together with the distinct ends this leaves no room
  // for a gap or a lost block.
  ASSERT_EQ(content.size(), 2 * kBlocks * kBlock);
  for (uint64_t end : all_ends) {
    ASSERT_EQ(end % kBlock, 0u);
    // An end of 3000 stands for bytes 2000 to 2999, which must be one letter throughout.
    const std::string block = content.substr(end - kBlock, kBlock);
    EXPECT_EQ(block, std::string(kBlock, block[0])) << "block ending at " << end;
  }
  EXPECT_EQ(standin.Close(handles[0]), 0);
  EXPECT_EQ(standin.Close(handles[1]), 0);
  // A handle opened for reading only cannot append.
  uint64_t reader = 0;
  ASSERT_EQ(standin.Open("/log", 0x101, &reader), 0);
  fesfs_append_result_t out{};
  EXPECT_EQ(standin.Append(reader, "x", &out), ErrnoStatus(EBADF));
  EXPECT_EQ(standin.Close(reader), 0);
}

TEST(StandinJournalTest, OneLineOfFixedKeysPerCall) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  uint64_t handle = 0;
  // The blank in the name must come out as \x20, because blanks separate the fields of a journal
  // line.
  ASSERT_EQ(standin.Open("/a b", 0x193, &handle), 0);
  fesfs_append_result_t out{};
  ASSERT_EQ(standin.Append(handle, "hello", &out, 1), 0);
  char buffer[16];
  uint64_t got = 0;
  // Asks for 16 bytes from offset 1 of "hello" and gets the 4 that remain; the journal keeps both,
  // as size=16 and out=4.
  ASSERT_EQ(standin.Read(handle, buffer, sizeof buffer, 1, &got), 0);
  EXPECT_EQ(standin.Close(handle), 0);
  EXPECT_EQ(standin.Open("/missing", 0x101, &handle), kNoEntry);
  // Unmounts before the journal is read, so that the op=umount line is part of the text compared.
  ASSERT_EQ(standin.Umount(), 0);

  const std::string text = ReadLocalFile(standin.JournalPath());
  // Taken after the failed open of /missing, which was given the same variable. The text matches
  // only if a refused open leaves the caller's handle as it was, although its own line says
  // handle=0.
  const std::string h = std::to_string(handle);
  // Every line carries all the keys in the same order, with "-" for a path the call lacks and 0
  // for a number. For the append, out is the bytes written and out2 the file's new end, both 5
  // here.
  const std::string want =
      "op=mount path=" + standin.Root() +
      " path2=- handle=0 handle2=0 flags=0x0 fast=0 size=0 offset=0 out=0 out2=0 "
      "status=0x00000000\n"
      "op=open path=/a\\x20b path2=- handle=" +
      h +
      " handle2=0 flags=0x193 fast=0 size=0 offset=0 out=0 out2=0 status=0x00000000\n"
      "op=append path=- path2=- handle=" +
      h +
      " handle2=0 flags=0x0 fast=1 size=5 offset=0 out=5 out2=5 status=0x00000000\n"
      "op=read path=- path2=- handle=" +
      h +
      " handle2=0 flags=0x0 fast=0 size=16 offset=1 out=4 out2=0 status=0x00000000\n"
      "op=close path=- path2=- handle=" +
      h +
      " handle2=0 flags=0x0 fast=0 size=0 offset=0 out=0 out2=0 status=0x00000000\n"
      "op=open path=/missing path2=- handle=0 handle2=0 flags=0x101 fast=0 size=0 offset=0 "
      "out=0 out2=0 status=0x02850002\n"
      "op=umount path=- path2=- handle=0 handle2=0 flags=0x0 fast=0 size=0 offset=0 out=0 "
      "out2=0 status=0x00000000\n";
  EXPECT_EQ(text, want);
}

}  // namespace
}  // namespace Kestrova::Testing
