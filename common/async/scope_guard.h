#pragma once

#include <functional>
#include <utility>

namespace Kestrova {

// Runs an action when destroyed. Shared through std::shared_ptr<ScopeGuard>, it runs when the
// last holder lets go, on that holder's thread. The action must not throw (wrap it with
// MakeSafeTask): an exception out of the destructor ends the process. An empty action does
// nothing.
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()>&& action) : action_(std::move(action)) {}

  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard(ScopeGuard&&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;

  ~ScopeGuard() {
    if (action_) {
      action_();
    }
  }

 private:
  std::function<void()> action_;
};

}  // namespace Kestrova
