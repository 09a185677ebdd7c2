#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "common/exception.h"

namespace Kestrova::Testing {

// A completion that counts how often it is copied, for tests of paths that must hand a
// completion on by moving it: a copy of a completion clones every completion it wraps, each
// clone an allocation. Moves are free and not counted.
class CopyCountingCompletion {
 public:
  CopyCountingCompletion(std::shared_ptr<std::atomic<int>> copies,
                         std::function<void(const Error&)> inner)
      : copies_(std::move(copies)), inner_(std::move(inner)) {}

  CopyCountingCompletion(const CopyCountingCompletion& other)
      : copies_(other.copies_), inner_(other.inner_) {
    copies_->fetch_add(1);
  }

  CopyCountingCompletion(CopyCountingCompletion&&) noexcept = default;
  CopyCountingCompletion& operator=(const CopyCountingCompletion&) = delete;
  CopyCountingCompletion& operator=(CopyCountingCompletion&&) = delete;
  ~CopyCountingCompletion() = default;

  void operator()(const Error& error) const { inner_(error); }

 private:
  std::shared_ptr<std::atomic<int>> copies_;
  std::function<void(const Error&)> inner_;
};

}  // namespace Kestrova::Testing
