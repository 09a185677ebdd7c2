/*
 * Checks how container messages, a type byte and a little-endian u32 size followed by a payload,
 * are read and written in steps. A deserializer call only adds receives to a TieReceiver; the
 * bytes move when the tree is run on a fake stream, so what a header says is acted on in the
 * following call. Table rows list the expected result of each call, and Drive replays them against
 * one stream and one deserializer. The serializer tests run the other way, from a payload factory
 * to the bytes written, and both directions probe the u32 size limit.
 */
#include "connection_manager/serialization.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/allocator.h"
#include "common/buffer.h"
#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "common/trace.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/ties.h"

namespace Kestrova {
namespace {

using Testing::FakeStream;
using ::testing::HasSubstr;
using Testing::Hex;

// Stands in for the traits of the exchange that carries container messages.
struct TestMessageTraits {};

using TestRequestSet =
    IndexedTypeSet<IndexedType<0, DataSample>, IndexedType<1, Void>, IndexedType<2, Void>>;
using TestAnswerSet = IndexedTypeSet<IndexedType<0, Error>, IndexedType<1, unsigned long>,
                                     IndexedType<255, StubIndicator>>;

// The factory of the client's messages: data into `sample`, two control messages, nothing else.
std::shared_ptr<DeserializerBase> MakeTestMessageDeserializer(
    const std::shared_ptr<DataSample>& sample, unsigned char type, unsigned long size) {
  // The cases mirror the indices of TestRequestSet. Only type 0 touches the sample; the control
  // messages get just the byte count from the header, which lets them notice a payload they don't
  // expect.
  switch (type) {
    case 0:
      return std::make_shared<DeserializerT<DataSample, void, void>>(sample, size);
    case 1:
    case 2:
      return std::make_shared<DeserializerT<Void, void, void>>(size);
    default:
      KESTROVA_THROW(0x98806E, "Unknown message. Type id: %1%", static_cast<unsigned long>(type));
  }
}

std::string Message(const Error& error) {
  // Renders the text with its parameters filled in, without the code and function name, which the
  // tests check separately.
  return Trace::Render(error.GetMessage(), error.GetParams());
}

std::shared_ptr<DataSample> MakeSample(uint64_t capacity) {
  std::shared_ptr<MemoryBuffer> buffer = std::make_shared<AllocatedBuffer>(capacity);
  return std::make_shared<DataSample>(std::make_shared<MemoryBufferHolder>(std::move(buffer)), 0,
                                      UINT64_MAX, true, false);
}

std::string WindowOf(const DataSample& sample) {
  // An empty window gives an empty string without its pointer being used.
  const ConstBuffer window = sample.GetData();
  return window.Size() == 0 ? std::string()
                            : std::string(static_cast<const char*>(window.Data()), window.Size());
}

// What one call is expected to do: return `status` (and, once its receives have run, leave
// the sample at `size` bytes holding `window`), or throw `code` with `message` from `function`.
struct Call {
  // No status means that the call must throw; `size` and `window` are then not checked, and the
  // row ends there.
  std::optional<SerializationStatus> status;
  uint64_t size = 0;
  std::string window;
  uint32_t code = 0;
  std::string message;
  std::string function;
};

Call Returns(SerializationStatus status, uint64_t size, const std::string& window = "") {
  // The empty default for `window` suits a call that leaves the sample at size 0.
  return {status, size, window, 0, "", ""};
}

Call Throws(uint32_t code, const std::string& message, const std::string& function) {
  return {std::nullopt, 0, "", code, message, function};
}

struct Row {
  const char* name;
  std::string incoming;
  // The sample's size before every call: the largest piece a call may deliver.
  uint64_t piece;
  // One entry per Deserialize call, in order. An entry that throws has to be the last, because
  // Drive stops at it.
  std::vector<Call> calls;
  // The byte count of every read, over all calls.
  std::vector<uint64_t> reads;
  // Bytes still on the stream after the last call, which shows that a refused payload was not
  // consumed.
  std::size_t unread;
};

class SerializationTest : public ::testing::Test {
 protected:
  // Drives `deserializer` as its caller does: a new TieReceiver per call, run on the stream,
  // until the row's calls are used up; checks each call against the row.
  void Drive(const Row& row, DeserializerBase& deserializer,
             const std::shared_ptr<DataSample>& sample) {
    // One stream serves all calls of the row, so the deserializer has to remember where it is in
    // the message, and the read sizes add up across calls. The input is complete and closed before
    // the first call.
    auto stream = std::make_shared<FakeStream>();
    stream->AddIncoming(row.incoming);
    stream->CloseIncoming();
    for (std::size_t i = 0; i < row.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      const Call& want = row.calls[i];
      // A short last piece shrinks the sample (10 bytes in pieces of 4 end at size 2), so the room
      // on offer is set again before each call.
      sample->SetSize(row.piece);
      const std::shared_ptr<TieReceiver> receiver = TieReceiver::Make();
      SerializationResult result{};
      // This only plans the reads. The sample is therefore compared after RunTree below, not here.
      const Error error =
          InvokeCatchingError([&] { result = deserializer.Deserialize(*receiver); });
      if (!want.status) {
        EXPECT_EQ(error.GetCode(), want.code) << error.ToString();
        EXPECT_EQ(Message(error), want.message);
        EXPECT_THAT(error.ToString(), HasSubstr("(" + want.function + ")"));
        EXPECT_TRUE(receiver->IsEmpty()) << "a failing step added receives";
        // Leaves the loop, not the function: the read sizes and the unread bytes are still checked
        // after a throw.
        break;
      }
      // A failed assertion returns from Drive alone, so the caller's loop goes on with its next
      // row.
      ASSERT_EQ(error.GetCode(), 0U) << error.ToString();
      EXPECT_EQ(result.status, *want.status);
      const Error run = Testing::RunTree(receiver, stream).error;
      ASSERT_EQ(run.GetCode(), 0U) << run.ToString();
      EXPECT_EQ(sample->GetSize(), want.size);
      EXPECT_EQ(WindowOf(*sample), want.window);
    }
    // Compares the size of each read, not just their sum, so reading ahead past a header or a
    // piece would fail even if the data came out right.
    EXPECT_EQ(stream->ReadSizes(), row.reads);
    EXPECT_EQ(stream->UnreadBytes(), row.unread);
  }

  Testing::StartedThreadPool pool_{2};
};

TEST_F(SerializationTest, ContainerMessagesArriveCallByCall) {
  using S = SerializationStatus;
  // The first call reads just the header, so it returns NeedMore with the sample still zeroed. For
  // 10 bytes in pieces of 4, the size 0A000000 is 10 and the next calls deliver 4, 4 and 2;
  // Finished comes together with the last 2 bytes, not in a call of its own. A size of 0 finishes
  // without a further read. The reads of 1 and 4 are the type and the size: data inside a
  // container has no second size of its own. Control messages leave the sample as it was.
  const Row rows[] = {
      {"data of size 0",
       Hex("00 00000000"),
       4,
       {Returns(S::NeedMore, 4, Hex("00000000")), Returns(S::Finished, 0)},
       {1, 4},
       0},
      {"10 bytes of data in pieces of 4",
       Hex("00 0A000000 00010203040506070809"),
       4,
       {Returns(S::NeedMore, 4, Hex("00000000")), Returns(S::PartReady, 4, Hex("00010203")),
        Returns(S::PartReady, 4, Hex("04050607")), Returns(S::Finished, 2, Hex("0809"))},
       {1, 4, 4, 4, 2},
       0},
      {"data in one piece that fits",
       Hex("00 03000000 AABBCC"),
       8,
       {Returns(S::NeedMore, 8, Hex("0000000000000000")), Returns(S::Finished, 3, Hex("AABBCC"))},
       {1, 4, 3},
       0},
      {"a control message",
       Hex("01 00000000"),
       4,
       {Returns(S::NeedMore, 4, Hex("00000000")), Returns(S::Finished, 4, Hex("00000000"))},
       {1, 4},
       0},
      {"a control message with a payload",
       Hex("02 03000000 AABBCC"),
       4,
       {Returns(S::NeedMore, 4, Hex("00000000")),
        Throws(0x9880B0, "Deserialization finished, but 3 bytes are unread", "DoRecursion")},
       {1, 4},
       3},
      {"an unknown type",
       Hex("07 00000000"),
       4,
       {Returns(S::NeedMore, 4, Hex("00000000")),
        Throws(0x98806E, "Unknown message. Type id: 7", "MakeTestMessageDeserializer")},
       {1, 4},
       0},
      {"data due into an empty sample",
       Hex("00 05000000 0102030405"),
       0,
       {Returns(S::NeedMore, 0),
        Throws(0x9880B0, "Can't deserialize data. Have 0 bytes, but need 5", "ReadData")},
       {1, 4},
       5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<DataSample> sample = MakeSample(8);
    // The rows expect zeros wherever nothing has been read yet, and newly allocated memory has no
    // defined content.
    std::memset(sample->GetMutableData().Data(), 0, 8);
    // Sample and container are new for each row, since the container keeps its progress through a
    // message between calls.
    auto container = std::make_shared<ContainerDeserializer<TestRequestSet, TestMessageTraits>>(
        [sample](unsigned char type, unsigned long size) {
          // `size` is the header's u32, and it becomes the number of bytes the payload may
          // consume.
          return MakeTestMessageDeserializer(sample, type, size);
        });
    Drive(row, *container, sample);
  }
}

TEST_F(SerializationTest, DataPiecesLandInTheSamplesOwnWindow) {
  // The window starts 3 bytes into its buffer; the bytes around it stay as they were.
  std::shared_ptr<MemoryBuffer> buffer = std::make_shared<AllocatedBuffer>(10);
  // Taken before the buffer is moved into its holder, which leaves `buffer` empty. The test needs
  // this pointer to see the bytes outside the window.
  char* const bytes = static_cast<char*>(buffer->Data());
  std::memset(bytes, 0xEE, 10);
  auto sample = std::make_shared<DataSample>(
      std::make_shared<MemoryBufferHolder>(std::move(buffer)), 3, 4, true, false);
  auto container = std::make_shared<ContainerDeserializer<TestRequestSet, TestMessageTraits>>(
      [sample](unsigned char type, unsigned long size) {
        return MakeTestMessageDeserializer(sample, type, size);
      });
  using S = SerializationStatus;
  // The first call must still show EE in the window: reading the header may not write into the
  // sample.
  const Row row{
      "data",
      Hex("00 04000000 01020304"),
      4,
      {Returns(S::NeedMore, 4, Hex("EEEEEEEE")), Returns(S::Finished, 4, Hex("01020304"))},
      {1, 4, 4},
      0};
  Drive(row, *container, sample);
  // Offset 3 and size 4 cover bytes 3 to 6, so the three bytes on either side must keep their EE.
  // Data written from the start of the buffer would show up here.
  EXPECT_EQ(std::string(bytes, 10), Hex("EEEEEE 01020304 EEEEEE"));
}

TEST_F(SerializationTest, AStandaloneDataPayloadReadsItsOwnSize) {
  struct StandaloneRow {
    Row row;
    // The bytes the payload may consume, its u32 size included.
    unsigned long have = 0;
  };

  using S = SerializationStatus;
  // Without a container the payload starts with its own u32 size, and `have` counts those 4 bytes
  // too. With 10, the size leaves 6 for 6 bytes of data; with 9 it leaves 5, so the data is
  // refused once the size is known. With 3 not even the size fits, so the first call throws and
  // nothing is read.
  const StandaloneRow rows[] = {
      {{"size, then data in pieces",
        Hex("06000000 414243444546"),
        4,
        {Returns(S::NeedMore, 4, Hex("00000000")), Returns(S::PartReady, 4, "ABCD"),
         Returns(S::Finished, 2, "EF")},
        {4, 4, 2},
        0},
       10},
      {{"an empty payload",
        Hex("00000000"),
        4,
        {Returns(S::NeedMore, 4, Hex("00000000")), Returns(S::Finished, 0)},
        {4},
        0},
       4},
      {{"too few bytes for the size",
        Hex("06000000"),
        4,
        {Throws(0x9880B0, "Can't deserialize header. Have 3 bytes, but need 4", "ReadHeader")},
        {},
        4},
       3},
      {{"more data than may be consumed",
        Hex("06000000 414243444546"),
        4,
        {Returns(S::NeedMore, 4, Hex("00000000")),
         Throws(0x9880B0, "Can't deserialize data. Have 5 bytes, but need 6", "ReadData")},
        {4},
        6},
       9},
  };
  for (const StandaloneRow& standalone : rows) {
    SCOPED_TRACE(standalone.row.name);
    std::shared_ptr<DataSample> sample = MakeSample(8);
    std::memset(sample->GetMutableData().Data(), 0, 8);
    // No size is passed in beforehand, which is why the payload reads one from the stream.
    DeserializerT<DataSample, void, void> payload(sample, standalone.have);
    Drive(standalone.row, payload, sample);
  }
}

TEST_F(SerializationTest, APassedSizeMustFitTheHeader) {
  std::shared_ptr<DataSample> sample = MakeSample(4);
  // The budget of 2^33 is larger than both sizes tried, so the only limit left to refuse one is
  // the u32 of the header. 2^32, or 4294967296, is the first value that doesn't fit.
  DeserializerT<DataSample, void, void> payload(sample, 1UL << 33);
  const Error error = InvokeCatchingError([&] { payload.PassSize(1UL << 32); });
  EXPECT_EQ(error.GetCode(), 0x9880B0U);
  EXPECT_EQ(Message(error), "Too large size: 4294967296");
  EXPECT_THAT(error.ToString(), HasSubstr("connection_manager/serialization:"));
  EXPECT_THAT(error.ToString(), HasSubstr("(PassSize)"));

  // The largest size that fits is taken.
  DeserializerT<DataSample, void, void> largest(sample, 1UL << 33);
  // 0xFFFFFFFF is one below the refused size, which pins the limit exactly.
  EXPECT_EQ(InvokeCatchingError([&] { largest.PassSize(0xFFFFFFFFUL); }).GetCode(), 0U);
}

// A payload serializer of our own: its factory gives `type`, and it claims `length` bytes
// without adding any.
class ClaimedPayload final : public SerializerBase {
 public:
  // `length` must not exceed `budget`: the difference below is unsigned and would wrap round.
  ClaimedPayload(uint64_t length, unsigned long budget) : length_(length), budget_(budget) {}

  SerializationResult Serialize(TieSender& /*sender*/) override {
    // A serializer reports its length through the budget it leaves over. That lets a test claim 4
    // GiB without allocating them.
    return {SerializationStatus::Finished, budget_ - length_};
  }

 private:
  uint64_t length_;
  uint64_t budget_;
};

TEST_F(SerializationTest, AnswersHaveTheirGoldenBytesInOneWrite) {
  struct AnswerRow {
    const char* name;
    // Has the shape the container asks for: it sets the type through the reference and returns the
    // payload's serializer for the budget given.
    std::function<std::shared_ptr<SerializerBase>(unsigned char&, unsigned long)> factory;
    std::string bytes;
    uint64_t payload_length;
  };

  const auto error = std::make_shared<const Error>(KESTROVA_ERROR(0x980009, "Canceled."));
  const auto value = std::make_shared<const unsigned long>(1);
  // An error travels as its code alone, 0x980009 as the little-endian bytes 09009800, without its
  // text. The value 1 takes 8 bytes. The last row adds no payload bytes, so just the 5 header
  // bytes are written, and their FFFFFFFF can only come from the remaining budget that
  // ClaimedPayload reports.
  const AnswerRow rows[] = {
      {"an error",
       [error](unsigned char& type, unsigned long budget) -> std::shared_ptr<SerializerBase> {
         type = 0;
         return std::make_shared<SerializerT<Error, void, void>>(error, budget);
       },
       Hex("00 04000000 09009800"), 4},
      {"a value",
       [value](unsigned char& type, unsigned long budget) -> std::shared_ptr<SerializerBase> {
         type = 1;
         return std::make_shared<SerializerT<unsigned long, void, void>>(value, budget);
       },
       Hex("01 08000000 0100000000000000"), 8},
      {"the largest size the header holds",
       [](unsigned char& type, unsigned long budget) -> std::shared_ptr<SerializerBase> {
         type = 1;
         return std::make_shared<ClaimedPayload>(0xFFFFFFFFUL, budget);
       },
       Hex("01 FFFFFFFF"), 0xFFFFFFFF},
  };
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Stays empty if the factory is never called, so the comparison below fails in that case too.
    std::optional<unsigned long> budget_given;
    auto serializer = std::make_shared<ContainerSerializer<TestAnswerSet, TestMessageTraits>>(
        [&](unsigned char& type, unsigned long budget) {
          budget_given = budget;
          return row.factory(type, budget);
        });
    const std::shared_ptr<TieSender> sender = TieSender::Make();
    const SerializationResult result = serializer->Serialize(*sender);
    EXPECT_EQ(result.status, SerializationStatus::Finished);
    // The header takes 1 byte for the type and 4 for the size, and they are deducted before the
    // factory sees the budget.
    EXPECT_EQ(budget_given, kUnlimitedBudget - 5) << "the budget after the header";
    // Header and payload both come off the budget: the 8-byte value leaves 13 less than the
    // unlimited budget.
    EXPECT_EQ(result.remaining, kUnlimitedBudget - 5 - row.payload_length);

    auto stream = std::make_shared<FakeStream>();
    const Error run = Testing::RunTree(sender, stream).error;
    EXPECT_EQ(run.GetCode(), 0U) << run.ToString();
    // A list with one element: header and payload must leave in a single write, not merely add up
    // to the same bytes.
    EXPECT_EQ(stream->Writes(), std::vector<std::string>{row.bytes});
  }
}

// Only the low 32 bits of the length would reach the header, and the peer would take the rest
// of the payload for messages of its own.
TEST_F(SerializationTest, APayloadTheHeaderCannotDescribeIsRefused) {
  auto serializer = std::make_shared<ContainerSerializer<TestAnswerSet, TestMessageTraits>>(
      [](unsigned char& type, unsigned long budget) -> std::shared_ptr<SerializerBase> {
        type = 1;
        // The low 32 bits of 2^32 are all zero, so a truncated header would announce an empty
        // payload.
        return std::make_shared<ClaimedPayload>(1UL << 32, budget);
      });
  const std::shared_ptr<TieSender> sender = TieSender::Make();
  // The length is known only after the payload has been serialized, so the refusal comes late and
  // must still leave the caller's sender untouched.
  const Error error = InvokeCatchingError([&] { serializer->Serialize(*sender); });
  EXPECT_EQ(error.GetCode(), 0x9880B0U);
  EXPECT_EQ(Message(error), "Too large size: 4294967296");
  EXPECT_TRUE(sender->IsEmpty()) << "the refused message reached the sender";
  // Even a caller that runs the sender anyway writes nothing.
  auto stream = std::make_shared<FakeStream>();
  // Running a sender with nothing in it succeeds, so the missing write is the only sign here that
  // the message was dropped.
  EXPECT_EQ(Testing::RunTree(sender, stream).error.GetCode(), 0U);
  EXPECT_TRUE(stream->Writes().empty());
}

}  // namespace
}  // namespace Kestrova
