#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/trace.h"
#include "logging_lib/log_message.h"

namespace Kestrova::LoggingLib {

// One log message as a record of the binary log: its header, the identity of each format
// text, each static text in full only the first time it appears in a file, and the raw
// parameter values with type tags. Nothing is rendered; a reader renders later with the same
// placeholder rules as the text outputs. Built by the log writer thread only, one record per
// message that the binary output writes; the texts' generation cells and the file generation
// belong to that thread.
//
// All integers are little-endian; there is no padding; records follow each other in a file
// without separators, and a file has no header or trailer.
//
// Record:
//   offset size  field
//   0      8     record length in bytes, this field included; at most kCapacity (100000)
//   8      8     sequence number (unsigned): the writer's number for the message
//   16     8     time (signed): microseconds since the Unix epoch, truncated toward zero
//   24     4     thread (signed): the low 32 bits of the logging thread's POSIX handle
//   28     1     severity: one severity bit
//   29     ...   the message entry, then one entry per context in context order, to the end
//
// Entry (a format text with its parameters):
//   8      text identity: the address of the text's characters in the writing process, 0 when
//          the entry has no text
//   1      text follows: 1 when the text's bytes follow, else 0 (the text was written earlier
//          in the same file; a reader resolves the identity through its table of that file)
//   3 + n  only when text follows is 1: the byte 14, n (unsigned 16-bit), the n bytes without
//          a terminating NUL; a text longer than 65535 bytes is cut to its first 65535
//   1      item count: the low 8 bits of what the parameter feeder returned (0 without one)
//   ...    the items, each a one-byte tag and its payload:
//
//   tag  parser operation               payload
//   1    Put bool                       1 byte, 0 or 1
//   2    Put char                       1 byte
//   3    Put unsigned char              1 byte
//   4    Put short                      2 bytes
//   5    Put unsigned short             2 bytes
//   6    Put int                        4 bytes
//   7    Put unsigned int               4 bytes
//   8    Put long, Put long long        8 bytes
//   9    Put unsigned long (long long)  8 bytes
//   10   Put float                      4 bytes, IEEE 754 single
//   11   Put double                     8 bytes, IEEE 754 double
//   12   Put pointer                    8 bytes, the address
//   13   Put Error                      code (signed 32-bit); when the code is not 0, also the
//                                       line (signed 32-bit), then the file, function and
//                                       message texts each as an entry's text (identity, text
//                                       follows, text), then the error's parameters as an
//                                       entry's (item count, items; errors nest alike)
//   14   Put std::string                n (unsigned 16-bit), then n bytes; a string longer
//                                       than 65535 bytes is cut to its first 65535
//   15   UsePrintfFormat                none: later parameters are printf conversions
//   16   UseBraceFormat                 none: later parameters fill "{k}" placeholders
//
// Capacity: the record never grows past kCapacity bytes. A field that does not fit whole is
// left out (a string item or a text with its tag and length), and so is everything after it:
// the record ends where the first missing piece would have begun (so a numeric item may end
// with its tag, a text with its text-follows byte), and a reader that stops at the record
// length never meets a later item where an earlier one is missing. Item counts keep the
// feeder's number, so a count larger than the items present marks a record cut short.
//
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): final, a local of one thread
class LogBinaryRecord final : public LogRecordBase, public Trace::Parser {
 public:
  static constexpr std::size_t kCapacity = 100000;
  // The length field, sequence, time, thread and severity.
  static constexpr std::size_t kHeaderSize = 29;
  // The most bytes of one text or string parameter that a record carries.
  static constexpr std::size_t kMaxTextLength = 0xFFFF;

  // Item tags.
  enum class Tag : uint8_t {
    Bool = 1,
    Char = 2,
    UnsignedChar = 3,
    Short = 4,
    UnsignedShort = 5,
    Int = 6,
    UnsignedInt = 7,
    Long = 8,
    UnsignedLong = 9,
    Float = 10,
    Double = 11,
    Pointer = 12,
    Error = 13,
    String = 14,
    PrintfFormat = 15,
    BraceFormat = 16,
  };

  // Builds the whole record: the header from `message`, its entry, then the entries of its
  // context. Static texts written here get `sequence` as their generation. The message is not
  // changed. A throwing parameter feeder propagates; the file generation is then raised to
  // `sequence`, so the texts this unwritten record marked are written again by later records.
  LogBinaryRecord(const LogMessage& message, uint64_t sequence);

  LogBinaryRecord(const LogBinaryRecord&) = delete;
  LogBinaryRecord& operator=(const LogBinaryRecord&) = delete;
  LogBinaryRecord(LogBinaryRecord&&) = delete;
  LogBinaryRecord& operator=(LogBinaryRecord&&) = delete;
  ~LogBinaryRecord() = default;

  // The record's bytes exactly as they go to the file; valid while the record lives.
  const char* GetData() const noexcept { return reinterpret_cast<const char*>(buffer_); }

  // The record length (also stored in its first 8 bytes).
  std::size_t GetLength() const noexcept { return position_; }

  // Whether something was left out because the record reached kCapacity.
  bool IsFull() const noexcept { return full_; }

  // The process-wide file generation: the writer's sequence number when it opened the current
  // binary log file. A static text whose generation is not greater than it has not been
  // written to the current file yet. Writer thread only.
  static void SetFileGeneration(uint64_t generation) noexcept;
  static uint64_t GetFileGeneration() noexcept;

  void AddText(const Trace::Text& text) override;
  void AddParams(const Trace::ParamsFeeder& params) override;

  void Put(bool value) override;
  void Put(char value) override;
  void Put(unsigned char value) override;
  void Put(short value) override;
  void Put(unsigned short value) override;
  void Put(int value) override;
  void Put(unsigned int value) override;
  void Put(long value) override;
  void Put(unsigned long value) override;
  void Put(long long value) override;
  void Put(unsigned long long value) override;
  void Put(float value) override;
  void Put(double value) override;
  void Put(const void* value) override;
  void Put(const Error& value) override;
  void Put(const std::string& value) override;
  void UsePrintfFormat() override;
  void UseBraceFormat() override;

 private:
  // Appends the bytes when they fit whole and nothing was left out before; otherwise marks
  // the record full. Returns whether they were appended.
  bool Append(const void* bytes, std::size_t length) noexcept;
  // Appends an integer or floating-point value little-endian.
  template <class Value>
  bool AppendValue(Value value) noexcept;
  // A tag, then its fixed-size payload.
  template <class Value>
  void AppendItem(Tag tag, Value value) noexcept;
  // The byte 14, the 16-bit length and the bytes, all or nothing; longer runs are cut to
  // kMaxTextLength bytes.
  bool AppendCountedBytes(const char* bytes, std::size_t length) noexcept;
  // Identity, text follows and, when it follows, the text; marks a static text as written.
  void AppendText(const Trace::Text& text) noexcept;
  // Reserves the count byte, runs the feeder into this record and stores its count.
  void AppendParams(const Trace::ParamsFeeder& params);

  std::size_t position_ = 0;
  uint64_t sequence_;
  bool full_ = false;
  // Left uninitialised: only the bytes up to position_ are ever written or read, and zeroing
  // 100000 bytes per message would cost more than building most records.
  unsigned char buffer_[kCapacity];  // NOLINT(cppcoreguidelines-pro-type-member-init)
};

}  // namespace Kestrova::LoggingLib
