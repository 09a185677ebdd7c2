#include "common/exception.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "common/params_to_text.h"

namespace Kestrova {
namespace {

// "E:", eight hexadecimal digits, ": ", ":", ten digits, " (" and ") ".
constexpr std::size_t kFixedPartsSize = 2 + 8 + 2 + 1 + 10 + 2 + 2;
constexpr std::size_t kParamsRoom = 64;

std::string_view TextOrEmpty(const Trace::Text& text) {
  return text.GetText() != nullptr ? std::string_view(text.GetText()) : std::string_view();
}

}  // namespace

Error& Error::operator=(const Error& other) {
  if (this != &other) {
    Error copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    code_ = other.code_;
    line_ = other.line_;
    params_ = std::exchange(other.params_, nullptr);
    file_ = std::move(other.file_);
    function_ = std::move(other.function_);
    message_ = std::move(other.message_);
  }
  return *this;
}

std::string Error::ToString(const Error& error) {
  if (error.code_ == 0) {
    return "Success";
  }
  // "E:%x1%: %2%:%3% (%4%) " with code, file, line and function, built directly so that a
  // placeholder-like sequence inside a file or function name is never substituted.
  const std::string_view file = TextOrEmpty(error.file_);
  const std::string_view function = TextOrEmpty(error.function_);
  const std::string_view message = TextOrEmpty(error.message_);
  std::string text;
  // One allocation for most errors: the fixed parts, and room for the parameters.
  text.reserve(kFixedPartsSize + file.size() + function.size() + message.size() + kParamsRoom);
  text += "E:";
  text += Trace::HexText(error.code_);
  text += ": ";
  text += file;
  text += ':';
  char line[16];
  const std::to_chars_result written =
      std::to_chars(std::begin(line), std::end(line), static_cast<unsigned int>(error.line_));
  text.append(line, written.ptr);
  text += " (";
  text += function;
  text += ") ";
  if (error.message_.GetText() != nullptr) {
    const std::size_t message_start = text.size();
    text += message;
    if (error.params_) {
      // Only the message is a format; the prefix above is never searched.
      Trace::ParamsToTextConverter converter(text, message_start);
      error.params_(converter);
    }
  }
  return text;
}

void Error::Report(Trace::Text&& text, const Error& error) noexcept {
  Trace::PrintError(std::move(text), Trace::MakeFeeder(error));
}

void Error::ReportUnhandled() const noexcept {
  Report(KESTROVA_TEXT("Error: %1%."), *this);
}

namespace {

// strerror_r comes in two flavours; both overloads take whichever the library provides.
[[maybe_unused]] const char* SystemText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

[[maybe_unused]] const char* SystemText(const char* result, const char* /*buffer*/) {
  return result;
}

}  // namespace

PosixError::PosixError(int number, int32_t line, Trace::Text file, Trace::Text function)
    : Error(static_cast<uint32_t>(number), line, std::move(file), std::move(function), [number] {
        char buffer[256] = {};
        return Trace::Text(SystemText(strerror_r(number, buffer, sizeof(buffer)), buffer));
      }()) {}

namespace detail {

PosixError MakeApiFailError(int number) {
  return {number, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("ThrowApiFail")};
}

}  // namespace detail

Error InvokeCatchingError(const std::function<void()>& function) {
  try {
    function();
  } catch (const Error& error) {
    return error;
  }
  return {};
}

}  // namespace Kestrova
