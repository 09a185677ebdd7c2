/*
 * Checks views over raw bytes, the owning kinds built on them, and two small text functions. Each
 * buffer lies over a local array whose contents play no part: the tests compare addresses and
 * lengths, so a result is right only if it points at the exact byte expected. Table-driven tests
 * put the row's name into the trace, so a failure tells which case broke. Misuse is tested by
 * letting the assertion end a child process.
 */
#include "common/buffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace Kestrova {
namespace {

TEST(MutableBufferTest, SubRangeStaysInsideItsSource) {
  char bytes[16] = {};
  const MutableBuffer source(bytes, sizeof(bytes));

  struct Row {
    const char* name;
    uint64_t offset;
    uint64_t max_size;
    // The smaller of max_size and what is left after the offset, 16 - offset.
    uint64_t want_size;
  };

  // At offset 10 only 6 bytes are left, so a maximum of 100 gives 6. With offset 3 and UINT64_MAX,
  // adding the two would wrap round to 2; the row holds only if the maximum is compared with the
  // 13 bytes left.
  const Row rows[] = {
      {"whole", 0, 16, 16},
      {"inside", 4, 8, 8},
      {"maximum beyond what is left is cut", 10, 100, 6},
      {"largest maximum", 3, UINT64_MAX, 13},
      {"offset at the end is empty", 16, 5, 0},
      {"zero maximum", 5, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MutableBuffer view(source, row.offset, row.max_size);
    // The address is checked for empty views too: offset 16 must give the position just past the
    // last byte, not null.
    EXPECT_EQ(view.Data(), bytes + row.offset);
    EXPECT_EQ(view.Size(), row.want_size);
  }
}

TEST(MutableBufferTest, CutDropsBytesFromTheFront) {
  char bytes[10] = {};

  struct Row {
    const char* name;
    uint64_t n;
  };

  const Row rows[] = {{"nothing", 0}, {"some", 3}, {"everything", 10}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cut changes the view in place, so each row needs a fresh one.
    MutableBuffer view(bytes, sizeof(bytes));
    view.Cut(row.n);
    EXPECT_EQ(view.Data(), bytes + row.n);
    // Cutting 3 of 10 leaves 7 bytes from bytes + 3; cutting all 10 leaves an empty view at the
    // array's end.
    EXPECT_EQ(view.Size(), sizeof(bytes) - row.n);
  }
}

TEST(MutableBufferTest, SetSizeChangesOnlyTheSize) {
  char bytes[8] = {};
  MutableBuffer view(bytes, sizeof(bytes));
  view.SetSize(3);
  EXPECT_EQ(view.Data(), bytes);
  EXPECT_EQ(view.Size(), 3U);
}

TEST(MutableBufferDeathTest, CutPastTheEndIsAnAssertion) {
  char bytes[4] = {};
  MutableBuffer view(bytes, sizeof(bytes));
  // EXPECT_DEATH runs the call in a child process and matches its error output against the text.
  // Five is the smallest cut that four bytes cannot satisfy.
  EXPECT_DEATH(view.Cut(5), "Assertion fail. File: 'common/buffer'. Function: 'Cut'");
}

TEST(MutableBufferDeathTest, SubRangePastTheEndIsAnAssertionNotAWrappedSize) {
  char bytes[4] = {};
  const MutableBuffer source(bytes, sizeof(bytes));
  // Unsigned 4 - 5 would wrap to a huge remainder, and the maximum of 1 would then yield a
  // plausible one-byte view outside the array.
  EXPECT_DEATH(MutableBuffer(source, 5, 1), "Assertion fail. File: 'common/buffer'");
}

TEST(ConstBufferTest, ViewsTheSameBytesAsAWritableView) {
  char bytes[6] = {};
  const MutableBuffer writable(bytes, sizeof(bytes));
  const ConstBuffer view = writable;
  EXPECT_EQ(view.Data(), bytes);
  EXPECT_EQ(view.Size(), sizeof(bytes));
}

TEST(MemoryBufferTest, GetBufferIsTheBufferItself) {
  char bytes[6] = {};
  MemoryBuffer buffer(bytes, sizeof(bytes));
  MutableBuffer& view = buffer.GetBuffer();
  // The reference is the base part of the same object, so a cut through it also moves what the
  // buffer itself reports.
  EXPECT_EQ(&view, static_cast<MutableBuffer*>(&buffer));
  view.Cut(2);
  EXPECT_EQ(buffer.Data(), bytes + 2);
  EXPECT_EQ(buffer.Size(), 4U);
}

TEST(MemoryBufferHolderTest, OwnsTheBufferUntilItGoes) {
  char bytes[12] = {};
  auto buffer = std::make_shared<MemoryBuffer>(bytes, sizeof(bytes));
  // A weak pointer does not keep the buffer alive, so it can tell when the last owner has gone.
  const std::weak_ptr<MemoryBuffer> watch = buffer;
  auto holder = std::make_shared<MemoryBufferHolder>(std::move(buffer));
  EXPECT_EQ(buffer, nullptr);  // NOLINT(bugprone-use-after-move): the move is the contract
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(watch.lock()->Data(), bytes);
  // It shows the held buffer's bytes, as they are now.
  EXPECT_EQ(holder->Data(), bytes);
  EXPECT_EQ(holder->Size(), sizeof(bytes));
  // The pointer from lock() lives only to the end of the statement and does not prolong the
  // buffer's life. The cut bypasses the holder, which must still show it.
  watch.lock()->Cut(2);
  EXPECT_EQ(holder->Data(), bytes + 2);
  EXPECT_EQ(holder->Size(), sizeof(bytes) - 2);
  // The local pointer was moved from, so the holder is the last owner and its end must free the
  // buffer.
  holder.reset();
  EXPECT_TRUE(watch.expired());

  // Holding nothing is harmless and shows no bytes.
  const MemoryBufferHolder empty(std::shared_ptr<MemoryBuffer>{});
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_EQ(empty.Size(), 0U);
}

// The shapes other code relies on: views are two plain words without a virtual table; the
// owning kinds are released through a virtual destructor; the holder is no buffer itself.
static_assert(sizeof(MutableBuffer) == 2 * sizeof(void*) &&
              sizeof(ConstBuffer) == sizeof(MutableBuffer));
static_assert(!std::is_polymorphic_v<MutableBuffer> && !std::is_polymorphic_v<ConstBuffer>);
static_assert(std::has_virtual_destructor_v<MemoryBuffer>);
static_assert(std::has_virtual_destructor_v<MemoryBufferHolder>);
static_assert(!std::is_base_of_v<MutableBuffer, MemoryBufferHolder>);

TEST(ParsePortTest, CutsThePortOffTheLastColon) {
  struct Row {
    const char* name;
    const char* text;
    uint32_t want_port;
    const char* want_text;
  };

  // A text with a colon loses it even when no number follows. Nothing or only white space after it
  // gives the default, 99, but a letter gives 0. The result is not held to 16 bits: 99999999999
  // stops at 4294967295, the largest uint32_t.
  const Row rows[] = {
      {"host and port", "example.net:8080", 8080, "example.net"},
      {"no colon", "example.net", 99, "example.net"},
      {"nothing after the colon", "example.net:", 99, "example.net"},
      {"only white space after the colon", "example.net: \t", 99, "example.net"},
      {"leading white space is skipped", "example.net: 81", 81, "example.net"},
      {"letter after the colon", "example.net:http", 0, "example.net"},
      {"reading stops at a non-digit", "example.net:80ab", 80, "example.net"},
      {"two colons", "a:b:443", 443, "a:b"},
      {"bracketed address", "[::1]:7000", 7000, "[::1]"},
      {"largest number", "h:4294967295", 4294967295U, "h"},
      {"too large saturates", "h:99999999999", 4294967295U, "h"},
      {"empty text", "", 99, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // ParsePort shortens its argument in place, so it gets a copy of the row's text.
    std::string text = row.text;
    EXPECT_EQ(ParsePort(text, 99), row.want_port);
    EXPECT_EQ(text, row.want_text);
  }
}

TEST(RemoveSuffixTest, RemovesOnlyAMatchingSuffix) {
  struct Row {
    const char* name;
    const char* text;
    const char* suffix;
    const char* want;
  };

  // With "lg" and ".blg" the length difference, 2 - 4, would be negative, so lengths must be
  // compared before any position is worked out.
  const Row rows[] = {
      {"matching", "log.blg", ".blg", "log"},
      {"not matching", "log.txt", ".blg", "log.txt"},
      {"text shorter than suffix", "lg", ".blg", "lg"},
      {"text equal to suffix", ".blg", ".blg", ""},
      {"empty suffix", "log", "", "log"},
      {"suffix inside but not at the end", "a.blg.x", ".blg", "a.blg.x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RemoveSuffix(row.text, row.suffix), row.want);
  }
}

}  // namespace
}  // namespace Kestrova
