/*
 * Tests a list of byte chunks that is consumed from the front by Cut and extended at the back by
 * Append, as a partly finished transfer needs it. MakeChunks lays chunks over a string and
 * RemainingBytes joins what is left of them, so that most states can be compared as text. Size()
 * and index 0 count from the cursor, not from the first chunk ever added. The chunks point into
 * the test's own bytes, which have to outlive the list.
 */
#include "network/buffers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Kestrova::Network {
namespace {

// The bytes the remaining chunks describe, in transfer order. The chunks must lie in one
// array, as sendmsg and recvmsg take them.
std::string RemainingBytes(Buffers& buffers) {
  std::string bytes;
  for (uint64_t i = 0; i < buffers.Size(); ++i) {
    const iovec* chunk = buffers[i];
    // An EXPECT rather than an ASSERT, because gtest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(chunk, buffers[0] + i) << "chunk " << i << " is not in the array of the first";
    bytes.append(static_cast<const char*>(chunk->iov_base), chunk->iov_len);
  }
  return bytes;
}

// Chunks of the given lengths laid back to back over `bytes`.
std::shared_ptr<Buffers> MakeChunks(const std::string& bytes,
                                    const std::vector<uint64_t>& lengths) {
  // The views end with this function while the returned list lives on; only `bytes` must stay in
  // place. Lengths 3, 5 and 2 give views at offsets 0, 3 and 8.
  std::vector<ConstBuffer> views;
  uint64_t offset = 0;
  for (const uint64_t length : lengths) {
    views.emplace_back(bytes.data() + offset, length);
    offset += length;
  }
  return std::make_shared<BuffersImpl>(views.data(), views.size());
}

TEST(BuffersTest, CutLeavesTheCursorOnTheFirstChunkWithBytesLeft) {
  const std::string bytes = "abcdefghij";

  struct Row {
    const char* name;
    std::vector<uint64_t> lengths;
    // False checks the list just as the constructor left it. Cut(0) is no neutral step to use
    // instead: on a list made of zero views it is an assertion failure.
    bool cut;
    uint64_t n;
    uint64_t want_size;
    // The chunk at the cursor, as an offset into `bytes` and a length (when want_size > 0).
    uint64_t want_offset;
    uint64_t want_length;
  };

  // In the first row, cutting 4 bytes uses up the chunk of 3 and one byte of the chunk of 5. Two
  // chunks remain, the first at offset 4 with 4 bytes.
  const Row rows[] = {
      {"inside the second chunk", {3, 5, 2}, true, 4, 2, 4, 4},
      {"at the end of the second chunk", {3, 5, 2}, true, 8, 1, 8, 2},
      {"everything", {3, 5, 2}, true, 10, 0, 0, 0},
      {"nothing", {3, 5, 2}, true, 0, 3, 0, 3},
      {"at a boundary before an empty last chunk", {4, 0}, true, 4, 0, 0, 0},
      {"over an empty chunk in the middle", {3, 0, 5}, true, 3, 1, 3, 5},
      {"leading empty chunks as built", {0, 0, 3}, false, 0, 1, 0, 3},
      {"only empty chunks as built", {0, 0}, false, 0, 0, 0, 0},
      {"zero views", {}, false, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<Buffers> buffers = MakeChunks(bytes, row.lengths);
    if (row.cut) {
      buffers->Cut(row.n);
    }
    ASSERT_EQ(buffers->Size(), row.want_size);
    // A used-up list has no chunk at index 0 to look at.
    if (row.want_size > 0) {
      EXPECT_EQ((*buffers)[0]->iov_base, bytes.data() + row.want_offset);
      EXPECT_EQ((*buffers)[0]->iov_len, row.want_length);
    }
  }
}

TEST(BuffersTest, CutsOfAnyStepDescribeExactlyTheBytesNotYetMoved) {
  // Eighteen letters, the sum of the second layout; the first one covers only ten of them.
  const std::string bytes = "abcdefghijklmnopqr";
  // Within the chunks kept inside the object, and beyond them.
  const std::vector<uint64_t> layouts[] = {{3, 0, 5, 2}, {3, 0, 5, 2, 1, 1, 0, 4, 2}};
  for (const std::vector<uint64_t>& lengths : layouts) {
    uint64_t total = 0;
    for (const uint64_t length : lengths) {
      total += length;
    }
    for (uint64_t step = 1; step <= total; ++step) {
      SCOPED_TRACE(std::to_string(lengths.size()) + " chunks, step " + std::to_string(step));
      const std::shared_ptr<Buffers> buffers = MakeChunks(bytes, lengths);
      uint64_t moved = 0;
      while (buffers->Size() != 0) {
        // The last step is shortened, since cutting more than is left is an assertion failure. Ten
        // bytes in steps of 4 go as 4, 4 and 2.
        const uint64_t n = std::min(step, total - moved);
        buffers->Cut(n);
        moved += n;
        ASSERT_EQ(RemainingBytes(*buffers), bytes.substr(moved, total - moved));
      }
      // Catches a list that reports itself empty too early, which would end the loop above without
      // an error.
      EXPECT_EQ(moved, total);
    }
  }
}

TEST(BuffersTest, AppendsPastTheInlineChunksKeepTheCursorAndEveryByte) {
  // A gathered answer: pieces appended one by one while the front is partly written, so the
  // chunks move out of the object with the cursor inside them.
  const std::string bytes = "abcdefghijklmnopqrstuvwxyz";
  const std::shared_ptr<Buffers> buffers = MakeChunks(bytes, {2});
  buffers->Cut(1);
  uint64_t end = 2;
  std::string want = "b";
  // The pieces grow by one byte each: lengths 1 to 6 move `end` from 2 to 23, and a seventh would
  // need 30 of the 26 letters. With the initial chunk that makes seven chunks.
  for (uint64_t piece = 1; end + piece <= bytes.size(); ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    buffers->Append(ConstBuffer(bytes.data() + end, piece));
    want += bytes.substr(end, piece);
    end += piece;
    ASSERT_EQ(RemainingBytes(*buffers), want);
  }
  ASSERT_GT(buffers->Size(), BuffersImpl::kInlineChunks);
  // Leaves a single byte, so one cut has to run across all the chunks but the last and stop inside
  // that one.
  buffers->Cut(want.size() - 1);
  EXPECT_EQ(RemainingBytes(*buffers), want.substr(want.size() - 1));
}

// Covers a const view, a mutable view, a temporary view and an array of one view. The temporary is
// gone before the checks, so the list may depend on the bytes but not on the view object.
TEST(BuffersTest, EveryWayOfMakingOneGivesOneChunkOverTheSameBytes) {
  char bytes[6] = {};
  const ConstBuffer const_view(bytes, sizeof(bytes));
  const MutableBuffer mutable_view(bytes, sizeof(bytes));

  const std::shared_ptr<Buffers> made[] = {
      std::make_shared<BuffersImpl>(const_view),
      std::make_shared<BuffersImpl>(mutable_view),
      std::make_shared<BuffersImpl>(ConstBuffer(bytes, sizeof(bytes))),
      std::make_shared<BuffersImpl>(&const_view, 1),
  };
  for (const std::shared_ptr<Buffers>& buffers : made) {
    ASSERT_EQ(buffers->Size(), 1U);
    EXPECT_EQ((*buffers)[0]->iov_base, bytes);
    EXPECT_EQ((*buffers)[0]->iov_len, sizeof(bytes));
  }
}

TEST(BuffersTest, AppendAddsAtTheEndAndNeverPutsAnEmptyChunkAtTheCursor) {
  const std::string bytes = "abcdef";
  const std::shared_ptr<Buffers> buffers = MakeChunks(bytes, {2});

  buffers->Append(ConstBuffer(bytes.data() + 2, 3));
  EXPECT_EQ(RemainingBytes(*buffers), "abcde");

  buffers->Cut(5);
  // If this chunk showed up, a loop that runs until Size() is 0 would go on to a transfer of no
  // bytes.
  buffers->Append(ConstBuffer(bytes.data(), 0));
  EXPECT_EQ(buffers->Size(), 0U) << "an empty chunk appended to a consumed list";

  // The cursor has to land on this chunk, although an empty one was appended before it.
  buffers->Append(ConstBuffer(bytes.data() + 5, 1));
  ASSERT_EQ(buffers->Size(), 1U);
  EXPECT_EQ((*buffers)[0]->iov_base, bytes.data() + 5);

  // An empty chunk behind one with bytes stays: it is passed over when the cut reaches it.
  buffers->Append(ConstBuffer(bytes.data(), 0));
  EXPECT_EQ(buffers->Size(), 2U);
  buffers->Cut(1);
  EXPECT_EQ(buffers->Size(), 0U);
}

TEST(BuffersDeathTest, MisuseIsAnAssertionFailure) {
  const std::string bytes = "abc";
  const std::shared_ptr<Buffers> buffers = MakeChunks(bytes, {1, 2});
  // Index 2 is the first one past the two chunks. EXPECT_DEATH runs its statement in a child
  // process, so the list is unchanged for the next check.
  EXPECT_DEATH((*buffers)[2],
               "Assertion fail. File: 'network/buffers'. Function: 'operator\\[\\]'");
  // One byte more than the three the list holds.
  EXPECT_DEATH(buffers->Cut(4), "Assertion fail. File: 'network/buffers'. Function: 'Cut'");

  const std::shared_ptr<Buffers> empty = MakeChunks(bytes, {});
  EXPECT_DEATH(empty->Cut(0), "Assertion fail. File: 'network/buffers'. Function: 'Cut'");
}

}  // namespace
}  // namespace Kestrova::Network
