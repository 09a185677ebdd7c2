// Punching holes and describing the data extents through the stand-in, on the disk's file
// system (the scratch folder lies in the build tree: a tmpfs has no extent maps).

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fesfs_standin/standin_harness_helper.h"

namespace Kestrova::Testing {
namespace {

// That is 16 units of 4096 bytes or 4 units of 16384, the two unit sizes the expected extents
// below are worked out in.
constexpr uint64_t kSize = 64 * 1024;

// A file of 64 KiB of data, on disk, with a handle open for reading and writing.
class PunchedFile {
 public:
  explicit PunchedFile(MountedStandin& standin) : standin_(standin) {
    WriteLocalFile(standin.RootOf("f"), std::string(kSize, 'd'));
    EXPECT_EQ(standin.Open("/f", 0x103, &handle_), 0);
    // Syncing makes the file system settle the blocks it may still be holding back, so that a
    // later Stat counts all of them.
    EXPECT_EQ(standin.Fsync(handle_), 0);
  }

  // Closing goes through the mount, so a PunchedFile has to be declared after its MountedStandin
  // and thereby be destroyed first.
  ~PunchedFile() { EXPECT_EQ(standin_.Close(handle_), 0); }

  uint64_t Handle() const { return handle_; }

  fesfs_stat_t Stat() {
    fesfs_stat_t stat{};
    EXPECT_EQ(standin_.Fstat(handle_, &stat), 0);
    return stat;
  }

 private:
  MountedStandin& standin_;
  uint64_t handle_ = 0;
};

TEST(StandinSparseTest, PunchedRegionsReadAsZerosAndFreeTheirBlocks) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  PunchedFile file(standin);
  const fesfs_stat_t before = file.Stat();
  // The subtraction below only means something if every byte had a block to begin with.
  ASSERT_GE(before.allocated, kSize);
  // The list is flat pairs of start and end, the end excluded: 4096 to 12288 frees 8192 bytes, and
  // 20480 to 20480 is empty and frees none.
  ASSERT_EQ(standin.Sparse(file.Handle(), {4096, 12288, 20480, 20480}), 0);
  ASSERT_EQ(standin.Fsync(file.Handle()), 0);
  const fesfs_stat_t after = file.Stat();
  EXPECT_EQ(after.size, kSize);  // the size is kept
  EXPECT_EQ(after.allocated, before.allocated - 8192);
  std::string want(kSize, 'd');
  want.replace(4096, 8192, std::string(8192, '\0'));
  EXPECT_EQ(ReadLocalFile(standin.RootOf("f")), want);
}

TEST(StandinSparseTest, RefusesAnOddCountOrAReversedRegionWithoutPunchingAnything) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  PunchedFile file(standin);

  struct Row {
    const char* name;
    std::vector<uint64_t> offsets;
  };

  // The first two rows open with the valid pair 0 to 4096, so punching before the whole list is
  // checked would zero that block and fail the content check after the loop.
  const Row rows[] = {
      {"odd count", {0, 4096, 8192}},
      {"end before start", {0, 4096, 12288, 8192}},
      {"beyond the largest offset", {0, ~uint64_t{0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(standin.Sparse(file.Handle(), row.offsets), ErrnoStatus(EINVAL));
  }
  EXPECT_EQ(ReadLocalFile(standin.RootOf("f")), std::string(kSize, 'd'));
  EXPECT_EQ(standin.Sparse(file.Handle(), {}), 0);  // nothing to punch
}

TEST(StandinAllocInfoTest, DescribesDataExtentsInUnitsAndNeverBeyondTheCount) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  PunchedFile file(standin);
  ASSERT_EQ(standin.Sparse(file.Handle(), {4096, 12288}), 0);
  const uint64_t allocated_units = file.Stat().allocated / 4096;
  // A marker that no expected entry equals, so a slot still holding it was not written.
  constexpr uint64_t kUntouched = 0xDEADBEEF;

  struct Row {
    const char* name;
    uint64_t offset;
    uint64_t count;
    std::vector<uint64_t> want;
  };

  // Entries are pairs of first unit and unit count. The hole covers units 1 and 2, leaving unit 0
  // and units 3 to 15, hence 0, 1, 3, 13. Offset 20480 is unit 5, and 5 + 11 reaches the end at
  // 16.
  const Row rows[] = {
      {"whole file", 0, 256, {0, 1, 3, 13}},
      {"room for one pair", 0, 2, {0, 1}},
      {"room for one value", 0, 1, {}},
      {"from inside the hole", 8192, 256, {3, 13}},
      {"from inside the second extent", 20480, 256, {5, 11}},
      {"from the end", kSize, 256, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The buffer is larger than most rows admit to in their count, so an overrun lands in a marked
    // slot.
    std::vector<uint64_t> entries(256, kUntouched);
    fesfs_alloc_info_t record{row.offset, entries.data(), row.count, 0, 0};
    ASSERT_EQ(standin.GetAllocInfo(file.Handle(), &record), 0);
    EXPECT_EQ(record.count, row.want.size());
    EXPECT_EQ(std::vector<uint64_t>(entries.begin(), entries.begin() + record.count), row.want);
    EXPECT_EQ(entries[record.count], kUntouched);  // nothing written past what was reported
    EXPECT_EQ(record.offset, row.offset);
    EXPECT_EQ(record.value1, 4096u);
    EXPECT_EQ(record.value2, allocated_units);
  }
}

TEST(StandinAllocInfoTest, CountsInTheConfiguredUnit) {
  MountedStandin standin(";alloc_unit=16384");
  ASSERT_EQ(standin.MountStatus(), 0);
  PunchedFile file(standin);
  // With this unit the hole is exactly unit 1, leaving one unit at 0 and two at 2.
  ASSERT_EQ(standin.Sparse(file.Handle(), {16384, 32768}), 0);
  std::vector<uint64_t> entries(256);
  fesfs_alloc_info_t record{0, entries.data(), 256, 0, 0};
  ASSERT_EQ(standin.GetAllocInfo(file.Handle(), &record), 0);
  ASSERT_EQ(record.count, 4u);
  EXPECT_EQ(entries[0], 0u);
  EXPECT_EQ(entries[1], 1u);
  EXPECT_EQ(entries[2], 2u);
  EXPECT_EQ(entries[3], 2u);
  EXPECT_EQ(record.value1, 16384u);
}

}  // namespace
}  // namespace Kestrova::Testing
