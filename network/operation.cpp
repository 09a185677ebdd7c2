#include "network/operation.h"

#include <atomic>
#include <string>

#include "common/completion.h"

namespace Kestrova::Network {

void AbstractOperation::CompleteOperation(const Error& error) {
  std::function<void(const Error&)> callback = TakeCallback();
  // The pool would run an empty completion as a bad call: an operation without one simply
  // ends here.
  if (!callback) {
    return;
  }
  PostCompletion(std::move(callback), error);
}

uint64_t MakeDescriptorOwner() noexcept {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

Error MakeAttemptFailure(const std::exception& exception) {
  return KESTROVA_ERROR(0x980002, "Socket operation failed: %1%.", std::string(exception.what()));
}

}  // namespace Kestrova::Network
