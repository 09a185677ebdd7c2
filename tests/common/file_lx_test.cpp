/*
 * Tests LinuxFile, partly on real files in a scratch directory and partly on made-up extent
 * replies. The real-file tests write through the object and then check the outcome by reading
 * back, by system calls of their own or through a second open. Failures are caught as Error values
 * and compared by code, function name and rendered message. Where the file system lacks a feature,
 * the test skips. The made-up replies come from a replaceable request function, which is
 * process-wide state and must be put back after use.
 */
#include "common/file_lx.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/scratch_dir_helper.h"

namespace Kestrova {
namespace {

// The system's text for an error number, as the error values carry it.
std::string SystemText(int number) {
  return std::generic_category().message(number);
}

// Renders only the message with its parameters, without the code and position that ToString puts
// in front. Tests can therefore expect a message to begin at index 0.
std::string MessageOf(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

class LinuxFileTest : public ::testing::Test {
 protected:
  // O_EXCL makes a repeated name fail, so a test uses a new name for each file and constructs
  // LinuxFile directly to open an existing one again.
  std::shared_ptr<LinuxFile> Create(const std::string& name) {
    return std::make_shared<LinuxFile>(scratch_.PathOf(name), O_RDWR | O_CREAT | O_EXCL);
  }

  // Fills `length` bytes at `offset` with `fill`, failing the test on a short write.
  static void Fill(File& file, uint64_t offset, uint64_t length, char fill) {
    const std::string bytes(length, fill);
    // A failed ASSERT_EQ leaves only this function, so the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(file.Write(offset, ConstBuffer(bytes.data(), bytes.size())), length);
  }

  // The file system's block, the unit in which storage is allocated and holes are punched.
  uint64_t BlockSize() const {
    struct statvfs status = {};
    // EXPECT is needed because ASSERT cannot be used in a function that returns a value. If the
    // call fails, the zeroed status still gives a usable 4096.
    EXPECT_EQ(statvfs(scratch_.Path().c_str(), &status), 0);
    return std::max<uint64_t>(status.f_bsize, 4096);
  }

  ScratchDir scratch_;
};

TEST_F(LinuxFileTest, OpenOfAMissingPathNamesPathFlagsAndSystemError) {
  const std::string path = scratch_.PathOf("missing");
  // Without O_CREAT the missing path fails with ENOENT. The flags print as 0x402, from O_RDWR
  // (0x2) and O_APPEND (0x400).
  const Error error = InvokeCatchingError([&] { LinuxFile file(path, O_RDWR | O_APPEND); });
  EXPECT_EQ(error.GetCode(), 0x980001U);
  EXPECT_STREQ(error.GetFile().GetText(), "common/file_lx");
  EXPECT_STREQ(error.GetFunction().GetText(), "LinuxFile");
  const std::string message = MessageOf(error);
  EXPECT_EQ(message.find("Error on open file '" + path + "' with flags 0x402: {"), 0U) << message;
  EXPECT_NE(message.find(SystemText(ENOENT)), std::string::npos) << message;
}

TEST_F(LinuxFileTest, CreatesWithOwnerOnlyMode) {
  // With the mask cleared, the file shows exactly the mode that was requested. Under a mask of 077
  // a requested 0666 would also end up as 0600. The mask belongs to the whole process, so it is
  // restored before the first assertion.
  const mode_t old_mask = umask(0);
  const auto file = Create("mode");
  umask(old_mask);
  struct stat status = {};
  ASSERT_EQ(fstat(file->GetPlatformHandle(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);
}

TEST_F(LinuxFileTest, PositionalWriteAndReadAndTheEndOfTheFile) {
  const auto file = Create("data");
  Fill(*file, 0, 10, 'a');
  // The file now holds "aaaabbaaaa", so six bytes from offset 2 are "aabbaa".
  Fill(*file, 4, 2, 'b');
  char bytes[16] = {};

  struct Row {
    const char* name;
    uint64_t offset;
    uint64_t size;
    uint64_t want_count;
    const char* want;
  };

  // TryRead reports the end of the file through its count: 16 bytes asked at offset 8 of 10 give
  // 2, and at or beyond the end the count is 0 without an error.
  const Row rows[] = {
      {"inside", 2, 6, 6, "aabbaa"}, {"meets the end", 8, 16, 2, "aa"},
      {"at the end", 10, 4, 0, ""},  {"beyond the end", 1000, 4, 0, ""},
      {"empty buffer", 0, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t count = file->TryRead(row.offset, MutableBuffer(bytes, row.size));
    EXPECT_EQ(count, row.want_count);
    EXPECT_EQ(std::string(bytes, count), row.want);
  }
  // Read, unlike TryRead, demands the full length: 2 of 4 bytes is an error.
  const Error error = InvokeCatchingError([&] { file->Read(8, MutableBuffer(bytes, 4)); });
  EXPECT_EQ(MessageOf(error), "Read 4 bytes from offset 8 return truncated read 2 bytes.");
}

TEST_F(LinuxFileTest, StatSizeAndTruncate) {
  const auto file = Create("stat");
  const uint64_t block = BlockSize();
  Fill(*file, 0, block, 'x');
  // File systems that delay allocation may settle the block count only at write-back, so the data
  // is flushed before the two stat results are compared.
  file->Flush();
  FileStat file_stat;
  file->GetFileStat(file_stat);
  struct stat status = {};
  ASSERT_EQ(stat(scratch_.PathOf("stat").c_str(), &status), 0);
  EXPECT_EQ(file_stat.inode, status.st_ino);
  EXPECT_EQ(file_stat.link_count, 1U);
  EXPECT_EQ(file_stat.size, block);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  EXPECT_EQ(file_stat.allocated, static_cast<uint64_t>(status.st_blocks) * 512);
  EXPECT_GE(file->GetRealSize(), block);

  file->Truncate(3);
  EXPECT_EQ(file->GetSize(), 3U);
  file->Truncate(3 * block);
  EXPECT_EQ(file->GetSize(), 3 * block);
  // Filled with ones so that the zeros expected below can only come from the read.
  char tail[4] = {1, 1, 1, 1};
  file->Read(block, MutableBuffer(tail, sizeof(tail)));
  EXPECT_EQ(std::string(tail, 4), std::string(4, '\0'));
}

TEST_F(LinuxFileTest, EveryFailingCallNamesItsOperation) {
  // A descriptor that is not open makes every system call fail with EBADF, which shows both
  // the errno path and the returned-error path of posix_fallocate and posix_fadvise.
  LinuxFile file(-1);
  char bytes[4] = {};
  MutableBuffer buffer(bytes, sizeof(bytes));
  // A real, open source, so that Clone gets as far as the system call and fails on its own
  // descriptor.
  const auto source = Create("source");
  FileStat file_stat;

  struct Row {
    const char* name;
    std::function<void()> call;
  };

  // The name is both the trace label and the function expected in the error. GetSize and
  // GetRealSize are listed as GetFileStat because the error is raised there.
  const Row rows[] = {
      {"GetFileStat",
       [&] {
         file.GetFileStat(file_stat);
       }},
      {"GetFileStat",
       [&] {
         file.GetSize();
       }},
      {"GetFileStat",
       [&] {
         file.GetRealSize();
       }},
      {"Truncate",
       [&] {
         file.Truncate(1);
       }},
      {"Clone",
       [&] {
         file.Clone(source);
       }},
      {"PunchHole",
       [&] {
         file.PunchHole(0, 1);
       }},
      {"Allocate",
       [&] {
         file.Allocate(0, 1);
       }},
      {"GetAllocationMap",
       [&] {
         file.GetAllocationMap(0, 1);
       }},
      {"Advise",
       [&] {
         file.Advise(0, 1);
       }},
      {"Write",
       [&] {
         file.Write(0, buffer);
       }},
      {"SyncRange",
       [&] {
         file.SyncRange(0, 1);
       }},
      {"TryRead",
       [&] {
         file.TryRead(0, buffer);
       }},
      {"Flush",
       [&] {
         file.Flush();
       }},
      {"SetXAttr",
       [&] {
         file.SetXAttr("user.a", buffer);
       }},
      {"GetXAttr",
       [&] {
         file.GetXAttr("user.a", buffer);
       }},
      {"LockShared",
       [&] {
         file.LockShared();
       }},
      {"LockExclusive",
       [&] {
         file.LockExclusive();
       }},
      {"Unlock",
       [&] {
         file.Unlock();
       }},
  };
  const std::string want = SystemText(EBADF);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same code covers all these failures, so the function name and the system text are what
    // tell them apart.
    const Error error = InvokeCatchingError(row.call);
    EXPECT_EQ(error.GetCode(), 0x980001U);
    EXPECT_STREQ(error.GetFunction().GetText(), row.name);
    const std::string message = MessageOf(error);
    EXPECT_EQ(message.find("System call failed with error: "), 0U) << message;
    EXPECT_NE(message.find(want), std::string::npos) << message;
  }
  EXPECT_EQ(file.GetPlatformHandle(), -1);
}

TEST_F(LinuxFileTest, ExtendedAttributes) {
  const auto file = Create("xattr");
  const std::string value = "hello";
  const Error created = InvokeCatchingError(
      [&] { file->SetXAttr("user.kestrova", ConstBuffer(value.data(), value.size())); });
  // The code alone does not say why the call failed, so the missing support is recognised by the
  // system's text in the message.
  if (created.GetCode() == 0x980001U &&
      MessageOf(created).find(SystemText(EOPNOTSUPP)) != std::string::npos) {
    GTEST_SKIP() << "extended attributes are not supported here: " << MessageOf(created);
  }
  ASSERT_FALSE(created) << created.ToString();

  // Setting an attribute only creates it: a second call with the same name fails with EEXIST, even
  // with an equal value.
  const Error again = InvokeCatchingError(
      [&] { file->SetXAttr("user.kestrova", ConstBuffer(value.data(), value.size())); });
  EXPECT_EQ(again.GetCode(), 0x980001U);
  EXPECT_STREQ(again.GetFunction().GetText(), "SetXAttr");
  EXPECT_NE(MessageOf(again).find(SystemText(EEXIST)), std::string::npos);

  char bytes[16] = {};
  // An empty buffer asks for the length only. The call succeeds and sets the buffer's size to 5,
  // although nothing was stored.
  MutableBuffer measure(bytes, 0);
  file->GetXAttr("user.kestrova", measure);
  EXPECT_EQ(measure.Size(), value.size());

  // A buffer with room to spare is shrunk to the value's length, from 16 to 5.
  MutableBuffer larger(bytes, sizeof(bytes));
  file->GetXAttr("user.kestrova", larger);
  EXPECT_EQ(std::string(bytes, larger.Size()), value);

  MutableBuffer exact(bytes, value.size());
  file->GetXAttr("user.kestrova", exact);
  EXPECT_EQ(exact.Size(), value.size());

  // Two bytes cannot hold "hello". The call fails with ERANGE and leaves the buffer's size as it
  // was.
  MutableBuffer small(bytes, 2);
  const Error too_small = InvokeCatchingError([&] { file->GetXAttr("user.kestrova", small); });
  EXPECT_EQ(too_small.GetCode(), 0x980001U);
  EXPECT_NE(MessageOf(too_small).find(SystemText(ERANGE)), std::string::npos);
  EXPECT_EQ(small.Size(), 2U);

  MutableBuffer missing(bytes, sizeof(bytes));
  const Error absent = InvokeCatchingError([&] { file->GetXAttr("user.absent", missing); });
  EXPECT_EQ(absent.GetCode(), 0x980001U);
  EXPECT_STREQ(absent.GetFunction().GetText(), "GetXAttr");
}

TEST_F(LinuxFileTest, AdvisoryLocksExcludeASecondOpen) {
  const auto first = Create("lock");
  // flock locks belong to the open file description. A separate open therefore conflicts with the
  // first one even within a single process.
  const auto second = std::make_shared<LinuxFile>(scratch_.PathOf("lock"), O_RDONLY);
  // LOCK_NB turns a conflict into an immediate refusal instead of a wait. A granted lock is
  // dropped at once, so one probe cannot affect the next.
  auto try_lock = [&](int operation) {
    const bool granted = flock(second->GetPlatformHandle(), operation | LOCK_NB) == 0;
    if (granted) {
      flock(second->GetPlatformHandle(), LOCK_UN);
    }
    return granted;
  };

  first->LockExclusive();
  EXPECT_FALSE(try_lock(LOCK_SH));
  first->Unlock();
  EXPECT_TRUE(try_lock(LOCK_EX));

  first->LockShared();
  EXPECT_TRUE(try_lock(LOCK_SH));
  EXPECT_FALSE(try_lock(LOCK_EX));
  // A second lock call on the same object converts the lock it holds.
  first->LockExclusive();
  // Had the object kept its shared lock, this shared probe would be granted.
  EXPECT_FALSE(try_lock(LOCK_SH));

  // A blocked exclusive lock is granted once the holder lets go.
  std::thread waiter([&] {
    // The test holds in either order: if the thread runs first it waits, and if the unlock comes
    // first it gets the lock directly. Should the lock never be granted, the join below would not
    // return.
    second->LockExclusive();
    second->Unlock();
  });
  first->Unlock();
  waiter.join();
}

TEST_F(LinuxFileTest, WriteMappingReachesTheFileAndOutlivesIt) {
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::shared_ptr<MemoryBuffer> window;
  {
    // The file object is gone at the end of this block, so the window must work without its
    // descriptor.
    const auto file = Create("mapped");
    // The file must reach past the window before it is written, as a store to a mapped page beyond
    // the end of the file raises SIGBUS.
    file->Truncate(2 * page);
    // The offset has to be a multiple of the page size. Mapping the second page also shows that
    // the offset is honoured: the first page must stay zero.
    window = file->MapForWrite(page, page);
  }
  ASSERT_EQ(window->Size(), page);
  memset(window->Data(), 'w', page);
  // Drops the last reference, which ends the mapping before the file is read back.
  window.reset();

  LinuxFile file(scratch_.PathOf("mapped"), O_RDONLY);
  std::string bytes(2 * page, '\0');
  file.Read(0, MutableBuffer(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, std::string(page, '\0') + std::string(page, 'w'));

  const auto read_window = file.MapForRead(page, page);
  ASSERT_EQ(read_window->Size(), page);
  EXPECT_EQ(std::string(static_cast<const char*>(read_window->Data()), page),
            std::string(page, 'w'));
}

// The view of a mapping is handed out (GetBuffer) and may be cut or resized; the whole
// mapping is still unmapped at the end, and nothing beyond it.
TEST_F(LinuxFileTest, AMappingIsUnmappedWholeWhateverIsDoneToItsView) {
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const auto file = Create("viewed");
  file->Truncate(2 * page);

  struct Row {
    const char* name;
    std::function<void(MutableBuffer&)> edit;
  };

  // Each edit leaves a view smaller than the two mapped pages. An unmapping that took its address
  // or length from the view would leave pages behind or fail.
  const Row rows[] = {
      {"cut by a page",
       [&](MutableBuffer& view) {
         view.Cut(page);
       }},
      {"cut to nothing",
       [&](MutableBuffer& view) {
         view.Cut(2 * page);
       }},
      {"shrunk",
       [](MutableBuffer& view) {
         view.SetSize(1);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<MemoryBuffer> window = file->MapForRead(0, 2 * page);
    // Taken before the edit, because afterwards the view may no longer start where the mapping
    // does.
    char* const mapping = static_cast<char*>(window->Data());
    row.edit(window->GetBuffer());
    window.reset();
    // msync fails with ENOMEM on a range that is not mapped.
    for (uint64_t offset = 0; offset < 2 * page; offset += page) {
      // Cleared so that the ENOMEM checked below cannot be left over from the previous page.
      errno = 0;
      EXPECT_EQ(msync(mapping + offset, page, MS_ASYNC), -1) << "page at " << offset;
      EXPECT_EQ(errno, ENOMEM);
    }
  }
}

TEST_F(LinuxFileTest, BadWindowsRaiseTheMappingError) {
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const auto file = Create("window");
  file->Truncate(2 * page);

  struct Row {
    const char* name;
    std::function<void()> call;
  };

  // mmap refuses both a length of 0 and an offset off the page boundary with EINVAL. The file is
  // two pages long, so its size is not the cause.
  const Row rows[] = {
      {"read of length 0",
       [&] {
         file->MapForRead(0, 0);
       }},
      {"write of length 0",
       [&] {
         file->MapForWrite(0, 0);
       }},
      {"read off the page",
       [&] {
         file->MapForRead(1, page);
       }},
      {"write off the page",
       [&] {
         file->MapForWrite(page / 2, page);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Error error = InvokeCatchingError(row.call);
    // Mapping failures carry a code of their own, not the 0x980001 of the other file operations,
    // and name the buffer class as the function.
    EXPECT_EQ(error.GetCode(), 0x9800E6U);
    EXPECT_STREQ(error.GetFunction().GetText(), "MappedBuffer");
    const std::string message = MessageOf(error);
    EXPECT_EQ(message.find("Error on file mmap: {"), 0U) << message;
    EXPECT_NE(message.find(SystemText(EINVAL)), std::string::npos) << message;
  }
}

class AllocationMapTest : public LinuxFileTest {
 protected:
  void SetUp() override {
    file_ = Create("sparse");
    block_ = BlockSize();
    // A probe: file systems without extent maps (tmpfs and some network file systems) skip.
    const Error probe = InvokeCatchingError([&] { file_->GetAllocationMap(0, 1); });
    // Skipping in SetUp also keeps the test body from running, so the tests below can rely on
    // extent maps being available.
    if (probe.GetCode() != 0) {
      GTEST_SKIP() << "no extent map here: " << MessageOf(probe);
    }
  }

  std::shared_ptr<LinuxFile> file_;
  uint64_t block_ = 0;
};

TEST_F(AllocationMapTest, ManyExtentsAreMappedAcrossRepliesAndClipped) {
  // 300 data blocks with a hole after each: more extents than one request can carry.
  constexpr uint64_t kExtents = 300;
  AllocationMap want;
  for (uint64_t i = 0; i < kExtents; ++i) {
    // Data block i lies at block 2i and block 2i+1 stays a hole, so no two extents touch and none
    // may be merged.
    Fill(*file_, 2 * i * block_, block_, 'd');
    want.emplace_back(2 * i * block_, (2 * i + 1) * block_);
  }
  // Data that is still waiting to be written may have no place on the disk yet, so it is flushed
  // before the map is asked for.
  file_->Flush();
  const uint64_t size = file_->GetSize();
  EXPECT_EQ(file_->GetAllocationMap(0, size), want);
  // An end far beyond the file is allowed and adds nothing to the map.
  EXPECT_EQ(file_->GetAllocationMap(0, UINT64_MAX), want);

  // Both ends fall inside data blocks, which are cut to the range.
  const uint64_t begin = 20 * block_ + 100;
  // The range begins inside data block 10 (blocks 20 to 21) and ends inside data block 130 (blocks
  // 260 to 261). Data blocks 11 to 129 lie wholly between them and appear uncut.
  const uint64_t end = 260 * block_ + 50;
  AllocationMap clipped;
  clipped.emplace_back(begin, 21 * block_);
  for (uint64_t i = 11; i < 130; ++i) {
    clipped.emplace_back(2 * i * block_, (2 * i + 1) * block_);
  }
  clipped.emplace_back(260 * block_, end);
  EXPECT_EQ(file_->GetAllocationMap(begin, end), clipped);
}

TEST_F(AllocationMapTest, TouchingExtentsMergeAndHolesAreEmpty) {
  // Written data next to preallocated (unwritten) space: two extents on most file systems,
  // one range in the map.
  Fill(*file_, 0, block_, 'd');
  file_->Flush();
  // Reserves the second block without writing it, right behind the written first one.
  file_->Allocate(block_, block_);
  Fill(*file_, 4 * block_, block_, 'd');
  file_->Flush();
  // Blocks 0 and 1 join into one range, blocks 2 and 3 are the hole, and block 4 stands alone.
  const AllocationMap want = {{0, 2 * block_}, {4 * block_, 5 * block_}};
  EXPECT_EQ(file_->GetAllocationMap(0, 5 * block_), want);

  struct Row {
    const char* name;
    uint64_t begin;
    uint64_t end;
  };

  // The last row starts at an allocated block, so its empty result comes from the empty range and
  // not from a hole.
  const Row empty_rows[] = {
      {"hole", 2 * block_, 4 * block_},
      {"beyond the end", 10 * block_, 20 * block_},
      {"begin equal to end", block_, block_},
  };
  for (const Row& row : empty_rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(file_->GetAllocationMap(row.begin, row.end).empty());
  }
}

// A file system that answers every request after the first with the same extent, which lies
// before the asked position and is never marked last: the map must end, not ask forever.
TEST(AllocationMapLoopTest, AReplyThatDoesNotMoveForwardEndsTheMap) {
  // A static needs no capture, so the lambda can still convert to a plain function pointer. It is
  // reset below because it keeps its value when the test is repeated in one process.
  static int requests = 0;
  requests = 0;
  const auto stuck = [](int /*descriptor*/, struct fiemap* request) {
    ++requests;
    if (requests > 3) {
      return -1;  // the loop went on; the test fails on the thrown error, not by hanging
    }
    request->fm_mapped_extents = 1;
    request->fm_extents[0] = fiemap_extent{};
    request->fm_extents[0].fe_logical = 0;
    request->fm_extents[0].fe_length = 4096;
    return 0;
  };
  const detail::FiemapRequest previous = detail::SetFiemapRequestForTest(stuck);
  // Only an open descriptor is needed here, since the replies come from the lambda.
  LinuxFile file("/dev/null", O_RDONLY);
  AllocationMap map;
  const Error error = InvokeCatchingError([&] { map = file.GetAllocationMap(0, 1 << 20); });
  // Reached after a failure too, because the error was caught above. Later tests would otherwise
  // get the made-up replies.
  detail::SetFiemapRequestForTest(previous);
  EXPECT_EQ(error.GetCode(), 0U) << MessageOf(error);
  // The first reply covers 0 to 4096. The second request continues from 4096, gets the same extent
  // again and so gains nothing, which ends the loop.
  EXPECT_EQ(requests, 2);
  const AllocationMap want = {{0, 4096}};
  EXPECT_EQ(map, want);
}

// A file system that answers from a script: reply i carries the extents of script[i]. Each
// request is recorded as it was asked.
struct ScriptedExtent {
  uint64_t logical;
  uint64_t length;
  uint32_t flags;
};

// The request's fields as they stood on arrival, copied before the reply is written into the same
// structure.
struct AskedRange {
  uint64_t start;
  uint64_t length;
  uint32_t extent_count;
  uint32_t flags;
};

// Kept outside the fixture because the request function receives only a descriptor and the
// request. SetUp empties both lists for each test.
std::vector<std::vector<ScriptedExtent>> script;
std::vector<AskedRange> asked;

int AnswerFromScript(int /*descriptor*/, struct fiemap* request) {
  asked.push_back(
      {request->fm_start, request->fm_length, request->fm_extent_count, request->fm_flags});
  // The current request is already recorded, so the size of asked is its number counted from 1,
  // and the matching reply sits one index lower.
  if (asked.size() > script.size()) {
    errno = EIO;  // asked once too often: the test fails on the error instead of hanging
    return -1;
  }
  const std::vector<ScriptedExtent>& reply = script[asked.size() - 1];
  // A scripted reply must fit the room the caller provided, which is 128 extents in these tests.
  request->fm_mapped_extents = static_cast<uint32_t>(reply.size());
  for (std::size_t i = 0; i < reply.size(); ++i) {
    request->fm_extents[i] = fiemap_extent{};
    request->fm_extents[i].fe_logical = reply[i].logical;
    request->fm_extents[i].fe_length = reply[i].length;
    request->fm_extents[i].fe_flags = reply[i].flags;
  }
  return 0;
}

class ScriptedAllocationMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    asked.clear();
    // Keeps the function that was in place so that TearDown can put it back, also when the test
    // body has failed.
    previous_ = detail::SetFiemapRequestForTest(&AnswerFromScript);
  }

  void TearDown() override { detail::SetFiemapRequestForTest(previous_); }

  LinuxFile file_{"/dev/null", O_RDONLY};

 private:
  detail::FiemapRequest previous_ = nullptr;
};

TEST_F(ScriptedAllocationMapTest, LaterRepliesContinueWhereThePreviousOneEnded) {
  // The first reply ends at 12288 without the last flag; the second begins with an extent
  // that started before that position, which is clipped (not an overlap) and merged.
  script = {
      {{0, 4096, 0}, {8192, 4096, 0}},
      {{8192, 8192, 0}, {20480, 4096, FIEMAP_EXTENT_LAST}},
  };
  // The first reply gives 0 to 4096 and 8192 to 12288. Of the next extent, 8192 to 16384, only the
  // part from 12288 on is new, and it joins the range before it. The last extent stays separate.
  const AllocationMap want = {{0, 4096}, {8192, 16384}, {20480, 24576}};
  EXPECT_EQ(file_.GetAllocationMap(0, 1 << 20), want);
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[0].start, 0U);
  EXPECT_EQ(asked[0].length, uint64_t{1} << 20);
  EXPECT_EQ(asked[1].start, 12288U);
  // The start moves forward and the length shrinks by the same amount, so the end of the asked
  // range stays at 1048576.
  EXPECT_EQ(asked[1].length, (uint64_t{1} << 20) - 12288);
  for (const AskedRange& range : asked) {
    // With room for 128 extents per request, the 300 extents of the test on a real file need at
    // least three replies.
    EXPECT_EQ(range.extent_count, 128U);
    // No flag asks the kernel to write the file back first, so callers that want fresh data in the
    // map must flush before.
    EXPECT_EQ(range.flags, 0U);
  }
}

TEST_F(ScriptedAllocationMapTest, MalformedExtentsAreRefused) {
  struct Row {
    const char* name;
    std::vector<ScriptedExtent> reply;
    const char* want;
  };

  // In the first row 100 plus the largest 64-bit value wraps to 99, an end before the start. In
  // the second the overlap lies within one reply, where it is refused, unlike an extent that
  // reaches back across two replies.
  const Row rows[] = {
      {"end wraps around",
       {{100, UINT64_MAX, FIEMAP_EXTENT_LAST}},
       "Invalid FIEMAP extent: start offset is 100, length is 18446744073709551615."},
      {"second extent starts inside the first",
       {{0, 8192, 0}, {4096, 4096, FIEMAP_EXTENT_LAST}},
       "Overlapping FIEMAP extent: start offset is 4096, length is 4096."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts over: clearing asked makes the next request number 1 again, which matches
    // the single reply in the script.
    script = {row.reply};
    asked.clear();
    const Error error = InvokeCatchingError([&] { file_.GetAllocationMap(0, 1 << 20); });
    EXPECT_EQ(error.GetCode(), 0x980001U);
    EXPECT_STREQ(error.GetFunction().GetText(), "GetAllocationMap");
    EXPECT_EQ(MessageOf(error), row.want);
  }
}

TEST_F(AllocationMapTest, PunchedHoleFreesStorageAndKeepsTheSize) {
  Fill(*file_, 0, 3 * block_, 'p');
  file_->Flush();
  const uint64_t allocated = file_->GetRealSize();
  file_->PunchHole(block_, block_);
  EXPECT_EQ(file_->GetSize(), 3 * block_);
  // Exactly one block of storage is given back while the size stays at three blocks.
  EXPECT_EQ(file_->GetRealSize(), allocated - block_);
  std::string bytes(3 * block_, '\0');
  file_->Read(0, MutableBuffer(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, std::string(block_, 'p') + std::string(block_, '\0') + std::string(block_, 'p'));
  const AllocationMap want = {{0, block_}, {2 * block_, 3 * block_}};
  EXPECT_EQ(file_->GetAllocationMap(0, 3 * block_), want);
}

TEST_F(AllocationMapTest, BeginPastEndIsAnAssertion) {
  // The call runs in a child process that must die, and the pattern is searched in what it printed
  // on standard error.
  EXPECT_DEATH(file_->GetAllocationMap(2, 1), "Function: 'GetAllocationMap'");
}

TEST_F(LinuxFileTest, AllocateGrowsTheFileAndTheHintsSucceed) {
  const auto file = Create("allocate");
  const uint64_t block = BlockSize();
  file->Allocate(0, 2 * block);
  EXPECT_EQ(file->GetSize(), 2 * block);
  EXPECT_GE(file->GetRealSize(), 2 * block);
  Fill(*file, 0, block, 'a');
  // For this call and the next, the test asks only that they do not throw; it does not check their
  // effect.
  file->SyncRange(0, block);
  file->Advise(0, block);
  file->Flush();
}

TEST_F(LinuxFileTest, CloneFailures) {
  const auto target = Create("target");

  struct Row {
    const char* name;
    std::shared_ptr<File> source;
    std::shared_ptr<File> destination;
    const char* want_message_start;
  };

  // A File that is not a LinuxFile. Clone has to refuse it before any system call, with the same
  // message as for a null source.
  class OtherFile final : public File {};

  // A second, read-only open of the target file. Used as the destination, it passes the check of
  // the source's kind and is refused by the system call.
  const auto read_only = std::make_shared<LinuxFile>(scratch_.PathOf("target"), O_RDONLY);
  const Row rows[] = {
      {"source of another kind", std::make_shared<OtherFile>(), target,
       "Operation is not supported."},
      {"no source", nullptr, target, "Operation is not supported."},
      {"read-only destination", target, read_only, "System call failed with error: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Error error = InvokeCatchingError([&] { row.destination->Clone(row.source); });
    EXPECT_EQ(error.GetCode(), 0x980001U);
    EXPECT_STREQ(error.GetFunction().GetText(), "Clone");
    EXPECT_EQ(MessageOf(error).find(row.want_message_start), 0U) << MessageOf(error);
  }
}

TEST_F(LinuxFileTest, CloneSharesTheSourcesContent) {
  const auto source = Create("clone-source");
  const uint64_t block = BlockSize();
  Fill(*source, 0, block, 'c');
  source->Flush();
  const auto target = Create("clone-target");
  const Error error = InvokeCatchingError([&] { target->Clone(source); });
  if (error.GetCode() != 0) {
    const std::string message = MessageOf(error);
    // Errors by which a file system or kernel reports that it cannot clone. They are looked for by
    // text, and any other error fails the test.
    for (const int unsupported : {EOPNOTSUPP, EINVAL, EXDEV, ENOTTY}) {
      if (message.find(SystemText(unsupported)) != std::string::npos) {
        GTEST_SKIP() << "this file system cannot clone: " << message;
      }
    }
    FAIL() << error.ToString();
  }
  // The target was empty, so both its size and its bytes must come from the clone.
  EXPECT_EQ(target->GetSize(), block);
  std::string bytes(block, '\0');
  target->Read(0, MutableBuffer(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, std::string(block, 'c'));
}

}  // namespace
}  // namespace Kestrova
