#include "logging_lib/log_binary_record.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "common/exception.h"
#include "logging_lib/log_context.h"

namespace Kestrova::LoggingLib {
namespace {

// The layout is little-endian and values are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(void*) == 8, "text identities and pointer items are 8 bytes");
static_assert(sizeof(long) == 8 && sizeof(long long) == 8);
static_assert(sizeof(float) == 4 && sizeof(double) == 8);

constexpr int64_t kNanosecondsPerMicrosecond = 1000;
constexpr std::size_t kLengthFieldSize = 8;

// Relaxed: only the writer thread reads and writes it; successive writer threads are ordered
// by the join of the previous one. Atomic so that a test building records on its own thread
// after a writer ran needs no further thought.
std::atomic<uint64_t> file_generation{0};

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): the buffer is filled as it grows
LogBinaryRecord::LogBinaryRecord(const LogMessage& message, uint64_t sequence)
    : position_(kLengthFieldSize), sequence_(sequence) {
  AppendValue(sequence);
  // Division truncates toward zero, as the format fixes.
  AppendValue(static_cast<int64_t>(message.time / kNanosecondsPerMicrosecond));
  AppendValue(static_cast<int32_t>(message.thread));
  AppendValue(static_cast<uint8_t>(message.severity));
  try {
    message.Write(*this);
    if (message.context) {
      message.context->Write(*this);
    }
  } catch (...) {
    // Texts already marked as written by this record will never reach the file; treating
    // the file as begun anew makes every text be written once more instead of going missing.
    SetFileGeneration(std::max(GetFileGeneration(), sequence));
    throw;
  }
  const auto length = static_cast<uint64_t>(position_);
  std::memcpy(buffer_, &length, sizeof(length));
}

void LogBinaryRecord::SetFileGeneration(uint64_t generation) noexcept {
  file_generation.store(generation, std::memory_order_relaxed);
}

uint64_t LogBinaryRecord::GetFileGeneration() noexcept {
  return file_generation.load(std::memory_order_relaxed);
}

bool LogBinaryRecord::Append(const void* bytes, std::size_t length) noexcept {
  // Once something is missing nothing more may follow: a reader takes the bytes in order and
  // would read a later item in the place of the missing one.
  if (full_ || length > kCapacity - position_) {
    full_ = true;
    return false;
  }
  if (length != 0) {
    std::memcpy(buffer_ + position_, bytes, length);
    position_ += length;
  }
  return true;
}

template <class Value>
bool LogBinaryRecord::AppendValue(Value value) noexcept {
  return Append(&value, sizeof(value));
}

template <class Value>
void LogBinaryRecord::AppendItem(Tag tag, Value value) noexcept {
  if (AppendValue(static_cast<uint8_t>(tag))) {
    AppendValue(value);
  }
}

bool LogBinaryRecord::AppendCountedBytes(const char* bytes, std::size_t length) noexcept {
  // Clamped rather than taken modulo 65536: a long text or string keeps its first 65535
  // bytes instead of turning into a short, meaningless one (or vanishing).
  const std::size_t kept = std::min(length, kMaxTextLength);
  if (full_ || 3 + kept > kCapacity - position_) {
    full_ = true;
    return false;
  }
  AppendValue(static_cast<uint8_t>(Tag::String));
  AppendValue(static_cast<uint16_t>(kept));
  Append(bytes, kept);
  return true;
}

void LogBinaryRecord::AppendText(const Trace::Text& text) noexcept {
  const char* characters = text.GetText();
  AppendValue(static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(characters)));
  // A run-time copy reports generation 0 and so is written every time.
  const bool follows = characters != nullptr && text.GetGeneration() <= GetFileGeneration();
  if (!AppendValue(static_cast<uint8_t>(follows ? 1 : 0)) || !follows) {
    return;
  }
  if (AppendCountedBytes(characters, std::strlen(characters))) {
    // Only once its bytes are in the record: a text cut off by a full record is written again
    // by the next record that uses it.
    text.SetGeneration(sequence_);
  }
}

void LogBinaryRecord::AppendParams(const Trace::ParamsFeeder& params) {
  const std::size_t count_position = position_;
  if (!AppendValue(uint8_t{0})) {
    return;
  }
  if (!params) {
    return;
  }
  const auto count = static_cast<uint8_t>(params(*this));
  buffer_[count_position] = count;
}

void LogBinaryRecord::AddText(const Trace::Text& text) {
  AppendText(text);
}

void LogBinaryRecord::AddParams(const Trace::ParamsFeeder& params) {
  AppendParams(params);
}

void LogBinaryRecord::Put(bool value) {
  AppendItem(Tag::Bool, static_cast<uint8_t>(value ? 1 : 0));
}

void LogBinaryRecord::Put(char value) {
  AppendItem(Tag::Char, value);
}

void LogBinaryRecord::Put(unsigned char value) {
  AppendItem(Tag::UnsignedChar, value);
}

void LogBinaryRecord::Put(short value) {
  AppendItem(Tag::Short, value);
}

void LogBinaryRecord::Put(unsigned short value) {
  AppendItem(Tag::UnsignedShort, value);
}

void LogBinaryRecord::Put(int value) {
  AppendItem(Tag::Int, value);
}

void LogBinaryRecord::Put(unsigned int value) {
  AppendItem(Tag::UnsignedInt, value);
}

void LogBinaryRecord::Put(long value) {
  AppendItem(Tag::Long, value);
}

void LogBinaryRecord::Put(unsigned long value) {
  AppendItem(Tag::UnsignedLong, value);
}

void LogBinaryRecord::Put(long long value) {
  AppendItem(Tag::Long, value);
}

void LogBinaryRecord::Put(unsigned long long value) {
  AppendItem(Tag::UnsignedLong, value);
}

void LogBinaryRecord::Put(float value) {
  AppendItem(Tag::Float, value);
}

void LogBinaryRecord::Put(double value) {
  AppendItem(Tag::Double, value);
}

void LogBinaryRecord::Put(const void* value) {
  AppendItem(Tag::Pointer, static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(value)));
}

void LogBinaryRecord::Put(const Error& value) {
  if (!AppendValue(static_cast<uint8_t>(Tag::Error))) {
    return;
  }
  const auto code = static_cast<int32_t>(value.GetCode());
  if (!AppendValue(code) || code == 0) {
    return;
  }
  AppendValue(static_cast<int32_t>(value.GetLine()));
  AppendText(value.GetFile());
  AppendText(value.GetFunction());
  AppendText(value.GetMessage());
  AppendParams(value.GetParams());
}

void LogBinaryRecord::Put(const std::string& value) {
  AppendCountedBytes(value.data(), value.size());
}

void LogBinaryRecord::UsePrintfFormat() {
  AppendValue(static_cast<uint8_t>(Tag::PrintfFormat));
}

void LogBinaryRecord::UseBraceFormat() {
  AppendValue(static_cast<uint8_t>(Tag::BraceFormat));
}

}  // namespace Kestrova::LoggingLib
