#include "logging_lib/log_binary_record.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/trace.h"
#include "logging_lib/binary_log_decoder_helper.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_message.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib {
namespace {

using ContextPtr = std::shared_ptr<LogContextBase>;
using TestSupport::DecodeBinaryLog;
using TestSupport::DecodedError;
using TestSupport::DecodedRecord;

// 2021-03-04 05:06:07.000042 UTC, plus 999 ns that the record drops.
constexpr int64_t kTime = 1614834367LL * 1'000'000'000 + 42'999;
constexpr int64_t kTimeMicroseconds = 1614834367LL * 1'000'000 + 42;
constexpr int32_t kThread = -2;

LogMessage MakeMessage(Trace::Text text, Trace::ParamsFeeder params = nullptr,
                       const ContextPtr& context = nullptr, uint8_t severity = kInfo) {
  LogMessage message(severity, std::move(text), context, std::move(params));
  message.time = kTime;
  message.thread = kThread;
  return message;
}

std::string_view Bytes(const LogBinaryRecord& record) {
  return {record.GetData(), record.GetLength()};
}

uint64_t IdentityOf(const char* text) {
  return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(text));
}

// Little-endian bytes written by hand, to compare records and to feed the decoder.
class Golden {
 public:
  template <class Value>
  Golden& Add(Value value) {
    char bytes[sizeof(Value)];
    std::memcpy(bytes, &value, sizeof(Value));
    bytes_.append(bytes, sizeof(Value));
    return *this;
  }

  Golden& Byte(uint8_t value) { return Add(value); }

  // A tag and its payload.
  template <class Value>
  Golden& Item(uint8_t tag, Value value) {
    return Byte(tag).Add(value);
  }

  // The byte 14, the 16-bit length and the characters.
  Golden& Counted(std::string_view text) {
    Byte(14).Add(static_cast<uint16_t>(text.size()));
    bytes_.append(text);
    return *this;
  }

  // An entry's or error's text that follows: identity, 1, the counted characters.
  Golden& Text(uint64_t identity, std::string_view text) {
    return Add(identity).Byte(1).Counted(text);
  }

  // A text written earlier in the file: identity and 0.
  Golden& Known(uint64_t identity) { return Add(identity).Byte(0); }

  // The record: its length first, then what was added.
  std::string Record() const {
    Golden whole;
    whole.Add(static_cast<uint64_t>(bytes_.size() + 8));
    return whole.bytes_ + bytes_;
  }

  Golden& Header(uint64_t sequence, int64_t time, int32_t thread, uint8_t severity) {
    return Add(sequence).Add(time).Add(thread).Byte(severity);
  }

 private:
  std::string bytes_;
};

// Every test starts as if a new file had been opened just before.
class LogBinaryRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { LogBinaryRecord::SetFileGeneration(kFileGeneration); }

  static constexpr uint64_t kFileGeneration = 1000;
  uint64_t sequence_ = kFileGeneration;
};

TEST_F(LogBinaryRecordTest, GoldenBytesOfARecordWithEveryKindOfItem) {
  Trace::StaticText format("A %1%");
  Trace::StaticText context_text("Unit");
  const ContextPtr context =
      std::make_shared<LogContext>(Trace::Text(context_text), Trace::MakeFeeder(uint16_t{7}));
  const Trace::ParamsFeeder feeder = [](Trace::Parser& parser) -> unsigned long {
    parser.Put(true);
    parser.Put('c');
    parser.Put(static_cast<unsigned char>(200));
    parser.Put(static_cast<short>(-3));
    parser.Put(-4);
    parser.Put(5U);
    parser.Put(-6L);
    parser.Put(7ULL);
    parser.Put(-8LL);
    parser.Put(9UL);
    parser.Put(1.5F);
    parser.Put(-2.25);
    parser.Put(reinterpret_cast<const void*>(std::uintptr_t{0x1234}));  // NOLINT
    parser.Put(Error());
    parser.Put(std::string("str"));
    parser.UseBraceFormat();
    parser.UsePrintfFormat();
    return 17;
  };
  const LogBinaryRecord record(MakeMessage(Trace::Text(format), feeder, context, kWarning),
                               0x0102030405060708);

  Golden want;
  want.Header(0x0102030405060708, kTimeMicroseconds, kThread, kWarning)
      .Text(IdentityOf(format.literal), "A %1%")
      .Byte(17)
      .Item(1, uint8_t{1})
      .Item(2, 'c')
      .Item(3, uint8_t{200})
      .Item(4, int16_t{-3})
      .Item(6, int32_t{-4})
      .Item(7, uint32_t{5})
      .Item(8, int64_t{-6})
      .Item(9, uint64_t{7})
      .Item(8, int64_t{-8})
      .Item(9, uint64_t{9})
      .Item(10, 1.5F)
      .Item(11, -2.25)
      .Item(12, uint64_t{0x1234})
      .Item(13, int32_t{0})
      .Counted("str")
      .Byte(16)
      .Byte(15)
      .Text(IdentityOf(context_text.literal), "Unit")
      .Byte(1)
      .Item(5, uint16_t{7});
  EXPECT_EQ(Bytes(record), want.Record());
  EXPECT_FALSE(record.IsFull());
  // Both texts are now marked as written by this record.
  EXPECT_EQ(format.generation, 0x0102030405060708U);
  EXPECT_EQ(context_text.generation, 0x0102030405060708U);
}

TEST_F(LogBinaryRecordTest, DecodesHandWrittenBytes) {
  // Two records of one file: the second refers to the first one's texts by identity only.
  Golden first;
  first.Header(41, -5, 77, kCritical)
      .Text(0xA000, "Lost %1% of %x2% {%3%}")
      .Byte(4)
      .Item(6, int32_t{3})
      .Item(7, uint32_t{255})
      .Item(13, int32_t{0x980001})
      .Add(int32_t{12})
      .Text(0xB000, "common/file")
      .Text(0xC000, "Read")
      .Text(0xD000, "Bad %1%")
      .Byte(1)
      .Counted("x.dat")
      .Counted("extra");
  Golden second;
  second.Header(42, 1, 77, kInfo).Known(0xA000).Byte(0).Known(0).Byte(0);
  const std::vector<DecodedRecord> records = DecodeBinaryLog(first.Record() + second.Record());

  ASSERT_EQ(records.size(), 2U);
  const DecodedRecord& lost = records[0];
  EXPECT_EQ(lost.sequence, 41U);
  EXPECT_EQ(lost.time, -5);
  EXPECT_EQ(lost.thread, 77);
  EXPECT_EQ(lost.severity, kCritical);
  EXPECT_FALSE(lost.truncated);
  EXPECT_TRUE(lost.contexts.empty());
  ASSERT_EQ(lost.message.items.size(), 4U);
  const auto& error = std::get<DecodedError>(lost.message.items[2].value);
  EXPECT_EQ(error.code, 0x980001);
  EXPECT_EQ(error.line, 12);
  EXPECT_EQ(error.function.text, "Read");
  EXPECT_EQ(TestSupport::RenderMessage(lost),
            "Lost 3 of FF {E:980001: common/file:12 (Read) Bad x.dat};extra");

  const DecodedRecord& again = records[1];
  EXPECT_EQ(again.length, 29U + 10 + 10);
  EXPECT_FALSE(again.message.text.follows);
  EXPECT_EQ(again.message.text.text, "Lost %1% of %x2% {%3%}");
  // An entry without a text: identity 0, nothing follows.
  ASSERT_EQ(again.contexts.size(), 1U);
  EXPECT_FALSE(again.contexts[0].text.text.has_value());
  EXPECT_EQ(TestSupport::RenderMessage(again), "Lost %1% of %x2% {%3%}");
}

TEST_F(LogBinaryRecordTest, SizesOfEntriesTextsAndErrors) {
  Trace::StaticText text("Started.");
  const std::size_t n = std::strlen(text.literal);

  // The text as the first record of the file, then again in the same file.
  const LogBinaryRecord first(MakeMessage(Trace::Text(text)), ++sequence_);
  const LogBinaryRecord repeated(MakeMessage(Trace::Text(text)), ++sequence_);
  EXPECT_EQ(repeated.GetLength(), 39U);
  EXPECT_EQ(first.GetLength(), 39U + 3 + n);
  // A new file writes it once more.
  LogBinaryRecord::SetFileGeneration(sequence_);
  EXPECT_EQ(LogBinaryRecord(MakeMessage(Trace::Text(text)), ++sequence_).GetLength(), 39U + 3 + n);

  // Run-time copies have no generation cell: their bytes come every time.
  const LogBinaryRecord owned_once(MakeMessage(Trace::Text("Started.")), ++sequence_);
  const LogBinaryRecord owned_twice(MakeMessage(Trace::Text("Started.")), ++sequence_);
  EXPECT_EQ(owned_once.GetLength(), 39U + 3 + n);
  EXPECT_EQ(owned_twice.GetLength(), 39U + 3 + n);

  // No text at all: identity 0 and text-follows 0.
  const LogBinaryRecord absent(MakeMessage(Trace::Text()), ++sequence_);
  EXPECT_EQ(absent.GetLength(), 39U);
  EXPECT_EQ(Bytes(absent).substr(29, 10), std::string(10, '\0'));

  // A code-0 error takes 5 bytes; one with a code 9, its three texts and its parameters.
  const Error success;
  const Error failure = KESTROVA_ERROR(0x980001, "Bad %1%", 5);
  const std::size_t texts = std::size_t{3} * 12 + std::strlen(failure.GetFile().GetText()) +
                            std::strlen(failure.GetFunction().GetText()) +
                            std::strlen(failure.GetMessage().GetText());
  const LogBinaryRecord with_success(MakeMessage(Trace::Text(text), Trace::MakeFeeder(success)),
                                     ++sequence_);
  const LogBinaryRecord with_failure(MakeMessage(Trace::Text(text), Trace::MakeFeeder(failure)),
                                     ++sequence_);
  const LogBinaryRecord failure_again(MakeMessage(Trace::Text(text), Trace::MakeFeeder(failure)),
                                      ++sequence_);
  EXPECT_EQ(with_success.GetLength(), 39U + 5);
  EXPECT_EQ(with_failure.GetLength(), 39U + 9 + texts + 1 + 5);
  // The error's texts are static as well: the second time only their identities.
  EXPECT_EQ(failure_again.GetLength(), 39U + 9 + 3 * 9 + 1 + 5);
}

TEST_F(LogBinaryRecordTest, ContextEntriesFollowTheMessageInContextOrder) {
  const ContextPtr one = std::make_shared<LogContext>(Trace::Text("One %1%"), Trace::MakeFeeder(1));
  const ContextPtr set = one->Combine(std::make_shared<LogContext>(Trace::Text("Two"), nullptr));
  const LogBinaryRecord record(MakeMessage(Trace::Text("M"), nullptr, set), ++sequence_);

  const std::vector<DecodedRecord> records = DecodeBinaryLog(Bytes(record));
  ASSERT_EQ(records.size(), 1U);
  ASSERT_EQ(records[0].contexts.size(), 2U);
  EXPECT_EQ(records[0].contexts[0].text.text, "One %1%");
  EXPECT_EQ(records[0].contexts[1].text.text, "Two");
  EXPECT_EQ(records[0].contexts[1].item_count, 0U);
  EXPECT_EQ(TestSupport::RenderContexts(records[0]), "One 1: Two: ");
}

// Decoding a record and rendering it gives what the text outputs print for the same message.
TEST_F(LogBinaryRecordTest, DecodedRecordsRenderLikeTheTextLine) {
  const Error nested = KESTROVA_ERROR(0x980002, "Inner %1% %x2%", std::string("a"), 26);
  const Error outer = KESTROVA_ERROR(0x980003, "Outer {%1%}", nested);
  int local = 0;

  struct Row {
    const char* name;
    const char* text;
    Trace::ParamsFeeder params;
    ContextPtr context;
  };

  const Row rows[] = {
      {"no parameters", "Started.", nullptr, nullptr},
      {"decimal and hex", "Got %1% of %x2%, %1% again", Trace::MakeFeeder(3, 255U), nullptr},
      {"every numeric type", "%1% %2% %3% %4% %5% %6% %7% %8% %9% %10%",
       Trace::MakeFeeder(true, 'a', static_cast<unsigned char>(250), static_cast<short>(-7),
                         static_cast<unsigned short>(65000), -1L, 18446744073709551615ULL, 0.5F,
                         -1e300, 1LL << 40),
       nullptr},
      {"hex of negatives, floats and strings", "%x1% %x2% %x3% %x4%",
       Trace::MakeFeeder(-1, 1.5F, 2.5, std::string("AZ")), nullptr},
      {"a pointer", "at %1%", Trace::MakeFeeder(&local), nullptr},
      {"nested errors", "Failed: {%1%}; %2%", Trace::MakeFeeder(outer, Error()), nullptr},
      {"unplaced leftovers", "Lost %1%", Trace::MakeFeeder(1, std::string("x"), 2.0), nullptr},
      {"more than ten", "%1%%10%",
       Trace::MakeFeeder(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, std::string("twelve")), nullptr},
      {"printf switch", "%s has %d%% and %5.2f",
       [](Trace::Parser& parser) -> unsigned long {
         parser.UsePrintfFormat();
         parser.Put(std::string("disk"));
         parser.Put(42);
         parser.Put(3.14159);
         return 4;
       },
       nullptr},
      {"brace switch", "{0} and {x1}",
       [](Trace::Parser& parser) -> unsigned long {
         parser.UseBraceFormat();
         parser.Put(std::string("a"));
         parser.Put(255);
         return 3;
       },
       nullptr},
      {"with contexts", "Done", nullptr,
       std::make_shared<LogContext>(Trace::Text("Read file '%1%'#%x2%"),
                                    Trace::MakeFeeder(std::string("a.dat"), 255))
           ->Combine(std::make_shared<LogContext>(Trace::Text("Unit"),
                                                  Trace::MakeFeeder(std::string("xy"))))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LogMessage message = MakeMessage(Trace::Text(row.text), row.params, row.context);
    const LogTextRecord text(message, 5);
    std::ostringstream message_line;
    text.PrintMessage(message_line);
    std::ostringstream contexts_line;
    text.PrintContexts(contexts_line);

    const LogBinaryRecord binary(message, ++sequence_);
    const std::vector<DecodedRecord> records = DecodeBinaryLog(Bytes(binary));
    ASSERT_EQ(records.size(), 1U);
    EXPECT_FALSE(records[0].truncated);
    EXPECT_EQ(TestSupport::RenderMessage(records[0]), message_line.str());
    EXPECT_EQ(TestSupport::RenderContexts(records[0]), contexts_line.str());
  }
}

// Long strings and texts are cut to 65535 bytes, never dropped or wrapped, and a record that
// runs out of room stops growing at the first piece that does not fit.
TEST_F(LogBinaryRecordTest, LongValuesAreCutAndAFullRecordEndsAtTheFirstMissingPiece) {
  const std::string too_long = std::string(65536, 'b') + "tail";
  const std::string big(60000, 'c');

  // The string parameter keeps its tag and its first 65535 bytes; the count stays true.
  const LogBinaryRecord cut_string(MakeMessage(Trace::Text("S"), Trace::MakeFeeder(too_long, 7)),
                                   ++sequence_);
  std::vector<DecodedRecord> records = DecodeBinaryLog(Bytes(cut_string));
  ASSERT_EQ(records.size(), 1U);
  EXPECT_FALSE(records[0].truncated);
  ASSERT_EQ(records[0].message.items.size(), 2U);
  EXPECT_EQ(std::get<std::string>(records[0].message.items[0].value), too_long.substr(0, 65535));
  EXPECT_EQ(std::get<int32_t>(records[0].message.items[1].value), 7);

  // A text of 65536 bytes keeps 65535 instead of becoming empty (65536 modulo 65536).
  const LogBinaryRecord cut_text(MakeMessage(Trace::Text(too_long.c_str())), ++sequence_);
  records = DecodeBinaryLog(Bytes(cut_text));
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message.text.text, too_long.substr(0, 65535));

  // The second big string does not fit: neither it nor the int after it nor the context is
  // in the record, which ends right after the first string.
  const ContextPtr context = std::make_shared<LogContext>(Trace::Text("Ctx"), nullptr);
  const LogBinaryRecord full(MakeMessage(Trace::Text("F"), Trace::MakeFeeder(big, big, 9), context),
                             ++sequence_);
  EXPECT_TRUE(full.IsFull());
  EXPECT_EQ(full.GetLength(), 29U + 9 + 4 + 1 + 3 + big.size());
  records = DecodeBinaryLog(Bytes(full));
  ASSERT_EQ(records.size(), 1U);
  EXPECT_TRUE(records[0].truncated);
  EXPECT_EQ(records[0].message.item_count, 3U);
  EXPECT_EQ(records[0].message.items.size(), 1U);
  EXPECT_TRUE(records[0].contexts.empty());

  // Exactly full: the record may reach 100000 bytes but never more.
  const std::size_t room = LogBinaryRecord::kCapacity - (29 + 9 + 4 + 1 + 3 + 3);
  const LogBinaryRecord brim(
      MakeMessage(Trace::Text("F"), Trace::MakeFeeder(big, std::string(room - 60000, 'd'))),
      ++sequence_);
  EXPECT_EQ(brim.GetLength(), LogBinaryRecord::kCapacity);
  EXPECT_FALSE(brim.IsFull());
  const LogBinaryRecord over(
      MakeMessage(Trace::Text("F"), Trace::MakeFeeder(big, std::string(room - 59999, 'd'))),
      ++sequence_);
  EXPECT_TRUE(over.IsFull());
  EXPECT_EQ(over.GetLength(), 29U + 9 + 4 + 1 + 3 + big.size());

  // A numeric item whose payload does not fit ends the record with its tag.
  const LogBinaryRecord tag_only(
      MakeMessage(Trace::Text("F"),
                  Trace::MakeFeeder(big, std::string(room - 60000 - 5, 'd'), 1.0, 2)),
      ++sequence_);
  EXPECT_EQ(tag_only.GetLength(), LogBinaryRecord::kCapacity - 5 + 1);
  EXPECT_EQ(static_cast<uint8_t>(Bytes(tag_only).back()),
            static_cast<uint8_t>(LogBinaryRecord::Tag::Double));
  records = DecodeBinaryLog(Bytes(tag_only));
  ASSERT_EQ(records.size(), 1U);
  EXPECT_TRUE(records[0].truncated);
  EXPECT_EQ(records[0].message.items.size(), 2U);
}

// A static text that did not fit is not marked as written, so a later record of the same file
// carries it and every record stays readable.
TEST_F(LogBinaryRecordTest, AStaticTextCutOffByAFullRecordIsWrittenByTheNextRecord) {
  Trace::StaticText context_text("Context %1%");
  const ContextPtr context =
      std::make_shared<LogContext>(Trace::Text(context_text), Trace::MakeFeeder(1));
  // Leaves 10 bytes: the context's identity and text-follows byte fit, its text does not.
  const std::string big(60000, 'b');
  const std::string rest(LogBinaryRecord::kCapacity - (29 + 13 + 1 + 3 + 60000 + 3) - 10, 'r');

  const LogBinaryRecord full(MakeMessage(Trace::Text("M"), Trace::MakeFeeder(big, rest), context),
                             ++sequence_);
  const LogBinaryRecord next(MakeMessage(Trace::Text("M"), nullptr, context), ++sequence_);
  EXPECT_TRUE(full.IsFull());
  EXPECT_EQ(context_text.generation, sequence_);

  const std::vector<DecodedRecord> records =
      DecodeBinaryLog(std::string(Bytes(full)) + std::string(Bytes(next)));
  ASSERT_EQ(records.size(), 2U);
  EXPECT_TRUE(records[0].truncated);
  ASSERT_EQ(records[1].contexts.size(), 1U);
  EXPECT_TRUE(records[1].contexts[0].text.follows);
  EXPECT_EQ(TestSupport::RenderContexts(records[1]), "Context 1: ");
}

TEST_F(LogBinaryRecordTest, AThrowingFeederMakesTheMarkedTextsBeWrittenAgain) {
  Trace::StaticText text("Marked");
  const Trace::ParamsFeeder throwing = [](Trace::Parser&) -> unsigned long {
    throw KESTROVA_ERROR(0x980001, "Feeder failed.");  // NOLINT(bugprone-lambda-function-name)
  };
  const uint64_t failed_sequence = ++sequence_;
  const Error error = InvokeCatchingError([&] {
    const LogBinaryRecord record(MakeMessage(Trace::Text(text), throwing), failed_sequence);
  });
  EXPECT_EQ(error.GetCode(), 0x980001U);
  // The failed record is never written, so the text must come again.
  EXPECT_EQ(LogBinaryRecord::GetFileGeneration(), failed_sequence);
  const LogBinaryRecord next(MakeMessage(Trace::Text(text)), ++sequence_);
  EXPECT_EQ(next.GetLength(), 39U + 3 + std::strlen(text.literal));
}

}  // namespace
}  // namespace Kestrova::LoggingLib
