/*
 * Turns a message format and its bound parameters into console output, through an installed sink
 * or, without one, a standard stream. Print and PrintError pass the message to Deliver, which
 * copies the sink out of its holder and calls it, or falls back to WriteText and, when there are
 * parameters, Render. The two holders are shared by all threads, each behind its own spinlock.
 * Text ownership, time conversion and the assertion report stand apart from that path.
 */
#include "common/trace.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/exception.h"
#include "common/params_to_text.h"
#include "common/spinlock.h"

namespace Kestrova {
namespace Trace {

char* CopyBytes(const char* source, std::size_t length) {
  if (source == nullptr || length == 0) {
    return nullptr;
  }
  char* copy = new char[length];
  std::memcpy(copy, source, length);
  return copy;
}

Text::Text(const char* text)
    : text_(text != nullptr ? CopyBytes(text, std::strlen(text) + 1) : nullptr) {}

// Needs a non-null text, which the copy constructor checks first; the extra byte is the
// terminator.
const char* Text::CopyOwned(const char* text) {
  return CopyBytes(text, std::strlen(text) + 1);
}

Text& Text::operator=(const Text& other) {
  if (this != &other) {
    // The copy is made first: if its allocation throws, this object still holds its old text.
    Text copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  // On a self-move, Release would drop the very text about to be taken.
  if (this != &other) {
    Release();
    text_ = std::exchange(other.text_, nullptr);
    cell_ = std::exchange(other.cell_, nullptr);
  }
  return *this;
}

namespace {

constexpr std::size_t kParamsRoom = 128;

// One sink with the spinlock that guards it. The lock covers only the copy or the swap of
// the function, never a call, so a sink may itself print.
class SinkHolder {
 public:
  OutputSink Copy() {
    ScopedLock<Spin> lock(&spin_);
    return sink_;
  }

  void Replace(OutputSink&& sink) {
    OutputSink previous;
    {
      ScopedLock<Spin> lock(&spin_);
      previous = std::exchange(sink_, std::move(sink));
    }
    // A moved-from std::function has an unspecified state; this makes the caller's argument
    // reliably empty.
    sink = nullptr;
    // `previous` is destroyed here, outside the lock.
  }

 private:
  Spin spin_;
  OutputSink sink_;
};

SinkHolder& PrintHolder() {
  // Built on first use, so printing works even during the initialisation of other static objects.
  static SinkHolder holder;
  return holder;
}

SinkHolder& ErrorHolder() {
  static SinkHolder holder;
  return holder;
}

void WriteRaw(const char* text) noexcept {
  const std::size_t length = std::strlen(text);
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, length);
}

void Deliver(SinkHolder& holder, std::ostream& stream, Text&& text,
             ParamsFeeder&& params) noexcept {
  try {
    // The local copy keeps the sink's function alive during the call, even if another thread
    // replaces it meanwhile.
    OutputSink sink = holder.Copy();
    if (sink) {
      sink(std::move(text), std::move(params));
    } else {
      WriteText(stream, text, params);
    }
  } catch (...) {
    // Printing reports problems; it must never become one. Nothing more can be said safely.
    WriteRaw("Console output failed; message lost.\n");
  }
}

}  // namespace

void SetOutputSinks(OutputSink&& print, OutputSink&& error) {
  PrintHolder().Replace(std::move(print));
  ErrorHolder().Replace(std::move(error));
}

void Print(Text&& text, ParamsFeeder&& params) noexcept {
  Deliver(PrintHolder(), std::cout, std::move(text), std::move(params));
}

void PrintError(Text&& text, ParamsFeeder&& params) noexcept {
  Deliver(ErrorHolder(), std::cerr, std::move(text), std::move(params));
}

std::string Render(const Text& text, const ParamsFeeder& params) {
  const std::string_view format = text.GetText() != nullptr ? text.GetText() : "";
  if (!params) {
    return std::string(format);
  }
  std::string result;
  // Room for typical parameters up front, so that placing them seldom moves the text.
  result.reserve(format.size() + kParamsRoom);
  // Assigned into the existing string so that the reserved capacity is kept.
  result = format;
  ParamsToTextConverter converter(result);
  params(converter);
  return result;
}

void WriteText(std::ostream& stream, const Text& text, const ParamsFeeder& params) {
  if (text.GetText() == nullptr) {
    return;
  }
  if (params) {
    stream << Render(text, params);
  } else {
    stream << text.GetText();
  }
  stream << '\n';
  stream.flush();
}

struct tm* ToCalendarTime(bool local, const time_t* time, struct tm* out) noexcept {
  return local ? localtime_r(time, out) : gmtime_r(time, out);
}

EpochTime SplitEpochNanoseconds(int64_t time) noexcept {
  constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
  EpochTime split{static_cast<time_t>(time / kNanosecondsPerSecond), time % kNanosecondsPerSecond};
  // Division truncates toward zero: -1 gives 0 seconds and -1 nanoseconds, corrected here to -1
  // and 999999999. An exact -1000000000 has remainder 0 and stays at -1 second.
  if (split.nanoseconds < 0) {
    --split.seconds;
    split.nanoseconds += kNanosecondsPerSecond;
  }
  return split;
}

}  // namespace Trace

void AssertionFail(const char* file, const char* function, uint32_t line) noexcept {
  try {
    // Composed in full first, so the report reaches the stream in one insertion.
    std::ostringstream text;
    text << "\nAssertion fail. File: '" << file << "'. Function: '" << function
         << "'. Line: " << line << ".\n";
    std::cerr << text.str();
    std::cerr.flush();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may stop the abort below
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::abort();
}

}  // namespace Kestrova
