/*
 * Checks a reader and a writer that walk a file range through mapped windows of a fixed size. The
 * fixture puts pattern or zero files on disk, behind a wrapper that records each mapping and
 * counts the windows still alive. The loops keep the order the code needs: test for the end, take
 * the buffer, advance by no more than its size. The recorded offsets, counts and bytes then show
 * alignment, overlap and release. Other tests cover refused ranges, failed mappings and an advance
 * that is too long.
 */
#include "network/file_memory_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/file_lx.h"
#include "common/scratch_dir_helper.h"
#include "common/trace.h"

namespace Kestrova {
namespace {

// The window size the tests expect, 16384 bytes with 4096-byte pages; the tables below scale with
// it.
const uint64_t kW = 4 * static_cast<uint64_t>(getpagesize());

// 23 shares no factor with a power-of-two page size, so the same position in neighbouring windows
// holds different letters. With 16384-byte windows, offset 0 gives 'a' and offset 16384 gives 'i',
// since 16384 % 23 is 8.
char PatternByte(uint64_t offset) {
  return static_cast<char>('a' + offset % 23);
}

// A real file that reports its mappings: where each window lies and how many windows of this
// file were still mapped when it was asked for the next one.
class CountingFile final : public File {
 public:
  struct Mapping {
    uint64_t offset;
    uint64_t length;
    int live_before;
  };

  explicit CountingFile(std::shared_ptr<File> inner) : inner_(std::move(inner)) {}

  uint64_t GetSize() override { return inner_->GetSize(); }

  std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length) override {
    return Track(offset, length, inner_->MapForRead(offset, length));
  }

  std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t offset, uint64_t length) override {
    return Track(offset, length, inner_->MapForWrite(offset, length));
  }

  const std::vector<Mapping>& Mappings() const { return mappings_; }

  int Live() const { return *live_; }

 private:
  // The inner window under the same bytes, counted while it lives.
  class TrackedBuffer final : public MemoryBuffer {
   public:
    // The base class is built first, so it reads the inner window's address and size before the
    // pointer is moved into the member that keeps those bytes mapped.
    TrackedBuffer(std::shared_ptr<MemoryBuffer> inner, std::shared_ptr<int> live)
        : MemoryBuffer(inner->Data(), inner->Size()),
          inner_(std::move(inner)),
          live_(std::move(live)) {
      ++*live_;
    }

    TrackedBuffer(const TrackedBuffer&) = delete;
    TrackedBuffer& operator=(const TrackedBuffer&) = delete;

    ~TrackedBuffer() override { --*live_; }

   private:
    std::shared_ptr<MemoryBuffer> inner_;
    std::shared_ptr<int> live_;
  };

  std::shared_ptr<MemoryBuffer> Track(uint64_t offset, uint64_t length,
                                      std::shared_ptr<MemoryBuffer> window) {
    // The count is read before the new window joins it: a first mapping records 0, one made while
    // its predecessor is held records 1.
    mappings_.push_back(Mapping{offset, length, *live_});
    return std::make_shared<TrackedBuffer>(std::move(window), live_);
  }

  std::shared_ptr<File> inner_;
  // Shared with the windows, so that one outliving this file still has a counter to lower.
  std::shared_ptr<int> live_ = std::make_shared<int>(0);
  std::vector<Mapping> mappings_;
};

// A file that has a size but cannot be mapped (the base File's answer).
class UnmappableFile final : public File {
 public:
  uint64_t GetSize() override { return kW; }
};

std::string MessageOf(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

class FileMemoryMapTest : public testing::Test {
 protected:
  // A file of `size` pattern bytes, or zeros.
  std::shared_ptr<CountingFile> MakeFile(uint64_t size, bool zeros = false) {
    // Names run f1, f2 and so on within one test, and O_EXCL refuses a name that already exists.
    auto file = std::make_shared<LinuxFile>(scratch_.PathOf("f" + std::to_string(++count_)),
                                            O_RDWR | O_CREAT | O_EXCL);
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size && !zeros; ++i) {
      bytes[i] = PatternByte(i);
    }
    file->Truncate(size);
    if (size > 0) {
      EXPECT_EQ(file->Write(0, ConstBuffer(bytes.data(), size)), size);
    }
    return std::make_shared<CountingFile>(file);
  }

  ScratchDir scratch_;
  int count_ = 0;
};

TEST_F(FileMemoryMapTest, ReaderOffersTheRangeWindowByWindow) {
  EXPECT_EQ(FileMemoryMapBase::GetWindowSize(), kW);
  const uint64_t file_size = 4 * kW + 100;

  struct Row {
    const char* name;
    uint64_t offset;
    uint64_t length;
    // The buffer sizes offered until finished, each moved whole.
    std::vector<uint64_t> sizes;
    // The offsets of the windows mapped, in order.
    std::vector<uint64_t> windows;
  };

  // Window offsets are rounded down to a multiple of kW, while buffer sizes are cut by the range.
  // Offset kW / 2 with length 3 * kW ends at 3.5 * kW: half a window, two whole ones and another
  // half, from four mappings. A length of 0 maps nothing, even past the end of the file.
  const Row rows[] = {
      {"length 0", 0, 0, {}, {}},
      {"length 0 past the end touches nothing", file_size + kW, 0, {}, {}},
      {"one whole window", kW, kW, {kW}, {kW}},
      {"starts mid-window", kW / 2, 3 * kW, {kW / 2, kW, kW, kW / 2}, {0, kW, 2 * kW, 3 * kW}},
      {"ends mid-window", 0, kW + 100, {kW, 100}, {0, kW}},
      {"inside one window", 10, 20, {20}, {0}},
      {"up to the last byte of the file", 3 * kW, kW + 100, {kW, 100}, {3 * kW, 4 * kW}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<CountingFile> file = MakeFile(file_size);
    std::vector<uint64_t> sizes;
    {
      FileMemoryMapReader reader(FileRange{file, row.offset, row.length});
      uint64_t position = row.offset;
      // The cap ends the loop if the reader never finishes; the longest row needs four rounds.
      while (!reader.IsFinished() && sizes.size() < 10) {
        const ConstBuffer buffer = reader.GetBuffer();
        sizes.push_back(buffer.Size());
        const char* bytes = static_cast<const char*>(buffer.Data());
        EXPECT_EQ(bytes[0], PatternByte(position));
        EXPECT_EQ(bytes[buffer.Size() - 1], PatternByte(position + buffer.Size() - 1));
        position += buffer.Size();
        reader.Advance(buffer.Size());
      }
      EXPECT_LE(file->Live(), 1);
    }
    EXPECT_EQ(sizes, row.sizes);
    std::vector<uint64_t> windows;
    for (const CountingFile::Mapping& mapping : file->Mappings()) {
      windows.push_back(mapping.offset);
      // A full window is requested even at 4 * kW, where the file has only 100 bytes left.
      EXPECT_EQ(mapping.length, kW);
    }
    EXPECT_EQ(windows, row.windows);
    EXPECT_EQ(file->Live(), 0) << "every window is unmapped";
  }
}

TEST_F(FileMemoryMapTest, TheNextWindowIsMappedBeforeTheOldOneGoes) {
  const std::shared_ptr<CountingFile> file = MakeFile(3 * kW);
  FileMemoryMapReader reader(FileRange{file, 0, 3 * kW});
  while (!reader.IsFinished()) {
    reader.Advance(reader.GetBuffer().Size());
  }
  ASSERT_EQ(file->Mappings().size(), 3U);
  EXPECT_EQ(file->Mappings()[0].live_before, 0);
  // A count of 1 means that the previous window was still mapped when this one was requested, and
  // that no older one lingered.
  EXPECT_EQ(file->Mappings()[1].live_before, 1);
  EXPECT_EQ(file->Mappings()[2].live_before, 1);
  EXPECT_EQ(file->Live(), 0) << "finishing unmaps the last window";
}

TEST_F(FileMemoryMapTest, AShortAdvanceKeepsTheWindowAndMovesTheBuffer) {
  const std::shared_ptr<CountingFile> file = MakeFile(4 * kW);
  FileMemoryMapReader reader(FileRange{file, kW / 2, 3 * kW});
  const ConstBuffer first = reader.GetBuffer();
  reader.Advance(10);
  const ConstBuffer rest = reader.GetBuffer();
  // The same address plus 10 shows that the buffer moved inside the mapping already held. The next
  // two advances use up the remaining kW / 2 - 10 bytes, and only the very last byte brings the
  // second mapping.
  EXPECT_EQ(rest.Data(), static_cast<const char*>(first.Data()) + 10);
  EXPECT_EQ(rest.Size(), kW / 2 - 10);
  EXPECT_EQ(*static_cast<const char*>(rest.Data()), PatternByte(kW / 2 + 10));
  EXPECT_EQ(file->Mappings().size(), 1U);

  reader.Advance(rest.Size() - 1);
  EXPECT_EQ(reader.GetBuffer().Size(), 1U);
  reader.Advance(1);
  EXPECT_EQ(reader.GetBuffer().Size(), kW);
  EXPECT_EQ(file->Mappings().size(), 2U);
}

TEST_F(FileMemoryMapTest, BytesStoredInWriterWindowsReachTheFile) {
  const uint64_t file_size = 3 * kW;
  const std::shared_ptr<CountingFile> file = MakeFile(file_size, true);
  const uint64_t offset = kW / 2;
  // The range ends 7 bytes before the middle of the third window, so bytes that must stay zero lie
  // on both sides of it inside mapped windows.
  const uint64_t length = 2 * kW - 7;
  {
    FileMemoryMapWriter writer(FileRange{file, offset, length});
    uint64_t position = offset;
    while (!writer.IsFinished()) {
      const MutableBuffer buffer = writer.GetBuffer();
      for (uint64_t i = 0; i < buffer.Size(); ++i) {
        static_cast<char*>(buffer.Data())[i] = PatternByte(position + i);
      }
      position += buffer.Size();
      writer.Advance(buffer.Size());
    }
    EXPECT_EQ(position, offset + length);
  }

  // The first file a test makes is f1. It is opened afresh after the writer is gone, so the check
  // does not lean on the writer's own windows.
  auto check = std::make_shared<LinuxFile>(scratch_.PathOf("f1"), O_RDONLY);
  // The pattern runs from 'a' to 'w' and untouched bytes are zero, so an 'x' left by a short read
  // matches neither.
  std::string bytes(file_size, 'x');
  check->Read(0, MutableBuffer(bytes.data(), file_size));
  for (uint64_t i = 0; i < file_size; ++i) {
    const bool inside = i >= offset && i < offset + length;
    ASSERT_EQ(bytes[i], inside ? PatternByte(i) : '\0') << "at " << i;
  }
  EXPECT_EQ(check->GetSize(), file_size) << "the file does not grow";
}

TEST_F(FileMemoryMapTest, ARangeBeyondTheFileThrowsBeforeAnythingIsMapped) {
  const uint64_t file_size = kW + 10;

  struct Row {
    const char* name;
    uint64_t offset;
    uint64_t length;
  };

  const std::string size_text = std::to_string(file_size);
  // In the last row offset plus length wraps to 1, which is below the file size, so comparing the
  // plain sum would let it through.
  const Row rows[] = {
      {"one byte past the end", 0, file_size + 1},
      {"starts at the end", file_size, 1},
      {"sum wraps around", UINT64_MAX, 2},
  };
  for (const Row& row : rows) {
    for (const bool write : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (write ? ", writer" : ", reader"));
      const std::shared_ptr<CountingFile> file = MakeFile(file_size);
      const FileRange range{file, row.offset, row.length};
      const Error error = InvokeCatchingError([&] {
        if (write) {
          FileMemoryMapWriter writer(range);
        } else {
          FileMemoryMapReader reader(range);
        }
      });
      EXPECT_EQ(error.GetCode(), 0x9800E6U);
      EXPECT_EQ(MessageOf(error), "File range " + std::to_string(row.offset) + "+" +
                                      std::to_string(row.length) + " exceeds file size " +
                                      size_text + ".");
      EXPECT_TRUE(file->Mappings().empty());
    }
  }

  // The range that ends exactly at the end of the file is fine.
  const std::shared_ptr<CountingFile> file = MakeFile(file_size);
  FileMemoryMapReader reader(FileRange{file, 1, file_size - 1});
  EXPECT_FALSE(reader.IsFinished());
}

TEST_F(FileMemoryMapTest, AFailedFirstMappingIsThrownFromTheConstructor) {
  // One byte fits the reported size, so the range check passes and the error comes from the
  // mapping itself.
  const FileRange range{std::make_shared<UnmappableFile>(), 0, 1};
  EXPECT_THROW(FileMemoryMapReader{range}, ErrorT<0x980001>);
  EXPECT_THROW(FileMemoryMapWriter{range}, ErrorT<0x980001>);
}

TEST_F(FileMemoryMapTest, AdvancingPastTheBufferIsAnAssertionFailure) {
  const std::shared_ptr<CountingFile> file = MakeFile(kW);
  // Byte 101 still lies in the file and its window, so this pins the limit to the buffer.
  // EXPECT_DEATH runs the advance in a child process, which keeps the abort out of the test run.
  FileMemoryMapReader reader(FileRange{file, 0, 100});
  EXPECT_DEATH(reader.Advance(101), "Assertion fail. File: 'network/file_memory_map'");
}

}  // namespace
}  // namespace Kestrova
