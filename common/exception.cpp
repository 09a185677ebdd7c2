#include "common/exception.h"

#include <cstring>
#include <string>

#include "common/params_to_text.h"

namespace Kestrova {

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
  const char* file = error.file_.GetText();
  const char* function = error.function_.GetText();
  std::string text = "E:";
  text += Trace::HexText(error.code_);
  text += ": ";
  text += file != nullptr ? file : "";
  text += ':';
  text += std::to_string(static_cast<unsigned int>(error.line_));
  text += " (";
  text += function != nullptr ? function : "";
  text += ") ";
  if (const char* message = error.message_.GetText(); message != nullptr) {
    std::string body = message;
    if (error.params_) {
      Trace::ParamsToTextConverter converter(body);
      error.params_(converter);
    }
    text += body;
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
  return PosixError(number, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("ThrowApiFail"));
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
