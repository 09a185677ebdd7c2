#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "connection_manager/field_tasks.h"
#include "connection_manager/tasks.h"

namespace Kestrova {

// A root that carries one direction of a block exchange: request tasks, and the two roots
// below. The same serialization routine serves both directions; it asks IsSending() and
// adds its fields to a send tie or a receive tie accordingly (see ExtendTie).
class RequestTaskBase : public CompositeTask<RootTask> {
 public:
  // True when the fields added to this task are written, false when they are read.
  virtual bool IsSending() const = 0;
};

// A root that sends the blocks its caller adds; started with RootTask::BeginExecute.
class TieSender final : public RequestTaskBase {
 public:
  // An empty sender, owned by a std::shared_ptr as every task must be.
  static std::shared_ptr<TieSender> Make() { return std::make_shared<TieSender>(); }

  bool IsSending() const override { return true; }
};

// A root that receives the blocks its caller adds; started with RootTask::BeginExecute.
class TieReceiver final : public RequestTaskBase {
 public:
  static std::shared_ptr<TieReceiver> Make() { return std::make_shared<TieReceiver>(); }

  bool IsSending() const override { return false; }
};

// The tie rule: a task with nothing queued gets a new tie; otherwise the fields join the tie
// queued last, so a header and the body added after it leave in one write. `add` fills the
// tie (a SendTieTask or a ReceiveTieTask); a new tie is queued only once `add` has returned,
// so when `add` throws (a field refused) no new tie joins the task. An extended tie keeps
// what was added to it before the throw: the caller drops such a task.
// A last child that is not a tie of that kind is never extended: a new tie follows it.
template <class Tie, class AddFields>
void ExtendTie(RequestTaskBase& task, AddFields&& add) {
  static_assert(std::is_same_v<Tie, SendTieTask> || std::is_same_v<Tie, ReceiveTieTask>);
  std::shared_ptr<Tie> tie;
  if (!task.IsEmpty()) {
    tie = std::dynamic_pointer_cast<Tie>(task.LastChild());
  }
  if (tie != nullptr) {
    std::forward<AddFields>(add)(*tie);
    return;
  }
  tie = std::make_shared<Tie>();
  std::forward<AddFields>(add)(*tie);
  task.AddChild(std::move(tie));
}

// The serialization routine of a block of `fields`, in wire order, for either direction:
// sending references the fields (they stay unchanged and alive until the task's callback has
// run), receiving reads into them (they outlive the task). A field of the form
// SendTieTask::Temporary<T> is copied when sent and read into its value when received.
template <class... Fields>
void SerializeFields(RequestTaskBase& task, Fields&... fields) {
  if (task.IsSending()) {
    ExtendTie<SendTieTask>(task, [&](SendTieTask& tie) { (tie.Add(std::as_const(fields)), ...); });
  } else {
    ExtendTie<ReceiveTieTask>(task, [&](ReceiveTieTask& tie) { (tie.AddReceive(fields), ...); });
  }
}

}  // namespace Kestrova
