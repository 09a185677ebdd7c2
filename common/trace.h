#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Kestrova {

class Error;

namespace Trace {

// Holder of one literal (a message format, a source path or a function name). It sits in a
// function-static at the site that uses the literal, so the characters are never copied.
// `generation` is touched only by the binary log writer's thread: it marks the file in
// which the literal's characters were last written.
struct StaticText {
  explicit StaticText(const char* text) noexcept : literal(text) {}

  const char* literal;
  uint64_t generation = 0;
};

// A message text: absent, a literal (shared through its holder, never freed) or an owned
// heap copy (freed with this object). Copies of a literal share the holder's generation.
class Text {
 public:
  Text() noexcept = default;

  explicit Text(StaticText& holder) noexcept : text_(holder.literal), cell_(&holder.generation) {}

  // Owned copy of the characters; a null pointer gives an absent text.
  explicit Text(const char* text);

  // Inline, like the destructor: every completion carries an `Error` of three texts, and a
  // request copies and destroys dozens of them, nearly all absent or literal.
  Text(const Text& other)
      : text_(other.cell_ != nullptr || other.text_ == nullptr ? other.text_
                                                               : CopyOwned(other.text_)),
        cell_(other.cell_) {}

  Text(Text&& other) noexcept
      : text_(std::exchange(other.text_, nullptr)), cell_(std::exchange(other.cell_, nullptr)) {}

  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept;

  ~Text() { Release(); }

  const char* GetText() const noexcept { return text_; }

  bool IsLiteral() const noexcept { return cell_ != nullptr; }

  uint64_t GetGeneration() const noexcept { return cell_ != nullptr ? *cell_ : 0; }

  void SetGeneration(uint64_t value) const noexcept {
    if (cell_ != nullptr) {
      *cell_ = value;
    }
  }

 private:
  static const char* CopyOwned(const char* text);

  void Release() noexcept {
    if (cell_ == nullptr) {
      delete[] text_;
    }
    text_ = nullptr;
    cell_ = nullptr;
  }

  const char* text_ = nullptr;
  uint64_t* cell_ = nullptr;
};

// A new heap array (array delete) with a copy of `length` bytes; null for a null source or
// a length of 0.
char* CopyBytes(const char* source, std::size_t length);

// Receives the bound parameters of a message, one `Put` per parameter in order. Implemented
// by the text converter and by the binary log record. Never destroyed through this interface.
class Parser {
 public:
  virtual void Put(bool value) = 0;
  virtual void Put(char value) = 0;
  virtual void Put(unsigned char value) = 0;
  virtual void Put(short value) = 0;
  virtual void Put(unsigned short value) = 0;
  virtual void Put(int value) = 0;
  virtual void Put(unsigned int value) = 0;
  virtual void Put(long value) = 0;
  virtual void Put(unsigned long value) = 0;
  virtual void Put(long long value) = 0;
  virtual void Put(unsigned long long value) = 0;
  virtual void Put(float value) = 0;
  virtual void Put(double value) = 0;
  virtual void Put(const void* value) = 0;
  virtual void Put(const Error& value) = 0;
  virtual void Put(const std::string& value) = 0;
  virtual void UsePrintfFormat() = 0;
  virtual void UseBraceFormat() = 0;

 protected:
  Parser() = default;
  Parser(const Parser&) = default;
  Parser& operator=(const Parser&) = default;
  ~Parser() = default;
};

// Feeds a message's bound parameters, in order, to a parser and returns their number.
// Calling it changes nothing; it can be called any number of times.
using ParamsFeeder = std::function<unsigned long(Parser&)>;

namespace detail {

// How a parameter is kept in a feeder: strings as their own std::string, errors as a full
// `Error` copy, enumerations as their underlying integer, other pointers as `const void*`.
template <class T>
auto StoreParam(T&& value) {
  using Plain = std::remove_cvref_t<T>;
  if constexpr (std::is_base_of_v<Error, Plain>) {
    return static_cast<const Error&>(value);
  } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                       std::is_same_v<std::decay_t<T>, char*>) {
    const char* text = value;
    return text != nullptr ? std::string(text) : std::string();
  } else if constexpr (std::is_same_v<Plain, std::string_view>) {
    return std::string(value);
  } else if constexpr (std::is_enum_v<Plain>) {
    return static_cast<std::underlying_type_t<Plain>>(value);
  } else if constexpr (std::is_pointer_v<Plain>) {
    return static_cast<const void*>(value);
  } else {
    return Plain(std::forward<T>(value));
  }
}

}  // namespace detail

// Builds the feeder of a message: the parameters are copied once, here, into one tuple.
template <class... Args>
ParamsFeeder MakeFeeder(Args&&... args) {
  return [params = std::make_tuple(detail::StoreParam(std::forward<Args>(args))...)](
             Parser& parser) -> unsigned long {
    std::apply([&parser](const auto&... param) { (parser.Put(param), ...); }, params);
    return sizeof...(Args);
  };
}

// A console sink: receives a message format and its parameters and decides how to render.
using OutputSink = std::function<void(Text&&, ParamsFeeder&&)>;

// Installs the print and error sinks (the log writer's, while it runs); empty functions
// restore the standard streams. Both arguments are left empty; the sinks that were installed
// before are destroyed. A sink may still run on another thread through its copy after it was
// replaced, so it must stay usable for as long as such a copy can run.
void SetOutputSinks(OutputSink&& print, OutputSink&& error);

// Renders a message to the print sink, or to the standard output when none is installed.
// Callable from any thread; never throws (a failing sink leaves one fixed line on stderr).
void Print(Text&& text, ParamsFeeder&& params) noexcept;

// As Print, to the error sink or the standard error stream.
void PrintError(Text&& text, ParamsFeeder&& params) noexcept;

// Writes one message and a line end to `stream` and flushes it; an absent text writes
// nothing. Parameters without a placeholder are dropped.
void WriteText(std::ostream& stream, const Text& text, const ParamsFeeder& params);

// The message with its parameters substituted; unplaced parameters are dropped.
std::string Render(const Text& text, const ParamsFeeder& params);

// Calendar fields of `time` in local time or UTC; null when the time cannot be converted.
struct tm* ToCalendarTime(bool local, const time_t* time, struct tm* out) noexcept;

// Wall-clock nanoseconds since the epoch as whole seconds and the nanoseconds into the last
// second, both floored: the fraction stays within 0..999999999 for a clock set before 1970,
// where truncation would give a negative one.
struct EpochTime {
  time_t seconds;
  int64_t nanoseconds;
};

EpochTime SplitEpochNanoseconds(int64_t time) noexcept;

}  // namespace Trace

// Reports a broken invariant on stderr (never through a sink), waits one second and aborts.
[[noreturn]] void AssertionFail(const char* file, const char* function, uint32_t line) noexcept;

namespace detail {

template <std::size_t N>
struct SourcePath {
  char text[N]{};
};

// "common/exception.h" -> "common/exception": raise sites record the path without extension.
template <std::size_t N>
consteval SourcePath<N> StripExtension(const char (&path)[N]) {
  SourcePath<N> result;
  std::size_t end = N - 1;
  for (std::size_t i = N - 1; i > 0; --i) {
    if (path[i - 1] == '/') {
      break;
    }
    if (path[i - 1] == '.') {
      end = i - 1;
      break;
    }
  }
  for (std::size_t i = 0; i < end; ++i) {
    result.text[i] = path[i];
  }
  return result;
}

}  // namespace detail
}  // namespace Kestrova

// The project-relative path of the current source file without extension.
#define KESTROVA_SOURCE_PATH                                                                   \
  ([]() -> const char* {                                                                       \
    static constexpr auto kestrova_source_path = ::Kestrova::detail::StripExtension(__FILE__); \
    return kestrova_source_path.text;                                                          \
  }())

// A literal text through a function-static holder at this site (initialised once).
#define KESTROVA_STATIC_TEXT(literal)                              \
  ([]() -> ::Kestrova::Trace::StaticText& {                        \
    static ::Kestrova::Trace::StaticText kestrova_holder(literal); \
    return kestrova_holder;                                        \
  }())
#define KESTROVA_TEXT(literal) ::Kestrova::Trace::Text(KESTROVA_STATIC_TEXT(literal))

// The current function's bare name as a literal text.
#define KESTROVA_FUNCTION_TEXT                                                                  \
  ::Kestrova::Trace::Text([](const char* kestrova_function) -> ::Kestrova::Trace::StaticText& { \
    static ::Kestrova::Trace::StaticText kestrova_holder(kestrova_function);                    \
    return kestrova_holder;                                                                     \
  }(static_cast<const char*>(__func__)))

#define KESTROVA_SOURCE_TEXT KESTROVA_TEXT(KESTROVA_SOURCE_PATH)

#define KESTROVA_PRINT(format, ...) \
  ::Kestrova::Trace::Print(KESTROVA_TEXT(format), ::Kestrova::Trace::MakeFeeder(__VA_ARGS__))
#define KESTROVA_PRINT_ERROR(format, ...) \
  ::Kestrova::Trace::PrintError(KESTROVA_TEXT(format), ::Kestrova::Trace::MakeFeeder(__VA_ARGS__))

// Broken invariants: the condition is the message.
#define KESTROVA_ASSERT(condition)                                                        \
  do {                                                                                    \
    if (!(condition)) [[unlikely]] {                                                      \
      ::Kestrova::AssertionFail(KESTROVA_SOURCE_PATH, static_cast<const char*>(__func__), \
                                __LINE__);                                                \
    }                                                                                     \
  } while (false)
