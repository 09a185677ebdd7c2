/*
 * Checks single frames by running SampleSender and SampleReceiver against a fake stream that
 * records writes, read sizes and deadlines. A frame is a 4-byte little-endian header, with the
 * size in the low 30 bits and a zero bit and a flag bit above it, then the payload unless the zero
 * bit is set or the size is 0. RunFrame starts one operation beside a running thread pool, waits
 * for its completion and gathers the outcome once the pool has stopped. The sender refuses an
 * oversized sample by throwing from the call, while the receiver's errors arrive through the
 * completion.
 */
#include "data_streaming/socket_filters.h"

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/buffer.h"
#include "common/clock.h"
#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "data_streaming/sample_buffer_helper.h"
#include "network/tcp_pair_helper.h"

namespace Kestrova {
namespace {

using Network::Testing::CompletionProbe;
using Network::Testing::MakeProbe;
using Network::Testing::Message;
using Testing::FakeStream;
using ::testing::HasSubstr;
using Testing::Hex;

// What one frame operation reported, seen after its pool has drained.
struct Outcome {
  std::optional<Error> error;
  std::size_t calls = 0;
  bool ran_on_caller = false;
};

// Runs `start` (which hands the completion to a sender or receiver) on a pool of its own and
// stops that pool once the first completion has come, so a second one would have run by then.
template <class Start>
Outcome RunFrame(Start&& start) {
  const std::shared_ptr<CompletionProbe> probe = MakeProbe();
  Outcome outcome;
  {
    Testing::StartedThreadPool pool(2);
    start(CompletionProbe::Completion(probe));
    outcome.error = probe->Wait();
  }
  // Read outside the block, once the pool is gone: inside it a second completion could still be on
  // its way and the count would be too low.
  outcome.calls = probe->Calls();
  outcome.ran_on_caller = probe->RanOnMakingThread();
  return outcome;
}

TEST(SampleSenderTest, WritesEachFrameInOneWriteAtTheDefaultDeadline) {
  struct Row {
    const char* name;
    bool suppress_zeros;
    bool flag;
    std::string payload;
    std::string frame;
  };

  // Header bytes come least significant first: 050000C0 is 0xC0000005, size 5 with bit 30 (zeros
  // left out) and bit 31 (the flag). An empty sample counts as all zeros, so suppression sets bit
  // 30 for it too. In the last row 8 zero bytes precede a 2-byte tail that ends in the non-zero
  // one, so a zero check that stopped at whole 8-byte words would drop data.
  const Row rows[] = {
      {"zeros, not suppressed", false, false, Hex("0000000000"), Hex("05000000 0000000000")},
      {"zeros, suppressed", true, false, Hex("0000000000"), Hex("05000040")},
      {"zeros, suppressed, flagged", true, true, Hex("0000000000"), Hex("050000C0")},
      {"zeros in whole words, suppressed", true, false, std::string(24, '\0'), Hex("18000040")},
      {"empty, suppressed", true, false, "", Hex("00000040")},
      {"empty, not suppressed", false, false, "", Hex("00000000")},
      {"empty, flagged", false, true, "", Hex("00000080")},
      {"data, suppressed", true, false, Hex("010203"), Hex("03000000 010203")},
      {"data, flagged", false, true, Hex("010203"), Hex("03000080 010203")},
      {"one non-zero byte at the end, suppressed", true, false, Hex("0000000000000000 0001"),
       Hex("0A000000 0000000000000000 0001")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The window starts inside a buffer whose other bytes are not the payload's.
    char* bytes = nullptr;
    // Three 0xEE bytes lie on each side of the window. A zero check that strayed outside would
    // find them and fail to suppress, and a write that strayed would carry them in the frame.
    std::shared_ptr<DataSample> sample =
        Testing::MakeSample(row.payload.size() + 6, 3, row.payload.size(), 0xEE, &bytes);
    row.payload.copy(bytes + 3, row.payload.size());
    sample->SetFlag(row.flag);
    auto stream = std::make_shared<FakeStream>();
    SampleSender send(stream, row.suppress_zeros);

    const Outcome outcome = RunFrame([&](std::function<void(const Error&)>&& completion) {
      send(std::move(sample), std::move(completion));
    });
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->GetCode(), 0U) << outcome.error->ToString();
    EXPECT_EQ(outcome.calls, 1U);
    EXPECT_FALSE(outcome.ran_on_caller);
    // A single entry means that header and payload went out together; two writes would give two
    // strings even with the same bytes.
    EXPECT_EQ(stream->Writes(), std::vector<std::string>{row.frame});
    EXPECT_EQ(stream->Deadlines(), std::vector<Clock::time_point>{Clock::time_point::min()});
  }
}

TEST(SampleSenderTest, AFailedWriteReachesTheCompletionUnchanged) {
  auto stream = std::make_shared<FakeStream>();
  stream->FailWrites(FakeStream::PeerClosed());
  SampleSender send(stream, true);
  std::shared_ptr<DataSample> sample = Testing::MakeSample(4, 0, 4, 0x01);

  const Outcome outcome = RunFrame(
      [&](std::function<void(const Error&)>&& completion) { send(sample, std::move(completion)); });
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->GetCode(), 0x980190U);
  EXPECT_EQ(outcome.calls, 1U);
}

// The header's size field has 30 bits: a larger size would turn into the zero or flag bit and
// the peer would read an empty frame followed by a gigabyte of stray bytes.
TEST(SampleSenderTest, RefusesASampleTheHeaderCannotDescribeBeforeWritingAnything) {
  // One more than the largest size 30 bits can hold, 2^30 - 1 = 1073741823, which is the limit the
  // expected message names.
  constexpr uint64_t kSize = 0x40000000;
  // Never touched: the refusal comes before the bytes are looked at.
  void* const mapping = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto holder =
      std::make_shared<MemoryBufferHolder>(std::make_shared<MemoryBuffer>(mapping, kSize));

  for (const bool suppress_zeros : {false, true}) {
    SCOPED_TRACE(suppress_zeros ? "suppressing zeros" : "not suppressing zeros");
    // The length is cut to what the buffer holds, so UINT64_MAX gives a window of exactly kSize;
    // the assertion below makes sure of it before the refusal is tested.
    auto sample = std::make_shared<DataSample>(std::shared_ptr<MemoryBufferHolder>(holder), 0,
                                               UINT64_MAX, true, false);
    ASSERT_EQ(sample->GetSize(), kSize);
    auto stream = std::make_shared<FakeStream>();
    SampleSender send(stream, suppress_zeros);
    const std::shared_ptr<CompletionProbe> probe = MakeProbe();
    Error thrown;
    {
      Testing::StartedThreadPool pool(2);
      // The error leaves the call itself instead of going to the completion. The pool is stopped
      // before the probe is read, so a completion queued on it would have run by then.
      thrown = InvokeCatchingError([&] { send(sample, CompletionProbe::Completion(probe)); });
    }
    EXPECT_EQ(probe->Calls(), 0U) << "a refused frame has no completion";
    EXPECT_EQ(thrown.GetCode(), 0x9801D7U);
    EXPECT_EQ(Message(thrown), "Too large sample size: 1073741824. Buffer size: 1073741823");
    EXPECT_TRUE(stream->Writes().empty());
    EXPECT_TRUE(stream->Deadlines().empty()) << "no write was even started";
  }
  // The holder's buffer points into the mapping, so this reference goes before the memory does.
  holder.reset();
  munmap(mapping, kSize);
}

TEST(SampleReceiverTest, ReadsEachFrameIntoTheWindow) {
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields in the order rows read
  struct Row {
    const char* name;
    uint64_t capacity;
    bool flag_before;
    std::string incoming;
    // The peer closes after its bytes.
    bool close;
    // A Read call (counted from 0) that the stream refuses to build; -1 for none.
    int refused_read;
    uint32_t want_code;
    std::string want_message;
    // An accepted header sets the size before the payload is read, so it stays set if that read
    // fails; until then the window keeps its full capacity.
    uint64_t want_size;
    bool want_flag;
    // The window's bytes afterwards, over want_size bytes.
    std::string want_window;
    // Sizes asked for, one entry for each Read the stream built: 4 for the header, then the
    // payload size. A lone {4} shows that no payload read began, or that it was refused.
    std::vector<uint64_t> want_reads;
    std::size_t want_unread;
  };

  const Error refused = KESTROVA_ERROR(0x9800D8, "Socket is closed.");
  // Windows begin as FF bytes, so the zeros expected for the zero bit have to be written by the
  // receiver. A payload cut short keeps what arrived: 2 of 4 bytes give 0102FFFF. A refused header
  // read leaves all 4 + 1 = 5 bytes unread, a refused payload read only the last one.
  const Row rows[] = {
      {"a size equal to the capacity",
       4,
       false,
       Hex("04000000 01020304"),
       false,
       -1,
       0,
       "",
       4,
       false,
       Hex("01020304"),
       {4, 4},
       0},
      {"a smaller size",
       4,
       false,
       Hex("02000000 0102"),
       false,
       -1,
       0,
       "",
       2,
       false,
       Hex("0102"),
       {4, 2},
       0},
      {"one byte over the capacity",
       4,
       false,
       Hex("05000000 0102030405"),
       false,
       -1,
       0x9801D7,
       "Too large received sample size: 5",
       4,
       false,
       Hex("FFFFFFFF"),
       {4},
       5},
      {"the zero bit",
       8,
       false,
       Hex("03000040"),
       false,
       -1,
       0,
       "",
       3,
       false,
       Hex("000000"),
       {4},
       0},
      {"the zero bit with the flag",
       8,
       false,
       Hex("020000C0"),
       false,
       -1,
       0,
       "",
       2,
       true,
       Hex("0000"),
       {4},
       0},
      {"the flag bit",
       4,
       false,
       Hex("02000080 AABB"),
       false,
       -1,
       0,
       "",
       2,
       true,
       Hex("AABB"),
       {4, 2},
       0},
      {"a clear flag bit clears the flag",
       4,
       true,
       Hex("01000000 AA"),
       false,
       -1,
       0,
       "",
       1,
       false,
       Hex("AA"),
       {4, 1},
       0},
      {"size 0", 4, false, Hex("00000000"), false, -1, 0, "", 0, false, "", {4}, 0},
      {"size 0 with the zero bit",
       4,
       false,
       Hex("00000040"),
       false,
       -1,
       0,
       "",
       0,
       false,
       "",
       {4},
       0},
      {"the header read fails",
       4,
       false,
       Hex("0100"),
       true,
       -1,
       0x980190,
       "Peer disconnected.",
       4,
       false,
       Hex("FFFFFFFF"),
       {4},
       0},
      {"the payload read fails",
       4,
       false,
       Hex("04000000 0102"),
       true,
       -1,
       0x980190,
       "Peer disconnected.",
       4,
       false,
       Hex("0102FFFF"),
       {4, 4},
       0},
      {"the header read is refused",
       4,
       false,
       Hex("01000000 AA"),
       false,
       0,
       0x9800D8,
       "Socket is closed.",
       4,
       false,
       Hex("FFFFFFFF"),
       {},
       5},
      {"the payload read is refused",
       4,
       false,
       Hex("01000000 AA"),
       false,
       1,
       0x9800D8,
       "Socket is closed.",
       1,
       false,
       Hex("FF"),
       {4},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The window starts 2 bytes into its buffer; the bytes before it must stay untouched.
    char* bytes = nullptr;
    std::shared_ptr<DataSample> sample =
        Testing::MakeSample(row.capacity + 2, 2, UINT64_MAX, 0xFF, &bytes);
    sample->SetFlag(row.flag_before);
    auto stream = std::make_shared<FakeStream>();
    stream->AddIncoming(row.incoming);
    if (row.close) {
      // The end lies behind the queued bytes, so a read that needs more than they hold fails with
      // the peer's disconnect instead of waiting.
      stream->CloseIncoming();
    }
    if (row.refused_read >= 0) {
      // The stream throws from the Read call itself; the receiver has to turn that into an error
      // for the completion, whether it hits the header read or the payload read.
      stream->ThrowFromRead(static_cast<std::size_t>(row.refused_read), refused);
    }
    SampleReceiver receive(stream);

    const Outcome outcome = RunFrame([&](std::function<void(const Error&)>&& completion) {
      receive(sample, std::move(completion));
    });
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->GetCode(), row.want_code) << outcome.error->ToString();
    if (row.want_code != 0) {
      EXPECT_EQ(Message(*outcome.error), row.want_message);
    }
    EXPECT_EQ(outcome.calls, 1U);
    // This covers the row whose header read is refused too: even that early failure is reported
    // from another thread.
    EXPECT_FALSE(outcome.ran_on_caller);
    EXPECT_EQ(sample->GetOffset(), 2U);
    EXPECT_EQ(sample->GetSize(), row.want_size);
    EXPECT_EQ(sample->GetFlag(), row.want_flag);
    EXPECT_EQ(Testing::WindowOf(*sample), row.want_window);
    EXPECT_EQ(std::string(bytes, 2), Hex("FFFF"));
    EXPECT_EQ(stream->ReadSizes(), row.want_reads);
    EXPECT_EQ(stream->UnreadBytes(), row.want_unread);
    for (const Clock::time_point& deadline : stream->Deadlines()) {
      EXPECT_EQ(deadline, Clock::time_point::min());
    }
  }
}

TEST(SampleReceiverTest, TheSizeErrorNamesWhereItWasFound) {
  std::shared_ptr<DataSample> sample = Testing::MakeSample(1, 0, UINT64_MAX, 0);
  auto stream = std::make_shared<FakeStream>();
  stream->AddIncoming(Hex("02000000"));
  SampleReceiver receive(stream);
  const Outcome outcome = RunFrame([&](std::function<void(const Error&)>&& completion) {
    receive(sample, std::move(completion));
  });
  ASSERT_TRUE(outcome.error.has_value());
  // The text carries the source file and the function that raised the error, so renaming the file
  // or HeaderReceived breaks these matches.
  EXPECT_THAT(outcome.error->ToString(), HasSubstr("data_streaming/socket_filters:"));
  EXPECT_THAT(outcome.error->ToString(),
              HasSubstr("(HeaderReceived) Too large received sample size: 2"));
}

}  // namespace
}  // namespace Kestrova
