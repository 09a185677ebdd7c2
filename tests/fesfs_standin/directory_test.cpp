// Directory listing through the stand-in: whole records, every name once, the end marker, and
// batches cut where an entry does not fit.

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fesfs_standin/standin_harness_helper.h"

namespace Kestrova::Testing {
namespace {

struct Entry {
  std::string name;
  uint8_t type;
};

// Walks one batch as the server's reader does, checking every record lies whole inside it.
// Returns true when the end marker was met.
bool WalkBatch(const std::vector<char>& buffer, uint64_t filled, std::vector<Entry>& entries) {
  uint64_t at = 0;
  while (at < filled) {
    EXPECT_LE(at + FESFS_DIRENT_HEADER_SIZE, filled) << "a header cut by the batch's end";
    fesfs_dirent_t header;
    memcpy(&header, buffer.data() + at, FESFS_DIRENT_HEADER_SIZE);
    if (header.namelen == 0) {
      EXPECT_EQ(at + FESFS_DIRENT_HEADER_SIZE, filled) << "bytes after the end marker";
      return true;
    }
    EXPECT_LE(at + FESFS_DIRENT_HEADER_SIZE + header.namelen, filled) << "a name cut";
    const char* name = buffer.data() + at + FESFS_DIRENT_HEADER_SIZE;
    EXPECT_EQ(name[header.namelen - 1], '\0');
    EXPECT_EQ(strlen(name) + 1, header.namelen);
    EXPECT_NE(header.inode, 0u);
    entries.push_back({name, header.type});
    at += FESFS_DIRENT_HEADER_SIZE + header.namelen;
  }
  return false;
}

// Lists `path` with batches of `capacity` bytes; returns the entries and the batch count.
std::vector<Entry> ListAll(MountedStandin& standin, const std::string& path, uint64_t capacity,
                           int* batches = nullptr) {
  uint64_t directory = 0;
  EXPECT_EQ(standin.Opendir(path, &directory), 0);
  std::vector<Entry> entries;
  std::vector<char> buffer(capacity + 64, '\x55');
  int count = 0;
  bool ended = false;
  while (!ended && count < 100000) {
    fesfs_buffer_t record{buffer.data(), capacity};
    if (standin.Readdir(directory, &record) != 0) {
      ADD_FAILURE() << "readdir failed";
      break;
    }
    ++count;
    EXPECT_LE(record.size, capacity);
    EXPECT_GT(record.size, 0u);
    EXPECT_EQ(buffer[capacity], '\x55') << "written past the capacity";
    ended = WalkBatch(buffer, record.size, entries);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(standin.Closedir(directory), 0);
  if (batches != nullptr) {
    *batches = count;
  }
  return entries;
}

TEST(StandinReaddirTest, ListsFiveThousandLongNamesOnceEachInWholeRecords) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  ASSERT_EQ(mkdir(standin.RootOf("big").c_str(), 0755), 0);
  std::set<std::string> made;
  for (int i = 0; i < 5000; ++i) {
    // Lengths from 1 to 255 bytes, each name unique by its prefix.
    std::string name = std::to_string(i) + "_";
    name.resize(std::max<size_t>(name.size(), 1 + (i * 37) % 255), 'n');
    name.resize(std::min<size_t>(name.size(), 255));
    WriteLocalFile(standin.RootOf("big/" + name), "");
    made.insert(name);
  }
  ASSERT_EQ(made.size(), 5000u);
  int batches = 0;
  const std::vector<Entry> entries = ListAll(standin, "/big", FESFS_READDIR_BUFFER_SIZE, &batches);
  std::multiset<std::string> listed;
  for (const Entry& entry : entries) {
    listed.insert(entry.name);
    EXPECT_EQ(entry.type, FESFS_DIRENT_FILE);
  }
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);
  EXPECT_EQ(listed.size(), 5000u);  // none twice, no "." and no ".."
  EXPECT_GT(batches, 1);
}

TEST(StandinReaddirTest, SmallBatchesCutBetweenRecordsAndTheEndMarkerMayStandAlone) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  ASSERT_EQ(mkdir(standin.RootOf("d").c_str(), 0755), 0);
  for (const char* name : {"aaaa", "bbbb", "cccc"}) {
    WriteLocalFile(standin.RootOf(std::string("d/") + name), "");
  }

  // Each record is 11 + 5 = 16 bytes. 16 bytes hold one, and the 11-byte end marker then
  // comes alone in a fourth batch; 48 hold all three but not the marker after them.
  struct Row {
    uint64_t capacity;
    int batches;
  };

  const Row rows[] = {{16, 4}, {40, 2}, {48, 2}, {59, 1}, {FESFS_READDIR_BUFFER_SIZE, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capacity);
    int batches = 0;
    const std::vector<Entry> entries = ListAll(standin, "/d", row.capacity, &batches);
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(batches, row.batches);
  }
  // A buffer that holds no record at all is refused rather than answered with nothing.
  uint64_t directory = 0;
  ASSERT_EQ(standin.Opendir("/d", &directory), 0);
  std::vector<char> buffer(15);
  fesfs_buffer_t record{buffer.data(), buffer.size()};
  EXPECT_EQ(standin.Readdir(directory, &record), ErrnoStatus(EINVAL));
  EXPECT_EQ(standin.Closedir(directory), 0);
}

TEST(StandinReaddirTest, TypesFilesFoldersAndEverythingElse) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  WriteLocalFile(standin.RootOf("file"), "x");
  ASSERT_EQ(mkdir(standin.RootOf("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(standin.RootOf("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("file", standin.RootOf("link").c_str()), 0);
  std::map<std::string, int> types;
  for (const Entry& entry : ListAll(standin, "", FESFS_READDIR_BUFFER_SIZE)) {
    types[entry.name] = entry.type;
  }
  EXPECT_EQ(types,
            (std::map<std::string, int>{{"fifo", 3}, {"file", 1}, {"folder", 2}, {"link", 3}}));
  // An empty folder lists as the end marker alone; "/" is root as "" is.
  EXPECT_TRUE(ListAll(standin, "/folder", FESFS_READDIR_BUFFER_SIZE).empty());
  EXPECT_EQ(ListAll(standin, "/", FESFS_READDIR_BUFFER_SIZE).size(), 4u);
}

TEST(StandinReaddirTest, RefusesWhatIsNoOpenFolder) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  WriteLocalFile(standin.RootOf("file"), "x");
  uint64_t directory = 0;
  EXPECT_EQ(standin.Opendir("/missing", &directory), kNoEntry);
  EXPECT_EQ(standin.Opendir("/file", &directory), ErrnoStatus(ENOTDIR));
  uint64_t file = 0;
  ASSERT_EQ(standin.Open("/file", 0x101, &file), 0);
  std::vector<char> buffer(FESFS_READDIR_BUFFER_SIZE);
  fesfs_buffer_t record{buffer.data(), buffer.size()};
  EXPECT_EQ(standin.Readdir(file, &record), ErrnoStatus(EBADF));  // a file's handle
  EXPECT_EQ(standin.Closedir(file), ErrnoStatus(EBADF));
  ASSERT_EQ(standin.Opendir("", &directory), 0);
  EXPECT_EQ(standin.Close(directory), ErrnoStatus(EBADF));  // a folder's handle
  EXPECT_EQ(standin.Closedir(directory), 0);
  EXPECT_EQ(standin.Readdir(directory, &record), ErrnoStatus(EBADF));
  EXPECT_EQ(standin.Close(file), 0);
}

}  // namespace
}  // namespace Kestrova::Testing
