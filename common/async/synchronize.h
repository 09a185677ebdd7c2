#pragma once

#include <functional>

#include "common/exception.h"

namespace Kestrova::Async {

// An asynchronous operation: starts some work and is given the completion to call, exactly
// once, when the work is done.
using Operation = std::function<void(std::function<void(const Error&)>&&)>;

// Runs `operation` with a completion of its own and blocks the calling thread until that
// completion has been called, from any thread, including inline before the operation returns;
// returns the delivered Error. An empty operation throws std::bad_function_call.
//
// A pool worker must not wait here for an operation whose completion needs that worker. Meant
// for the main thread during start-up and shut-down.
Error Synchronize(const Operation& operation);

}  // namespace Kestrova::Async
