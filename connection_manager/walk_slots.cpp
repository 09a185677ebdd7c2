#include "connection_manager/walk_slots.h"

#include <utility>

#include "common/thread.h"
#include "common/trace.h"

namespace Kestrova {

WalkSlots::WalkSlots(std::size_t limit) : limit_(limit) {
  KESTROVA_ASSERT(limit_ >= 1);
}

void WalkSlots::Take(Walk&& walk) {
  bool closed = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed = closed_;
    if (!closed && held_ == limit_) {
      waiting_.push_back(std::move(walk));
      return;
    }
    if (!closed) {
      ++held_;
    }
  }
  walk(closed ? nullptr : MakeSlot());
}

void WalkSlots::Close() {
  std::deque<Walk> waiting;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    waiting.swap(waiting_);
  }
  for (Walk& walk : waiting) {
    Post(std::move(walk), nullptr);
  }
}

std::size_t WalkSlots::Held() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

std::size_t WalkSlots::Waiting() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

WalkSlot WalkSlots::MakeSlot() {
  // The slot's address is never read: it only has to be a pointer that is not null. Should the
  // count block fail to be made, the deleter still runs and the slot is not lost.
  return {static_cast<const void*>(this), [self = shared_from_this()](const void* /*slot*/) {
            self->GiveBack();
          }};
}

void WalkSlots::GiveBack() {
  Walk next;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) {
      --held_;
      return;
    }
    // Handed on as it is: the count stays, so a walk that asks meanwhile cannot pass the ones
    // waiting before it.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  Post(std::move(next), MakeSlot());
}

void WalkSlots::Post(Walk&& walk, WalkSlot slot) {
  // A task dropped without running lets its slot go with it.
  GetExecutionPool()->Post([walk = std::move(walk), slot = std::move(slot)]() mutable {
    RunPoolTask([&walk, &slot] { walk(std::move(slot)); });
  });
}

}  // namespace Kestrova
