#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "common/trace.h"

namespace Kestrova {

// The error value of the whole system. Code 0 is success; any other code is one of the
// system's codes (0x980000 plus a small number, or the second block from 0x98806E), or an
// errno value when the error is a `PosixError` travelling as a parameter.
//
// Raising formats nothing: the three texts are literals (or owned copies) and the message
// parameters are copied into a feeder that renders them only when somebody asks for the text.
// Synchronous code throws `ErrorT<code>`; asynchronous code hands an `Error` to a completion.
class Error {
 public:
  // The success value: code 0, line 0, absent texts, empty feeder.
  Error() noexcept = default;

  template <class... Args>
  Error(uint32_t code, int32_t line, Trace::Text file, Trace::Text function, Trace::Text message,
        Args&&... params)
      : code_(code),
        line_(line),
        file_(std::move(file)),
        function_(std::move(function)),
        message_(std::move(message)),
        params_(Trace::MakeFeeder(std::forward<Args>(params)...)) {}

  Error(const Error& other) = default;

  // The source keeps its code and line; its texts become absent and its feeder empty.
  Error(Error&& other) noexcept
      : code_(other.code_),
        line_(other.line_),
        file_(std::move(other.file_)),
        function_(std::move(other.function_)),
        message_(std::move(other.message_)),
        params_(std::exchange(other.params_, nullptr)) {}

  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error() = default;

  uint32_t GetCode() const noexcept { return code_; }

  int32_t GetLine() const noexcept { return line_; }

  const Trace::Text& GetFile() const noexcept { return file_; }

  const Trace::Text& GetFunction() const noexcept { return function_; }

  const Trace::Text& GetMessage() const noexcept { return message_; }

  const Trace::ParamsFeeder& GetParams() const noexcept { return params_; }

  // The failure test of the whole system: true exactly when the code is not 0.
  operator unsigned int() const noexcept { return code_; }  // NOLINT(google-explicit-constructor)

  // "Success", or "E:<code hex>: <file>:<line> (<function>) " followed by the message.
  static std::string ToString(const Error& error);

  std::string ToString() const { return ToString(*this); }

  // Prints `text` with a copy of `error` as parameter %1% through the error sink; never throws.
  static void Report(Trace::Text&& text, const Error& error) noexcept;
  // Prints "Error: %1%." with this error through the error sink; never throws. For places
  // where an error cannot be passed on.
  void ReportUnhandled() const noexcept;

 private:
  // Field order matters: destruction releases the feeder first, then the texts.
  uint32_t code_ = 0;
  int32_t line_ = 0;
  Trace::Text file_;
  Trace::Text function_;
  Trace::Text message_;
  Trace::ParamsFeeder params_;
};

// The thrown form of `Error`, one class per code. Handlers catch `Error&`, never one `ErrorT`.
template <uint32_t N>
class ErrorT : public Error, private std::integral_constant<uint32_t, N> {
 public:
  template <class... Args>
  ErrorT(int32_t line, Trace::Text file, Trace::Text function, Trace::Text message,
         Args&&... params)
      : Error(N, line, std::move(file), std::move(function), std::move(message),
              std::forward<Args>(params)...) {}
};

// A system error number (errno, or a failed pthread call's result) as an error value: the
// code is the number and the message an owned copy of the system's text, taken now.
class PosixError : public Error {
 public:
  PosixError(int number, int32_t line, Trace::Text file, Trace::Text function);
};

namespace detail {
// The `PosixError` of ThrowApiFail, recorded at ThrowApiFail's own position.
PosixError MakeApiFailError(int number);
}  // namespace detail

// The standard report of a failed system call: throws ErrorT<N> at the caller's position with
// "System call failed with error: %1%." and the PosixError of `number` as %1%.
template <uint32_t N>
[[noreturn]] void ThrowApiFail(int32_t line, Trace::Text file, Trace::Text function, int number) {
  throw ErrorT<N>(line, std::move(file), std::move(function),
                  KESTROVA_TEXT("System call failed with error: %1%."),
                  detail::MakeApiFailError(number));
}

// Runs `function` and returns the Error it threw, or success. Other exceptions pass through.
Error InvokeCatchingError(const std::function<void()>& function);

}  // namespace Kestrova

// An error value raised at this site: KESTROVA_ERROR(0x980009, "Request handler died.").
#define KESTROVA_ERROR(code, message, ...)                                          \
  ::Kestrova::Error((code), __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_FUNCTION_TEXT, \
                    KESTROVA_TEXT(message) __VA_OPT__(, ) __VA_ARGS__)

// Throws ErrorT<code> raised at this site.
#define KESTROVA_THROW(code, message, ...)                                                 \
  throw ::Kestrova::ErrorT<(code)>(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_FUNCTION_TEXT, \
                                   KESTROVA_TEXT(message) __VA_OPT__(, ) __VA_ARGS__)

// The PosixError of `number` recorded at this site.
#define KESTROVA_POSIX_ERROR(number) \
  ::Kestrova::PosixError((number), __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_FUNCTION_TEXT)

// Throws ErrorT<code> "System call failed with error: %1%." for the failed call's `number`.
#define KESTROVA_THROW_API_FAIL(code, number) \
  ::Kestrova::ThrowApiFail<(code)>(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_FUNCTION_TEXT, (number))
