#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Kestrova::TestSupport {

// A reader of binary log files for tests: decodes records into plain values and renders their
// texts with the same placeholder rules as the text outputs. Anything that breaks the format
// (a record length out of range or past the end, an unknown tag, a text identity that no
// earlier record of the same file resolved) is reported as a GoogleTest failure of the calling
// test; decoding goes on where it can. A record cut short at its length (a full record) is
// not a failure: it is decoded up to the cut and marked `truncated`.

struct DecodedItem;

// A text reference of an entry or an error: its identity and, when resolved, its characters.
struct DecodedText {
  uint64_t identity = 0;
  // Whether the text's bytes were in this record.
  bool follows = false;
  // The text, from this record or from an earlier record of the same file; absent for
  // identity 0 and for an identity that could not be resolved.
  std::optional<std::string> text;
};

// An item of tag 13.
struct DecodedError {
  int32_t code = 0;
  int32_t line = 0;
  DecodedText file;
  DecodedText function;
  DecodedText message;
  // The count byte of its parameters (what the feeder returned, low 8 bits).
  uint8_t item_count = 0;
  std::vector<DecodedItem> items;
};

struct PrintfFormatMarker {
  bool operator==(const PrintfFormatMarker&) const = default;
};

struct BraceFormatMarker {
  bool operator==(const BraceFormatMarker&) const = default;
};

// The address of a pointer item.
struct PointerValue {
  uint64_t address = 0;
  bool operator==(const PointerValue&) const = default;
};

// One item with its tag; the alternative follows the tag (tags 8 and 9 give the 64-bit types).
struct DecodedItem {
  uint8_t tag = 0;
  std::variant<bool, char, unsigned char, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t,
               float, double, PointerValue, DecodedError, std::string, PrintfFormatMarker,
               BraceFormatMarker>
      value;
};

// A format text with its parameters.
struct DecodedEntry {
  DecodedText text;
  uint8_t item_count = 0;
  std::vector<DecodedItem> items;
};

struct DecodedRecord {
  // Where the record starts in its file, and its length field.
  std::size_t offset = 0;
  uint64_t length = 0;
  uint64_t sequence = 0;
  // Microseconds since the Unix epoch.
  int64_t time = 0;
  int32_t thread = 0;
  uint8_t severity = 0;
  DecodedEntry message;
  std::vector<DecodedEntry> contexts;
  // The record ended inside a field or before all counted items.
  bool truncated = false;
};

// Decodes one file's byte run from its start; `texts` is the file's identity-to-text table,
// filled by every text that follows and used for those that do not.
class BinaryLogDecoder {
 public:
  std::vector<DecodedRecord> Decode(std::string_view bytes);

  const std::map<uint64_t, std::string>& Texts() const { return texts_; }

 private:
  std::map<uint64_t, std::string> texts_;
};

// Decodes a whole file with a fresh table (each file must be readable on its own). A file
// that cannot be read is a test failure and gives no records.
std::vector<DecodedRecord> DecodeBinaryLogFile(const std::string& path);

// Decodes a byte run that starts at a file's beginning, with a fresh table.
std::vector<DecodedRecord> DecodeBinaryLog(std::string_view bytes);

// An entry's text with its parameters placed, and the ", "-joined parameters that found no
// placeholder: what the text outputs make of the same entry. An unresolved text renders as "".
struct RenderedEntry {
  std::string text;
  std::string unplaced;
};

RenderedEntry RenderEntry(const DecodedEntry& entry);

// The message part of the text line: the text and, when some parameters went unplaced, ";"
// and those parameters.
std::string RenderMessage(const DecodedRecord& record);

// The contexts part of the text line: each context text and ": ", a context's unplaced
// parameters after its text when they are longer than one character.
std::string RenderContexts(const DecodedRecord& record);

}  // namespace Kestrova::TestSupport
