#pragma once

#include <functional>
#include <utility>

namespace Kestrova {

// Runs an action when destroyed. Shared through std::shared_ptr<ScopeGuard>, it runs when the
// last holder lets go, on that holder's thread. The action runs as a safe task (RunPoolTask):
// an Error or std::exception it throws is printed to the error sink and goes no further, so
// the last holder, often a pool task or a destructor, carries on. An empty action does
// nothing.
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()>&& action) : action_(std::move(action)) {}

  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard(ScopeGuard&&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;

  ~ScopeGuard();

 private:
  std::function<void()> action_;
};

}  // namespace Kestrova
