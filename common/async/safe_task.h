#pragma once

#include <functional>

namespace Kestrova {

// Wraps `task` so that calling the result runs it through RunPoolTask: an Error or
// std::exception it throws is printed to the error sink and not propagated. Other exceptions
// pass. An empty task gives a wrapper that does nothing.
std::function<void()> MakeSafeTask(std::function<void()>&& task);

}  // namespace Kestrova
