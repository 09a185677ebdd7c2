#include "common/completion.h"

#include "common/thread.h"
#include "common/trace.h"

namespace Kestrova {
namespace {

const Error kSuccess;

ExecutionPool& Pool() {
  ExecutionPool* const pool = GetExecutionPool();
  KESTROVA_ASSERT(pool != nullptr);
  return *pool;
}

// A success that carries nothing (no site, no text, no parameters): it is passed on as the
// static value, so the task holds no copy of it. Nearly every completion of a request is one.
bool IsBareSuccess(const Error& error) noexcept {
  return error.GetCode() == 0 && error.GetLine() == 0 && error.GetFile().GetText() == nullptr &&
         error.GetFunction().GetText() == nullptr && error.GetMessage().GetText() == nullptr &&
         !error.GetParams();
}

}  // namespace

void PostCompletion(std::function<void(const Error&)>&& callback, const Error& error) {
  if (IsBareSuccess(error)) {
    Pool().Post([callback = std::move(callback)] { callback(kSuccess); });
    return;
  }
  Pool().Post([callback = std::move(callback), error] { callback(error); });
}

void PostCompletion(std::function<void(const Error&)>&& callback) {
  // Success needs no copy in the task: the static value outlives every worker.
  Pool().Post([callback = std::move(callback)] { callback(kSuccess); });
}

void PostCompletion(const std::function<void(const Error&)>& callback, const Error& error) {
  if (IsBareSuccess(error)) {
    Pool().Post([callback] { callback(kSuccess); });
    return;
  }
  Pool().Post([callback, error] { callback(error); });
}

void PostCompletion(const std::function<void(const Error&)>& callback) {
  Pool().Post([callback] { callback(kSuccess); });
}

}  // namespace Kestrova
