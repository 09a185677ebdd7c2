// Swap, rename and clone through the stand-in: handles keep their inode and follow its name.

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fesfs_standin/standin_harness_helper.h"

namespace Kestrova::Testing {
namespace {

// Exchanges, renames and clones files through the mount, then compares what the local names and
// the open handles yield. Local files are written and read directly in the root folder, so name
// checks do not depend on the module's own reads, while reading through a handle shows which inode
// it kept. That read takes at most 4096 bytes from offset 0, enough for the short contents used
// with it. Steps within a test build on each other: later statuses depend on the names that
// earlier exchanges and renames left behind.
std::string ReadHandle(MountedStandin& standin, uint64_t handle) {
  std::string buffer(4096, '\0');
  uint64_t got = 0;
  EXPECT_EQ(standin.Read(handle, buffer.data(), buffer.size(), 0, &got), 0);
  buffer.resize(got);
  return buffer;
}

TEST(StandinSwapTest, HandlesFollowTheirInodesAndLaterCallsUseTheExchangedNames) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  WriteLocalFile(standin.RootOf("a"), "content A");
  WriteLocalFile(standin.RootOf("b"), "content B");
  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_EQ(standin.Open("/a", 0x103, &a), 0);
  ASSERT_EQ(standin.Open("/b", 0x103, &b), 0);
  ASSERT_EQ(standin.Swap(a, b), 0);
  EXPECT_EQ(ReadLocalFile(standin.RootOf("a")), "content B");
  EXPECT_EQ(ReadLocalFile(standin.RootOf("b")), "content A");
  EXPECT_EQ(ReadHandle(standin, a), "content A");  // the descriptor kept its inode
  EXPECT_EQ(ReadHandle(standin, b), "content B");
  // a's file is now named /b; renaming that name moves a's path, so a second exchange finds
  // each handle's file where the table says it is.
  ASSERT_EQ(standin.RenameSafe("/b", "/c"), 0);
  // Before this call handle a is at /c and handle b at /a. The exchange puts "content A" back
  // under /a and "content B" under /c, and nothing is left at /b.
  ASSERT_EQ(standin.Swap(a, b), 0);
  EXPECT_EQ(ReadLocalFile(standin.RootOf("a")), "content A");
  EXPECT_EQ(ReadLocalFile(standin.RootOf("c")), "content B");
  EXPECT_EQ(ReadLocalFile(standin.RootOf("b")), "<missing>");

  // Two handles of one file cannot be exchanged; a handle whose name now holds another file
  // is not exchanged blindly.
  uint64_t a_again = 0;
  // After two exchanges /a again names the file of handle a, so this second handle refers to the
  // same inode.
  ASSERT_EQ(standin.Open("/a", 0x101, &a_again), 0);
  EXPECT_EQ(standin.Swap(a, a_again), ErrnoStatus(EINVAL));
  EXPECT_EQ(standin.Unlink("/c"), 0);
  // Handle b still has its unlinked inode while its recorded name /c now leads to a new file.
  // Exchanging by name would move the stranger, hence ESTALE and the check that its content stayed
  // put.
  WriteLocalFile(standin.RootOf("c"), "stranger");
  EXPECT_EQ(standin.Swap(a, b), ErrnoStatus(ESTALE));
  EXPECT_EQ(ReadLocalFile(standin.RootOf("c")), "stranger");
  EXPECT_EQ(standin.Swap(a, 777), ErrnoStatus(EBADF));
  for (uint64_t handle : {a, b, a_again}) {
    EXPECT_EQ(standin.Close(handle), 0);
  }
}

TEST(StandinRenameTest, ReplacesTheDestinationAndHandlesUnderTheSourceFollow) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  ASSERT_EQ(standin.Mkdir("/d"), 0);
  WriteLocalFile(standin.RootOf("d/f"), "inner");
  WriteLocalFile(standin.RootOf("other"), "other");
  WriteLocalFile(standin.RootOf("old"), "old");
  uint64_t inner = 0;
  uint64_t other = 0;
  // Opened before the folder is renamed, so the recorded path /d/f has to be rewritten to /e/f by
  // the rename of its parent.
  ASSERT_EQ(standin.Open("/d/f", 0x103, &inner), 0);
  ASSERT_EQ(standin.Open("/other", 0x103, &other), 0);
  ASSERT_EQ(standin.RenameSafe("/d", "/e"), 0);
  // The handle under the renamed folder now names /e/f: an exchange through it works.
  ASSERT_EQ(standin.Swap(inner, other), 0);
  EXPECT_EQ(ReadLocalFile(standin.RootOf("e/f")), "other");
  EXPECT_EQ(ReadLocalFile(standin.RootOf("other")), "inner");

  // After the exchange /other holds "inner", so that text, and not "other", must replace the
  // content of /old.
  ASSERT_EQ(standin.RenameSafe("/other", "/old"), 0);  // replaces
  EXPECT_EQ(ReadLocalFile(standin.RootOf("old")), "inner");
  EXPECT_EQ(standin.RenameSafe("/missing", "/x"), kNoEntry);
  // The source exists here, so the status comes from the destination's folder.
  EXPECT_EQ(standin.RenameSafe("/old", "/nodir/x"), kNoEntry);
  EXPECT_EQ(standin.RenameSafe("", "/x"), kNoEntry);
  EXPECT_EQ(standin.Close(inner), 0);
  EXPECT_EQ(standin.Close(other), 0);
}

TEST(StandinCloneTest, CopiesTheSourceAndNeverReplacesOrLeavesAHalfCopy) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  // 3145745 bytes: larger than one small buffer and 17 bytes past a block boundary, so a copy that
  // stops early or drops the tail shows up.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    // i * 7 alone repeats every 256 bytes and would make all 4096-byte blocks alike. The second
    // term shifts each block by one: byte 0 is 0 and byte 4096 is 1, so neighbouring blocks that
    // trade places are noticed.
    content[i] = static_cast<char>(i * 7 + i / 4096);
  }
  WriteLocalFile(standin.RootOf("src"), content);
  WriteLocalFile(standin.RootOf("taken"), "taken");
  ASSERT_EQ(mkdir(standin.RootOf("dir").c_str(), 0755), 0);

  struct Row {
    const char* name;
    const char* source;
    const char* destination;
    int32_t want;
  };

  const Row rows[] = {
      {"copy", "/src", "/copy", 0},
      {"existing destination", "/src", "/taken", kExists},
      {"missing source", "/missing", "/from_missing", kNoEntry},
      {"missing destination folder", "/src", "/nodir/x", kNoEntry},
      {"folder as source", "/dir", "/from_dir", ErrnoStatus(EISDIR)},
      {"escaping destination", "/src", "/../out", ErrnoStatus(EXDEV)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(standin.Clone(row.source, row.destination), row.want);
  }
  EXPECT_EQ(ReadLocalFile(standin.RootOf("copy")), content);
  EXPECT_EQ(ReadLocalFile(standin.RootOf("taken")), "taken");
  // A refused clone must leave no empty or partial destination behind.
  EXPECT_FALSE(std::filesystem::exists(standin.RootOf("from_missing")));
  EXPECT_FALSE(std::filesystem::exists(standin.RootOf("from_dir")));
  // Had the ".." been followed, the copy would have landed outside the root, so that place is
  // looked at too.
  EXPECT_FALSE(std::filesystem::exists(standin.Outside() + "/out"));
}

// Where the local file system shares extents (FICLONE works), the clone takes that road.
TEST(StandinCloneTest, SharesExtentsWhereTheFileSystemCan) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  WriteLocalFile(standin.RootOf("src"), std::string(8192, 'c'));
  {
    const int from = open(standin.RootOf("src").c_str(), O_RDONLY);
    const int to = open(standin.RootOf("probe").c_str(), O_WRONLY | O_CREAT, 0644);
    // Support depends on the file system under the root, so it is tried on two files there instead
    // of being assumed.
    const bool works = ioctl(to, FICLONE, from) == 0;
    close(from);
    close(to);
    unlink(standin.RootOf("probe").c_str());
    // The skip leaves the test at once, so the descriptors are closed and the probe file removed
    // before it.
    if (!works) {
      GTEST_SKIP() << "this file system shares no extents (the copy road is tested above)";
    }
  }
  ASSERT_EQ(standin.Clone("/src", "/clone"), 0);
  EXPECT_EQ(ReadLocalFile(standin.RootOf("clone")), std::string(8192, 'c'));
}

}  // namespace
}  // namespace Kestrova::Testing
