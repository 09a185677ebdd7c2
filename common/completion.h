#pragma once

#include <functional>
#include <utility>

#include "common/exception.h"

namespace Kestrova {

// Delivers a result: posts `callback`, bound to a copy of `error` (or to success), to the
// process-wide thread pool. The callback therefore never runs on the caller's stack: it runs
// later on a pool worker, through RunPoolTask, so what it throws is printed, not propagated.
// From a pool worker it usually runs on the same worker right after the caller's task returns.
//
// Callable from any thread while the ThreadPool module exists (posting without one is an
// assertion failure). An empty callback is posted as it is: the worker prints the standard
// bad-call exception when it runs it.
void PostCompletion(std::function<void(const Error&)>&& callback, const Error& error);
void PostCompletion(std::function<void(const Error&)>&& callback);
void PostCompletion(const std::function<void(const Error&)>& callback, const Error& error);
void PostCompletion(const std::function<void(const Error&)>& callback);

// Moves a stored completion out of its member and leaves the member empty, so that whoever
// holds the member can deliver the result only once.
template <class Callback>
Callback TakeCallback(Callback& callback) {
  Callback taken = std::move(callback);
  // A moved-from std::function is only "valid but unspecified": empty it on purpose.
  callback = nullptr;
  return taken;
}

}  // namespace Kestrova
