/*
 * Turns the bytes of a binary log back into records and renders their texts for comparison with
 * the text outputs. Decode cuts the bytes into records by their length fields and gives each to a
 * RecordReader, which fills in the message and contexts and shares the decoder's table of texts,
 * so that a later record can name a text by identity alone. Records therefore have to be decoded
 * in file order. Rendering goes the other way: Replay hands the decoded items to a
 * ParamsToTextConverter, and nested errors are first rebuilt as Error values. Format violations
 * become test failures, while a record that ends early is just marked truncated.
 */
#include "logging_lib/binary_log_decoder_helper.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/params_to_text.h"
#include "common/trace.h"

namespace Kestrova::TestSupport {
namespace {

// Length, sequence and time take 8 bytes each, the thread 4 and the severity 1: 8 + 8 + 8 + 4 + 1
// = 29.
constexpr std::size_t kHeaderSize = 29;
// An upper limit for the length field, so that a damaged one is reported instead of followed.
constexpr std::size_t kMaxRecordLength = 100000;
// Marks a string item and also the characters of a text that follows its identity.
constexpr uint8_t kStringTag = 14;

// The bytes of one record with a cursor; reading past the end marks the record truncated.
class RecordReader {
 public:
  // Keeps references to the table and the record, so both have to outlive the reader.
  RecordReader(std::string_view bytes, std::map<uint64_t, std::string>& texts,
               DecodedRecord& record)
      : bytes_(bytes), texts_(texts), record_(record) {}

  bool AtEnd() const { return position_ >= bytes_.size(); }

  // Copies the bytes with memcpy because fields lie unaligned in the record; they are taken in the
  // byte order of the machine that runs the test.
  template <class Value>
  bool Read(Value& value) {
    static_assert(std::is_trivially_copyable_v<Value>);
    // The subtraction cannot wrap: the cursor starts at 29, Decode refuses shorter records, and no
    // step moves it past the end. With 3 bytes left an 8-byte read fails, and the cursor jumps to
    // the end so that later reads fail as well.
    if (bytes_.size() - position_ < sizeof(Value)) {
      record_.truncated = true;
      position_ = bytes_.size();
      return false;
    }
    std::memcpy(&value, bytes_.data() + position_, sizeof(Value));
    position_ += sizeof(Value);
    return true;
  }

  // Identity, text follows and the text when it follows.
  bool ReadText(DecodedText& text) {
    uint8_t follows = 0;
    if (!Read(text.identity) || !Read(follows)) {
      return false;
    }
    if (follows > 1) {
      Fail("text-follows byte " + std::to_string(follows));
      return false;
    }
    text.follows = follows == 1;
    if (text.follows) {
      uint8_t tag = 0;
      std::string characters;
      if (!Read(tag)) {
        return false;
      }
      if (tag != kStringTag) {
        Fail("text tag " + std::to_string(tag));
        return false;
      }
      if (!ReadCounted(characters)) {
        return false;
      }
      // A text written again under the same identity replaces the earlier one. The table gets its
      // copy before the characters are moved into the result.
      texts_[text.identity] = characters;
      text.text = std::move(characters);
      return true;
    }
    // Identity 0 stands for no text, so it is not looked up and the text stays absent.
    if (text.identity == 0) {
      return true;
    }
    if (const auto found = texts_.find(text.identity); found != texts_.end()) {
      text.text = found->second;
    } else {
      Fail("text identity " + std::to_string(text.identity) + " never written in this file");
    }
    return true;
  }

  // The count byte and the items, nested errors included.
  bool ReadItems(uint8_t& count, std::vector<DecodedItem>& items) {
    if (!Read(count)) {
      return false;
    }
    // Markers are items too, so the count bounds the loop.
    for (unsigned k = 0; k < count; ++k) {
      // The count promised more items than the record holds, for example 3 with the bytes ending
      // after the second. The two already read are kept.
      if (AtEnd()) {
        record_.truncated = true;
        return false;
      }
      DecodedItem item;
      if (!ReadItem(item)) {
        return false;
      }
      // Reached by complete items only; one that the record's end cuts through is dropped, and the
      // truncated mark tells of it.
      items.push_back(std::move(item));
    }
    return true;
  }

  bool ReadEntry(DecodedEntry& entry) {
    return ReadText(entry.text) && ReadItems(entry.item_count, entry.items);
  }

  // The failure is reported before the cursor moves, so it names the byte where reading stopped.
  // Moving the cursor to the end then stops the loops that wait for AtEnd, and the flag makes
  // Decode give up the rest of the file.
  void Fail(const std::string& what) {
    ADD_FAILURE() << "binary log record #" << record_.sequence << " at offset " << record_.offset
                  << ", byte " << position_ << ": " << what;
    failed_ = true;
    position_ = bytes_.size();
  }

  bool Failed() const { return failed_; }

 private:
  // A 16-bit length and then that many bytes, 65535 at most. There is no terminator, so the
  // characters may include zero bytes.
  bool ReadCounted(std::string& value) {
    uint16_t length = 0;
    if (!Read(length)) {
      return false;
    }
    if (bytes_.size() - position_ < length) {
      record_.truncated = true;
      position_ = bytes_.size();
      return false;
    }
    value.assign(bytes_.data() + position_, length);
    position_ += length;
    return true;
  }

  // The type named by the caller picks the variant's alternative, which later decides what Replay
  // passes to the parser.
  template <class Value>
  bool ReadValue(DecodedItem& item) {
    Value value{};
    if (!Read(value)) {
      return false;
    }
    item.value = value;
    return true;
  }

  bool ReadError(DecodedItem& item) {
    DecodedError error;
    if (!Read(error.code)) {
      return false;
    }
    bool complete = true;
    // Code 0 means no error, and the item ends after its 4 code bytes. Otherwise the parameters
    // are read through ReadItems, which may come back here for an error inside an error; each
    // level uses up bytes, so the depth is bounded by the record.
    if (error.code != 0) {
      complete = Read(error.line) && ReadText(error.file) && ReadText(error.function) &&
                 ReadText(error.message) && ReadItems(error.item_count, error.items);
    }
    item.value = std::move(error);
    return complete;
  }

  bool ReadItem(DecodedItem& item) {
    if (!Read(item.tag)) {
      return false;
    }
    switch (item.tag) {
      case 1: {
        // Read as a byte and compared with 0, because copying a value other than 0 or 1 straight
        // into a bool would be undefined.
        uint8_t value = 0;
        if (!Read(value)) {
          return false;
        }
        item.value = value != 0;
        return true;
      }
      case 2:
        return ReadValue<char>(item);
      case 3:
        return ReadValue<unsigned char>(item);
      case 4:
        return ReadValue<int16_t>(item);
      case 5:
        return ReadValue<uint16_t>(item);
      case 6:
        return ReadValue<int32_t>(item);
      case 7:
        return ReadValue<uint32_t>(item);
      case 8:
        return ReadValue<int64_t>(item);
      case 9:
        return ReadValue<uint64_t>(item);
      case 10:
        return ReadValue<float>(item);
      case 11:
        return ReadValue<double>(item);
      case 12: {
        PointerValue pointer;
        if (!Read(pointer.address)) {
          return false;
        }
        item.value = pointer;
        return true;
      }
      case 13:
        return ReadError(item);
      case kStringTag: {
        std::string value;
        if (!ReadCounted(value)) {
          return false;
        }
        item.value = std::move(value);
        return true;
      }
      // The two markers consist of their tag alone; Replay turns them into a switch of the
      // parser's format style.
      case 15:
        item.value = PrintfFormatMarker{};
        return true;
      case 16:
        item.value = BraceFormatMarker{};
        return true;
      default:
        // Without knowing the tag there is no way to tell how long the item is, so it cannot be
        // skipped.
        Fail("unknown item tag " + std::to_string(item.tag));
        return false;
    }
  }

  std::string_view bytes_;
  std::map<uint64_t, std::string>& texts_;
  DecodedRecord& record_;
  // Starts behind the header, which Decode reads itself.
  std::size_t position_ = kHeaderSize;
  bool failed_ = false;
};

// Feeds decoded items back into a parser with their original types, so the text converter
// renders them exactly as it renders a live message's parameters.
void Replay(const std::vector<DecodedItem>& items, Trace::Parser& parser);

// The highest placeholder number that can carry a message, so blanks runs from 0 to 9.
constexpr std::size_t kPlaceholderCount = 10;

// An error whose message is the text "%k%" (k = blanks + 1) and whose parameters are k - 1
// empty strings, which find no place and are dropped, then `message`, which replaces "%k%".
template <std::size_t... Blank>
Error ErrorWithMessageParameter(std::index_sequence<Blank...> /*blanks*/,
                                const DecodedError& decoded, Trace::Text file, Trace::Text function,
                                std::string message) {
  static const std::string kFormat = "%" + std::to_string(sizeof...(Blank) + 1) + "%";
  // The pack expands to one empty string for each index, whose value is discarded. With two blanks
  // the format is "%3%" and the parameters are "", "" and the message, which puts the message
  // third.
  return {static_cast<uint32_t>(decoded.code),
          decoded.line,
          std::move(file),
          std::move(function),
          Trace::Text(kFormat.c_str()),
          (static_cast<void>(Blank), std::string())...,
          std::move(message)};
}

// Turns the run-time number of blanks into a template argument by counting up from 0: for 2 it
// passes through the instantiations 0 and 1 and stops in the one for 2.
template <std::size_t Blanks = 0>
Error ErrorWithMessageParameter(std::size_t blanks, const DecodedError& decoded, Trace::Text file,
                                Trace::Text function, std::string message) {
  // Ends the chain of instantiations at 9; without a compile-time condition the compiler would go
  // on generating the next one.
  if constexpr (Blanks + 1 < kPlaceholderCount) {
    if (blanks != Blanks) {
      return ErrorWithMessageParameter<Blanks + 1>(blanks, decoded, std::move(file),
                                                   std::move(function), std::move(message));
    }
  }
  return ErrorWithMessageParameter(std::make_index_sequence<Blanks>(), decoded, std::move(file),
                                   std::move(function), std::move(message));
}

// A nested error as an Error value that renders like the original: its message is rendered
// here with its own parameters, the way Error::ToString renders it (no printf finish, no
// unplaced parameters), and then carried as a text without parameters. A text ends at a zero
// byte, which a string parameter may have put into the message; such a message is carried as
// a string parameter instead, at a number k whose hexadecimal placeholder "%xk%" it does not
// hold, since that placeholder is searched for in the inserted message too.
Error RebuildError(const DecodedError& decoded) {
  if (decoded.code == 0) {
    return {};
  }
  const auto text_of = [](const DecodedText& text) {
    return text.text ? Trace::Text(text.text->c_str()) : Trace::Text();
  };
  // With no text there are no placeholders to fill, so the parameters are left out and the error
  // keeps its code, line, file and function.
  if (!decoded.message.text) {
    return {static_cast<uint32_t>(decoded.code), decoded.line, text_of(decoded.file),
            text_of(decoded.function), Trace::Text()};
  }
  std::string message = *decoded.message.text;
  // The converter works on the string it is given, so after the replay message holds the rendered
  // text.
  Trace::ParamsToTextConverter converter(message);
  Replay(decoded.items, converter);
  if (message.find('\0') == std::string::npos) {
    return {static_cast<uint32_t>(decoded.code), decoded.line, text_of(decoded.file),
            text_of(decoded.function), Trace::Text(message.c_str())};
  }
  std::size_t blanks = 0;
  // Looks for the first number whose placeholder the message does not contain. A message with
  // "%x1%" but not "%x2%" gives one blank, so it travels as parameter 2 in the format "%2%". The
  // limit keeps blanks within the values that the dispatch above covers.
  while (blanks + 1 < kPlaceholderCount &&
         message.find("%x" + std::to_string(blanks + 1) + "%") != std::string::npos) {
    ++blanks;
  }
  return ErrorWithMessageParameter(blanks, decoded, text_of(decoded.file),
                                   text_of(decoded.function), std::move(message));
}

void Replay(const std::vector<DecodedItem>& items, Trace::Parser& parser) {
  // The order of the record is kept because parameters find their placeholders by position.
  for (const DecodedItem& item : items) {
    std::visit(
        [&parser](const auto& value) {
          using Value = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, PrintfFormatMarker>) {
            parser.UsePrintfFormat();
          } else if constexpr (std::is_same_v<Value, BraceFormatMarker>) {
            parser.UseBraceFormat();
          } else if constexpr (std::is_same_v<Value, PointerValue>) {
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the logged address, never dereferenced
            parser.Put(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value.address)));
          } else if constexpr (std::is_same_v<Value, DecodedError>) {
            // Calls back into Replay for the error's own parameters, which is why Replay is
            // declared ahead of RebuildError.
            parser.Put(RebuildError(value));
          } else if constexpr (std::is_same_v<Value, int64_t>) {
            // Names the built-in type outright, so the same Put is chosen whether int64_t is long
            // or long long on the platform.
            parser.Put(static_cast<long>(value));
          } else if constexpr (std::is_same_v<Value, uint64_t>) {
            parser.Put(static_cast<unsigned long>(value));
          } else {
            parser.Put(value);
          }
        },
        item.value);
  }
}

}  // namespace

// The table is not cleared here, so a second call on the same decoder still resolves identities
// from the first; a different file needs a new decoder.
std::vector<DecodedRecord> BinaryLogDecoder::Decode(std::string_view bytes) {
  std::vector<DecodedRecord> records;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    DecodedRecord record;
    record.offset = offset;
    const std::size_t left = bytes.size() - offset;
    if (left < sizeof(record.length)) {
      ADD_FAILURE() << left << " stray bytes at the end, offset " << offset;
      break;
    }
    std::memcpy(&record.length, bytes.data() + offset, sizeof(record.length));
    // The length counts the header too. Refusing less than 29 keeps the fixed offsets below inside
    // the record and makes every round advance, so a zero length cannot loop forever. After a bad
    // length the next record's start is unknown, and decoding stops with the records read so far.
    if (record.length < kHeaderSize || record.length > kMaxRecordLength || record.length > left) {
      ADD_FAILURE() << "record length " << record.length << " at offset " << offset << " with "
                    << left << " bytes left";
      break;
    }
    // The reader sees this record alone, so a wrong count inside it cannot run into the next one.
    const std::string_view run = bytes.substr(offset, record.length);
    std::memcpy(&record.sequence, run.data() + 8, sizeof(record.sequence));
    std::memcpy(&record.time, run.data() + 16, sizeof(record.time));
    std::memcpy(&record.thread, run.data() + 24, sizeof(record.thread));
    std::memcpy(&record.severity, run.data() + 28, sizeof(record.severity));

    RecordReader reader(run, texts_, record);
    if (reader.ReadEntry(record.message)) {
      // Contexts have no count of their own: they fill the record from the end of the message to
      // its last byte.
      while (!reader.AtEnd()) {
        DecodedEntry context;
        const bool complete = reader.ReadEntry(context);
        // Added even when incomplete, so that the part before the cut can still be examined.
        record.contexts.push_back(std::move(context));
        if (!complete) {
          break;
        }
      }
    }
    // The record is moved away only after the reader has finished filling it; Failed below looks
    // at the reader's own flag and not at the record.
    records.push_back(std::move(record));
    if (reader.Failed()) {
      break;
    }
    // Advances by the stated length and not by the bytes consumed, so a truncated record does not
    // disturb the one after it.
    offset += run.size();
  }
  return records;
}

std::vector<DecodedRecord> DecodeBinaryLog(std::string_view bytes) {
  return BinaryLogDecoder().Decode(bytes);
}

std::vector<DecodedRecord> DecodeBinaryLogFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot open binary log file '" << path << "'";
    return {};
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    ADD_FAILURE() << "cannot read binary log file '" << path << "'";
    return {};
  }
  return DecodeBinaryLog(bytes);
}

RenderedEntry RenderEntry(const DecodedEntry& entry) {
  // The converter below edits this text in place, so it starts as the raw format.
  RenderedEntry rendered{entry.text.text.value_or(""), {}};
  Trace::ParamsToTextConverter converter(rendered.text);
  Replay(entry.items, converter);
  // Finish comes before the unplaced parameters are taken, and both follow the last item.
  converter.Finish();
  rendered.unplaced = converter.TakeUnplaced();
  return rendered;
}

std::string RenderMessage(const DecodedRecord& record) {
  RenderedEntry message = RenderEntry(record.message);
  // Text "done" with "5, x" left over becomes "done;5, x"; with nothing left over no semicolon is
  // added.
  if (!message.unplaced.empty()) {
    message.text += ';';
    message.text += message.unplaced;
  }
  return message.text;
}

std::string RenderContexts(const DecodedRecord& record) {
  std::string line;
  for (const DecodedEntry& context : record.contexts) {
    const RenderedEntry rendered = RenderEntry(context);
    line += rendered.text;
    // A leftover of one character, such as "7", is left out. A longer one follows the text without
    // a separator: "read" with "42" gives "read42: ".
    if (rendered.unplaced.size() > 1) {
      line += rendered.unplaced;
    }
    line += ": ";
  }
  return line;
}

}  // namespace Kestrova::TestSupport
