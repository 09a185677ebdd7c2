/*
 * Checks how a SampleAppender joins pieces received one after another into one contiguous
 * accumulator. The accumulator and the caller's sample share a buffer: the caller narrows its
 * sample to the bytes received and passes it to the appender, which grows the accumulator over
 * them and turns the sample into the free region that remains. The tests follow both windows
 * through this cycle, then check that a sample that does not start exactly at the free region, or
 * is larger than it, is refused with both windows unchanged.
 */
#include "data_streaming/sample_filters.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/trace.h"
#include "data_streaming/sample_buffer_helper.h"

namespace Kestrova {
namespace {

std::string Message(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

// Where a sample's window lies.
struct Window {
  uint64_t offset;
  uint64_t size;
  bool flag;

  bool operator==(const Window&) const = default;
};

// Gives the position, where Testing::WindowOf gives the bytes; the tests qualify the latter to
// tell the two apart.
Window WindowOf(const DataSample& sample) {
  return {sample.GetOffset(), sample.GetSize(), sample.GetFlag()};
}

std::ostream& operator<<(std::ostream& out, const Window& window) {
  return out << "{offset " << window.offset << ", size " << window.size << ", flag " << window.flag
             << "}";
}

// An appender over a 16-byte region starting 4 bytes into its buffer, and the caller's sample
// that receives into the free part of it.
struct Fixture {
  // The initializers run in member order, and `next` has to be copied before `append` is built:
  // constructing the appender empties the accumulator, so a later copy would start with size 0
  // instead of 16.
  Fixture()
      : accumulator(Testing::MakeSample(24, 4, 16, 0)), next(*accumulator), append(accumulator) {}

  // Receives `size` bytes into `next` and appends them.
  void Receive(uint64_t size) {
    next.SetSize(size);
    append(next);
  }

  std::shared_ptr<DataSample> accumulator;
  DataSample next;
  Filters::SampleAppender append;
};

TEST(SampleAppenderTest, StartsEmptyWithTheWholeRegionFree) {
  Fixture fixture;
  EXPECT_EQ(WindowOf(*fixture.accumulator), (Window{4, 0, false}));
  EXPECT_EQ(WindowOf(fixture.next), (Window{4, 16, false}));
}

TEST(SampleAppenderTest, AppendedSamplesGrowTheAccumulatorOverTheRegion) {
  struct Row {
    const char* name;
    std::vector<uint64_t> sizes;
    Window accumulator;
    Window next;
  };

  // In the first row the accumulator keeps offset 4 and grows to 3 + 5 = 8 bytes, so the free
  // region starts at 4 + 8 = 12 with 16 - 8 = 8 bytes left; the empty piece moves nothing.
  const Row rows[] = {
      {"3, 5 and 0 bytes", {3, 5, 0}, {4, 8, false}, {12, 8, false}},
      {"nothing", {0}, {4, 0, false}, {4, 16, false}},
      {"the whole region at once", {16}, {4, 16, false}, {20, 0, false}},
      {"the region in pieces, then an empty one", {1, 15, 0}, {4, 16, false}, {20, 0, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fixture;
    for (const uint64_t size : row.sizes) {
      fixture.Receive(size);
    }
    EXPECT_EQ(WindowOf(*fixture.accumulator), row.accumulator);
    EXPECT_EQ(WindowOf(fixture.next), row.next);
    EXPECT_EQ(fixture.next.GetBuffer(), fixture.accumulator->GetBuffer());
  }
}

TEST(SampleAppenderTest, TheBytesReceivedLieContiguousInTheAccumulator) {
  Fixture fixture;
  for (const std::string& piece : {std::string("abc"), std::string("defgh")}) {
    fixture.next.SetSize(piece.size());
    piece.copy(static_cast<char*>(fixture.next.GetMutableData().Data()), piece.size());
    fixture.append(fixture.next);
  }
  EXPECT_EQ(Testing::WindowOf(*fixture.accumulator), "abcdefgh");
}

TEST(SampleAppenderTest, TheFreeRegionTakesTheAccumulatorsFlags) {
  std::shared_ptr<DataSample> accumulator = Testing::MakeSample(8, 0, 8, 0);
  accumulator->SetFlag(true);
  DataSample next = *accumulator;
  Filters::SampleAppender append(accumulator);
  // The caller's flag now differs from the accumulator's, so the true expected of `next` below can
  // only come from the accumulator.
  next.SetFlag(false);
  next.SetSize(2);
  append(next);
  EXPECT_EQ(WindowOf(next), (Window{2, 6, true}));
  EXPECT_EQ(WindowOf(*accumulator), (Window{0, 2, true}));
}

TEST(SampleAppenderTest, ARefusedSampleChangesNothing) {
  struct Row {
    const char* name;
    // Turns the caller's sample (the free region after 3 bytes were appended) into the bad one.
    std::function<DataSample(const Fixture&)> make;
    uint32_t code;
    std::string message;
  };

  // After 3 bytes the free region has offset 7 and size 13. Consume takes the number of bytes to
  // leave at the window's end: 12 of 13 start at 8, 1 of the accumulator's 3 starts at 6, and 17
  // of the other buffer's 24 start at 7, so there only the buffer differs.
  const Row rows[] = {
      {"one byte past the start of the free region",
       [](const Fixture& fixture) {
         DataSample sample = fixture.next;
         sample.Consume(sample.GetSize() - 1);
         sample.SetSize(2);
         return sample;
       },
       0x9881D8, "Unrelated samples"},
      {"one byte before the start of the free region",
       [](const Fixture& fixture) {
         DataSample sample = *fixture.accumulator;
         sample.Consume(1);
         return sample;
       },
       0x9881D8, "Unrelated samples"},
      {"another buffer at the same offset",
       [](const Fixture& fixture) {
         DataSample sample = *Testing::MakeSample(24, 0, UINT64_MAX, 0);
         sample.Consume(24 - fixture.next.GetOffset());
         sample.SetSize(2);
         return sample;
       },
       0x9881D8, "Unrelated samples"},
      {"larger than the free region",
       [](const Fixture& fixture) {
         DataSample sample = fixture.next;
         // Offset 7 plus 14 is 21, still inside the 24-byte buffer but one past the region's end
         // at 20: the bound is the region, not the buffer.
         sample.SetSize(sample.GetSize() + 1);
         return sample;
       },
       0x9801D7, "Too large sample size: 14. Buffer size: 13"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fixture;
    fixture.Receive(3);
    DataSample bad = row.make(fixture);
    const Window bad_before = WindowOf(bad);
    const Window accumulator_before = WindowOf(*fixture.accumulator);

    const Error error = InvokeCatchingError([&] { fixture.append(bad); });
    EXPECT_EQ(error.GetCode(), row.code);
    EXPECT_EQ(Message(error), row.message);
    EXPECT_EQ(WindowOf(bad), bad_before);
    EXPECT_EQ(WindowOf(*fixture.accumulator), accumulator_before);

    // The free region is where it was: the right sample still appends after the refusal.
    fixture.Receive(13);
    EXPECT_EQ(WindowOf(*fixture.accumulator), (Window{4, 16, false}));
    EXPECT_EQ(WindowOf(fixture.next), (Window{20, 0, false}));
  }
}

}  // namespace
}  // namespace Kestrova
