#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace Kestrova::Testing {

// Runs `body` in a forked child, so that what it does to signal masks, pending signals and
// resource limits never reaches the test runner. `body` returns "" for success or a
// description of what went wrong; an exception counts as a failure too.
//
// Returns "" when the child succeeded, else the child's description, or a note that it died,
// or that it was still running after `limit` (it is then killed). Waits on the child's end,
// not on a clock, except for the generous upper bound.
std::string RunInChild(const std::function<std::string()>& body,
                       std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace Kestrova::Testing
