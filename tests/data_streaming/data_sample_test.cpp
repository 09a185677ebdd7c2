/*
 * Checks a window onto a shared heap buffer: how its offset and length are cut to the buffer, how
 * copies share the memory, and that testing, zeroing, consuming and resizing touch exactly the
 * bytes they should. The sweeping tests take offsets 0 to 7 and sizes 0 to 24, so windows start
 * and end at each position within an 8-byte word, with up to three whole words between. Results
 * are compared with the raw pointer from MakeHolder, which owns nothing and is valid only while a
 * holder keeps the buffer. The last test expects the process to stop when a window would leave its
 * buffer.
 */
#include "data_streaming/data_sample.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/allocator.h"
#include "common/buffer.h"

namespace Kestrova {
namespace {

// A holder of a heap buffer of `size` bytes (aligned to at least 8, as the heap gives);
// `*bytes` is set to its memory.
std::shared_ptr<MemoryBufferHolder> MakeHolder(uint64_t size, char** bytes) {
  std::shared_ptr<MemoryBuffer> buffer = std::make_shared<AllocatedBuffer>(size);
  *bytes = static_cast<char*>(buffer->Data());
  // The data pointer is read before this move, which leaves the local pointer null.
  return std::make_shared<MemoryBufferHolder>(std::move(buffer));
}

// Names the failing combination in the sweeps, where the same assertion runs for hundreds of
// windows.
std::string Describe(uint64_t offset, uint64_t size) {
  return "window at " + std::to_string(offset) + ", " + std::to_string(size) + " bytes";
}

TEST(DataSampleTest, TheWindowIsTheRequestedPartOfTheBuffer) {
  char* bytes = nullptr;
  std::shared_ptr<MemoryBufferHolder> holder = MakeHolder(16, &bytes);

  struct Row {
    const char* name;
    uint64_t offset;
    uint64_t length;
    uint64_t want_size;
  };

  // The size is the smaller of the length and what follows the offset: at 10 with length 100, 16 -
  // 10 leaves 6. UINT64_MAX takes all the rest, so offset plus length must not be computed
  // unchecked: 5 + UINT64_MAX wraps to 4.
  const Row rows[] = {
      {"the whole buffer", 0, UINT64_MAX, 16},
      {"the rest of the buffer", 5, UINT64_MAX, 11},
      {"a length inside", 3, 4, 4},
      {"a length beyond the end is cut", 10, 100, 6},
      {"an offset at the end is empty", 16, UINT64_MAX, 0},
      {"length 0", 2, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The sample takes over this extra reference, so the holder stays usable for the next row.
    std::shared_ptr<MemoryBufferHolder> copy = holder;
    const DataSample sample(std::move(copy), row.offset, row.length, true, false);
    EXPECT_EQ(copy, nullptr);  // NOLINT(bugprone-use-after-move): the move is the contract
    EXPECT_EQ(sample.GetBuffer(), holder);
    EXPECT_EQ(sample.GetOffset(), row.offset);
    EXPECT_EQ(sample.GetSize(), row.want_size);
    EXPECT_FALSE(sample.GetFlag());
    EXPECT_EQ(sample.GetData().Data(), bytes + row.offset);
    EXPECT_EQ(sample.GetData().Size(), row.want_size);
    // A const sample still gives writable memory: const protects the window, not the bytes.
    EXPECT_EQ(sample.GetMutableData().Data(), bytes + row.offset);
    EXPECT_EQ(sample.GetMutableData().Size(), row.want_size);
  }
}

TEST(DataSampleTest, WithoutABufferTheWindowIsEmpty) {
  DataSample sample(nullptr, 0, UINT64_MAX, true, true);
  EXPECT_EQ(sample.GetBuffer(), nullptr);
  EXPECT_EQ(sample.GetSize(), 0U);
  EXPECT_TRUE(sample.GetFlag());
  EXPECT_EQ(sample.GetData().Data(), nullptr);
  EXPECT_EQ(sample.GetMutableData().Size(), 0U);
  EXPECT_TRUE(sample.IsZero());
  // With no buffer these calls must do nothing, and 0 is the one size that fits.
  sample.Fill();
  sample.SetSize(0);
  sample.SetFlag(false);
  EXPECT_FALSE(sample.GetFlag());
}

TEST(DataSampleTest, ACopySharesTheBuffer) {
  char* bytes = nullptr;
  auto original = std::make_shared<DataSample>(MakeHolder(8, &bytes), 0, UINT64_MAX, true, true);
  DataSample copy = *original;
  const std::weak_ptr<MemoryBufferHolder> watch = original->GetBuffer();
  // From here the copy is the only owner, as the watch above is weak.
  original.reset();
  ASSERT_FALSE(watch.expired()) << "the copy keeps the buffer alive";
  EXPECT_EQ(copy.GetData().Data(), bytes);
  EXPECT_EQ(copy.GetSize(), 8U);
  EXPECT_TRUE(copy.GetFlag());
}

// Every window of 0 to 24 bytes at offsets 0 to 7 of a word-aligned buffer whose bytes around
// the window are not zero: a word loop that skips its head or tail, or reads past the window,
// gives the wrong answer for some row.
TEST(DataSampleTest, IsZeroLooksAtEveryByteOfTheWindowAndNoOther) {
  // The furthest window ends at 7 + 24 = 31, which leaves 9 non-zero bytes behind it, enough to
  // expose a read of one whole word too many.
  constexpr uint64_t kCapacity = 40;
  char* bytes = nullptr;
  std::shared_ptr<MemoryBufferHolder> holder = MakeHolder(kCapacity, &bytes);
  // The offsets stand for alignments only if the buffer itself starts on a word boundary.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(bytes) % 8, 0U);

  for (uint64_t offset = 0; offset < 8; ++offset) {
    for (uint64_t size = 0; size <= 24; ++size) {
      SCOPED_TRACE(Describe(offset, size));
      std::shared_ptr<MemoryBufferHolder> copy = holder;
      const DataSample sample(std::move(copy), offset, size, true, false);
      std::memset(bytes, 0xFF, kCapacity);
      std::memset(bytes + offset, 0, size);
      EXPECT_TRUE(sample.IsZero());
      for (uint64_t position = 0; position < size; ++position) {
        bytes[offset + position] = 1;
        EXPECT_FALSE(sample.IsZero()) << "non-zero byte at " << position;
        // Cleared again so that just one byte is non-zero at a time and each position is proved
        // alone.
        bytes[offset + position] = 0;
      }
    }
  }
}

TEST(DataSampleTest, ConsumeKeepsTheLastBytesOfTheWindow) {
  char* bytes = nullptr;
  std::shared_ptr<MemoryBufferHolder> holder = MakeHolder(32, &bytes);
  for (uint64_t offset = 0; offset < 8; ++offset) {
    for (uint64_t size = 0; size <= 24; ++size) {
      for (uint64_t keep = 0; keep <= size; ++keep) {
        SCOPED_TRACE(Describe(offset, size) + ", keeping " + std::to_string(keep));
        std::shared_ptr<MemoryBufferHolder> copy = holder;
        DataSample sample(std::move(copy), offset, size, true, true);
        // The argument is the number of bytes to keep, not to drop: offset 3, size 10, keeping 4
        // gives offset 9, size 4. Keeping the full size changes nothing, and keeping 0 leaves an
        // empty window at the old end.
        sample.Consume(keep);
        EXPECT_EQ(sample.GetOffset(), offset + size - keep);
        EXPECT_EQ(sample.GetSize(), keep);
        EXPECT_EQ(sample.GetData().Data(), bytes + offset + size - keep);
        EXPECT_TRUE(sample.GetFlag());
      }
    }
  }
}

TEST(DataSampleTest, FillZeroesTheWindowAndNothingElse) {
  constexpr uint64_t kCapacity = 32;
  char* bytes = nullptr;
  std::shared_ptr<MemoryBufferHolder> holder = MakeHolder(kCapacity, &bytes);
  for (uint64_t offset = 0; offset < 8; ++offset) {
    for (uint64_t size = 0; size <= 24; ++size) {
      SCOPED_TRACE(Describe(offset, size));
      std::shared_ptr<MemoryBufferHolder> copy = holder;
      const DataSample sample(std::move(copy), offset, size, true, false);
      std::memset(bytes, 0xFF, kCapacity);
      sample.Fill();
      EXPECT_TRUE(sample.IsZero());
      // Reads the raw bytes, because IsZero alone would not notice a write outside the window.
      for (uint64_t i = 0; i < kCapacity; ++i) {
        const bool inside = i >= offset && i < offset + size;
        // The cast matters where char is signed: the stored byte reads as -1 and would not equal a
        // plain 0xFF, which is 255.
        EXPECT_EQ(bytes[i], inside ? 0 : static_cast<char>(0xFF)) << "byte " << i;
      }
    }
  }
}

TEST(DataSampleTest, SetSizeMovesOnlyTheEnd) {
  char* bytes = nullptr;
  DataSample sample(MakeHolder(16, &bytes), 4, 2, true, false);
  // Grows past the length given at construction, up to the last byte of the buffer: 4 + 12 = 16.
  sample.SetSize(12);
  EXPECT_EQ(sample.GetOffset(), 4U);
  EXPECT_EQ(sample.GetSize(), 12U);
  sample.SetSize(0);
  EXPECT_EQ(sample.GetData().Data(), bytes + 4);
  EXPECT_EQ(sample.GetSize(), 0U);
}

// A window outside its buffer would let a receive write into foreign memory.
TEST(DataSampleDeathTest, AWindowNeverLeavesItsBuffer) {
  char* bytes = nullptr;
  std::shared_ptr<MemoryBufferHolder> holder = MakeHolder(16, &bytes);
  // Offset 16 is still a valid empty window, but 17 stops the process; unlike a length, an offset
  // is not cut.
  EXPECT_DEATH(DataSample(std::shared_ptr<MemoryBufferHolder>(holder), 17, 1, true, false),
               "Assertion fail. File: 'data_streaming/data_sample'");
  DataSample sample(std::shared_ptr<MemoryBufferHolder>(holder), 4, UINT64_MAX, true, false);
  // The window has 12 bytes, so 13 would end at 17, one past the buffer. The death happens in a
  // child process, so the sample is unchanged for the next check.
  EXPECT_DEATH(sample.SetSize(13), "Assertion fail. File: 'data_streaming/data_sample'");
  // Keeping 13 of 12 bytes would move the start back to 3, before the window.
  EXPECT_DEATH(sample.Consume(13), "Assertion fail. File: 'data_streaming/data_sample'");
}

}  // namespace
}  // namespace Kestrova
