/*
 * Captures the task in a closure that hands it to RunPoolTask.
 */
#include "common/async/safe_task.h"

#include <utility>

#include "common/thread.h"

namespace Kestrova {

std::function<void()> MakeSafeTask(std::function<void()>&& task) {
  return [task = std::move(task)] {
    RunPoolTask(task);
  };
}

}  // namespace Kestrova
