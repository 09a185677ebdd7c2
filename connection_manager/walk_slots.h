#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/thread_annotations.h"

// How many of one connection's directory walks (listings, quotas) read folders at once. A
// walk's directory reader holds a plug-in descriptor and a 64 KiB readdir buffer; without a
// bound, a client pipelining a thousand walks would have a reader open for each (a quota one per
// level of a wide tree), and one connection could take the descriptors every other one needs.
namespace Kestrova {

// A walk's leave to hold directory readers. The walk keeps a copy with every reader it makes,
// and the slot is given back when the last copy goes: a walk that lets its readers go (a listing
// waiting for room in the byte budget) gives its slot back with them. Null is no slot.
using WalkSlot = std::shared_ptr<const void>;

// The walk slots of one connection: at most `limit` walks hold one at a time; the others wait,
// in the order they asked, holding no reader, until a slot is given back. A slot is per walk, not
// per reader: a walk that holds one opens what readers it needs (a quota's levels) without asking
// again, so no walk ever waits for a slot while it holds a reader, and walks cannot wait for each
// other in a ring.
//
// Made with std::make_shared; a slot holds its WalkSlots alive. Any thread; no walk runs under
// the lock, and a waiting walk runs on the execution pool, never on the stack that gave a slot
// back (a reader's destructor, typically).
class WalkSlots : public std::enable_shared_from_this<WalkSlots> {
 public:
  // A walk's start: called once with its slot, or with null when the connection ended first.
  using Walk = std::function<void(WalkSlot slot)>;

  // `limit` at least 1.
  explicit WalkSlots(std::size_t limit);
  WalkSlots(const WalkSlots&) = delete;
  WalkSlots& operator=(const WalkSlots&) = delete;
  ~WalkSlots() = default;

  // Runs `walk` on this thread with a slot when fewer than `limit` are held (none is then
  // waiting); else keeps it and posts it once, with the slot the walk first in line gets when one
  // is given back, or with null when Close comes first. After Close, runs it here with null.
  void Take(Walk&& walk);

  // The connection has ended: every waiting walk is posted with null, and later Takes run theirs
  // with null. Slots held stay so until they are given back. Any number of calls.
  void Close();

  // The slots held and the walks waiting, as they are now.
  std::size_t Held() const;
  std::size_t Waiting() const;

 private:
  // A slot made of one of the `held_` counted: its last copy calls GiveBack.
  WalkSlot MakeSlot();
  // Passes the slot to the walk first in line, or counts it free.
  void GiveBack();
  static void Post(Walk&& walk, WalkSlot slot);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t held_ KESTROVA_GUARDED_BY(mutex_) = 0;
  bool closed_ KESTROVA_GUARDED_BY(mutex_) = false;
  // In the order they asked. Only ever filled while every slot is held.
  std::deque<Walk> waiting_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace Kestrova
