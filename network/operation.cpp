#include "network/operation.h"

#include "common/completion.h"

namespace Kestrova::Network {

void AbstractOperation::CompleteOperation(const Error& error) const {
  std::function<void(const Error&)> callback = GetCallback();
  // The pool would run an empty completion as a bad call: an operation without one simply
  // ends here.
  if (!callback) {
    return;
  }
  PostCompletion(std::move(callback), error);
}

}  // namespace Kestrova::Network
