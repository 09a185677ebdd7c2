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

}  // namespace

void PostCompletion(std::function<void(const Error&)>&& callback, const Error& error) {
  Pool().Post([callback = std::move(callback), error] { callback(error); });
}

void PostCompletion(std::function<void(const Error&)>&& callback) {
  // Success needs no copy in the task: the static value outlives every worker.
  Pool().Post([callback = std::move(callback)] { callback(kSuccess); });
}

void PostCompletion(const std::function<void(const Error&)>& callback, const Error& error) {
  Pool().Post([callback, error] { callback(error); });
}

void PostCompletion(const std::function<void(const Error&)>& callback) {
  Pool().Post([callback] { callback(kSuccess); });
}

}  // namespace Kestrova
