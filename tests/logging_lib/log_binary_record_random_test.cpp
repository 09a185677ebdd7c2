#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/trace.h"
#include "logging_lib/binary_log_decoder_helper.h"
#include "logging_lib/log_binary_record.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_message.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/severity.h"

// Randomized files of binary records: every message, with any mix of parameters, nested
// errors, contexts, shared static texts and records that run full, reads back to the text the
// text outputs print for it. Fixed seeds, so a failure repeats.

namespace Kestrova::LoggingLib {
namespace {

using ContextPtr = std::shared_ptr<LogContextBase>;
using TestSupport::DecodedRecord;

constexpr uint64_t kFileGeneration = 5000;

// Formats that name parameters in both forms, nested errors between braces, and none.
constexpr const char* kFormats[] = {
    "Plain",    "%1%", "%1% and %x1%",  "{%1%} %2% %3%", "%2%/%1%/%x3%", "%x1%%x2%%x4%%",
    "%10% %1%", "",    "no %4% here %",
};

// Static texts shared by many records, so most of them give only the identity.
Trace::StaticText& SharedText(std::size_t index) {
  static Trace::StaticText texts[] = {
      Trace::StaticText(kFormats[0]), Trace::StaticText(kFormats[1]),
      Trace::StaticText(kFormats[2]), Trace::StaticText(kFormats[3]),
      Trace::StaticText(kFormats[4]), Trace::StaticText(kFormats[5]),
      Trace::StaticText(kFormats[6]), Trace::StaticText(kFormats[7]),
      Trace::StaticText(kFormats[8]),
  };
  return texts[index % std::size(texts)];
}

using Value = std::variant<bool, char, unsigned char, short, unsigned short, int, unsigned int,
                           long, unsigned long, long long, unsigned long long, float, double,
                           const void*, Error, std::string>;

class MessageMaker {
 public:
  explicit MessageMaker(uint32_t seed) : random_(seed) {}

  std::size_t Pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }

  Trace::Text MakeText() {
    switch (Pick(4)) {
      case 0:
        return Trace::Text(kFormats[Pick(std::size(kFormats))]);  // a run-time copy
      case 1:
        return {};
      default:
        return Trace::Text(SharedText(Pick(std::size(kFormats))));
    }
  }

  // Strings hold placeholders, zero bytes and high bytes; when asked, a few are long enough
  // for two or three of them to overflow a record (none is longer than a record keeps whole).
  std::string MakeString() {
    static constexpr std::string_view kFragments[] = {
        "%1%", "%x2%", "{0}", std::string_view("\0", 1), "\xFF", "a, b", "%", "%%", "x"};
    std::string text;
    for (std::size_t n = Pick(5); n > 0; --n) {
      text += kFragments[Pick(std::size(kFragments))];
    }
    if (long_strings_ && Pick(3) == 0) {
      text += std::string(30000 + Pick(35000), 'L');
    }
    return text;
  }

  Error MakeError(int depth) {
    if (Pick(4) == 0) {
      return {};
    }
    const Error inner = depth > 0 ? MakeError(depth - 1) : Error();
    return {static_cast<uint32_t>(0x980000 + Pick(0x300)),
            static_cast<int32_t>(Pick(1000)),
            Pick(2) == 0 ? Trace::Text(SharedText(Pick(9))) : Trace::Text("file/x"),
            Trace::Text("Function"),
            MakeText(),
            MakeString(),
            static_cast<unsigned int>(Pick(0x10000)),
            inner};
  }

  Value MakeValue() {
    switch (Pick(17)) {
      case 0:
        return Pick(2) == 0;
      case 1:
        return static_cast<char>(Pick(256));
      case 2:
        return static_cast<unsigned char>(Pick(256));
      case 3:
        return static_cast<short>(Pick(65536));
      case 4:
        return static_cast<unsigned short>(Pick(65536));
      case 5:
        return static_cast<int>(random_());
      case 6:
        return static_cast<unsigned int>(random_());
      case 7:
        return -static_cast<long>(random_());
      case 8:
        return static_cast<unsigned long>(random_()) << 32;
      case 9:
        return static_cast<long long>(random_()) - (1LL << 40);
      case 10:
        return ~0ULL - random_();
      case 11:
        return static_cast<float>(random_()) / 7.0F;
      case 12:
        return static_cast<double>(random_()) * 1e-9;
      case 13:
        return reinterpret_cast<const void*>(static_cast<uintptr_t>(random_()));  // NOLINT
      case 14:
        return MakeError(2);
      default:
        return MakeString();
    }
  }

  Trace::ParamsFeeder MakeFeeder() {
    if (Pick(6) == 0) {
      return nullptr;
    }
    std::vector<Value> values;
    for (std::size_t n = Pick(13); n > 0; --n) {
      values.push_back(MakeValue());
    }
    const std::size_t switch_at = Pick(3) == 0 ? Pick(values.size() + 1) : values.size() + 1;
    const bool brace = Pick(2) == 0;
    return [values, switch_at, brace](Trace::Parser& parser) -> unsigned long {
      for (std::size_t i = 0; i <= values.size(); ++i) {
        if (i == switch_at) {
          brace ? parser.UseBraceFormat() : parser.UsePrintfFormat();
        }
        if (i < values.size()) {
          std::visit([&parser](const auto& value) { parser.Put(value); }, values[i]);
        }
      }
      return values.size() + (switch_at <= values.size() ? 1 : 0);
    };
  }

  ContextPtr MakeContext() {
    ContextPtr context;
    for (std::size_t n = Pick(4); n > 0; --n) {
      const ContextPtr member = std::make_shared<LogContext>(MakeText(), MakeFeeder());
      context = context ? context->Combine(member) : member;
    }
    return context;
  }

  LogMessage MakeMessage() {
    LogMessage message(static_cast<uint8_t>(1U << Pick(8)), MakeText(), MakeContext(),
                       MakeFeeder());
    message.time = static_cast<int64_t>(random_()) * 1'000'000'123;
    message.thread = static_cast<int32_t>(random_());
    return message;
  }

  void SetLongStrings(bool on) { long_strings_ = on; }

 private:
  std::mt19937 random_;
  bool long_strings_ = false;
};

struct Expected {
  std::string message;
  std::string contexts;
  bool full = false;
};

// Builds `count` records into files of a few records each and checks each file's decoding.
// Returns how many records ran full.
int CheckFiles(MessageMaker& maker, int count) {
  int full = 0;
  // The shared texts keep their marks from test to test, so sequence numbers only grow.
  static uint64_t sequence = kFileGeneration;
  LogBinaryRecord::SetFileGeneration(sequence);
  std::string file;
  std::vector<Expected> expected;
  const auto check_file = [&file, &expected] {
    const std::vector<DecodedRecord> records = TestSupport::DecodeBinaryLog(file);
    const std::vector<Expected> want = std::exchange(expected, {});
    file.clear();
    ASSERT_EQ(records.size(), want.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      EXPECT_EQ(records[i].truncated, want[i].full);
      if (!want[i].full) {
        EXPECT_EQ(TestSupport::RenderMessage(records[i]), want[i].message);
        EXPECT_EQ(TestSupport::RenderContexts(records[i]), want[i].contexts);
      }
    }
  };
  for (int round = 0; round < count; ++round) {
    const LogMessage message = maker.MakeMessage();
    const LogBinaryRecord binary(message, ++sequence);
    const LogTextRecord text(message, sequence);
    std::ostringstream message_line;
    text.PrintMessage(message_line);
    std::ostringstream contexts_line;
    text.PrintContexts(contexts_line);
    file.append(binary.GetData(), binary.GetLength());
    expected.push_back({message_line.str(), contexts_line.str(), binary.IsFull()});
    full += binary.IsFull() ? 1 : 0;
    if (maker.Pick(8) == 0) {
      SCOPED_TRACE("file ending with round " + std::to_string(round));
      check_file();
      // A new file: every static text is written again once.
      LogBinaryRecord::SetFileGeneration(sequence);
    }
  }
  check_file();
  return full;
}

TEST(LogBinaryRecordRandomTest, EveryMessageReadsBackToItsText) {
  MessageMaker maker(11);
  EXPECT_EQ(CheckFiles(maker, 3000), 0);
}

TEST(LogBinaryRecordRandomTest, FullRecordsLeaveTheRestOfTheFileReadable) {
  // Strings of 30000 to 65000 bytes: many records run full, and the records after them must
  // still resolve their texts and read back whole.
  MessageMaker maker(12);
  maker.SetLongStrings(true);
  const int full = CheckFiles(maker, 300);
  EXPECT_GT(full, 10);
  EXPECT_LT(full, 290);
}

TEST(LogBinaryRecordRandomTest, NestedErrorMessagesKeepTheirZeroBytes) {
  struct Row {
    const char* name;
    Error error;
  };

  const Row rows[] = {
      {"zero byte", KESTROVA_ERROR(0x980001, "v=%1%", std::string("a\0b", 3))},
      {"zero byte and the first hex placeholder",
       KESTROVA_ERROR(0x980001, "v=%1%", std::string("a\0%x1%", 6))},
      {"two levels", KESTROVA_ERROR(0x980002, "outer {%1%}",
                                    KESTROVA_ERROR(0x980001, "%1%%2%", std::string("\0", 1), 5))},
  };
  uint64_t sequence = 1'000'000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogBinaryRecord::SetFileGeneration(sequence);
    const LogMessage message(kInfo, Trace::Text("Failed: %1%"), nullptr,
                             Trace::MakeFeeder(row.error));
    const LogBinaryRecord binary(message, ++sequence);
    const LogTextRecord text(message, sequence);
    std::ostringstream line;
    text.PrintMessage(line);
    ASSERT_NE(line.str().find('\0'), std::string::npos);
    const std::vector<DecodedRecord> records =
        TestSupport::DecodeBinaryLog(std::string_view(binary.GetData(), binary.GetLength()));
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(TestSupport::RenderMessage(records[0]), line.str());
  }
}

}  // namespace
}  // namespace Kestrova::LoggingLib
