#include "common/async/scope_guard.h"

#include "common/thread.h"

namespace Kestrova {

ScopeGuard::~ScopeGuard() {
  // A throwing action would otherwise leave a destructor and end the process.
  RunPoolTask(action_);
}

}  // namespace Kestrova
