#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/buffer.h"
#include "common/clock.h"
#include "common/exception.h"
#include "network/async_stream.h"
#include "network/buffers.h"

namespace Kestrova {

// Every exchange of bytes on an RPC stream is a tree of tasks, built whole before it starts:
// leaves do one stream read or write (or run one function), composites run their children
// strictly one after another, and the root owns the stream and the caller's completion. A
// finished child reports its Error to its parent; the first failure drops every queued
// sibling and travels up to the root, whose callback is posted to the thread pool once.
//
// Ownership: tasks are made with std::make_shared and handled only through std::shared_ptr
// (every running step takes a new reference to itself). A queued child is owned by its
// composite's queue; once started it lives through its pending stream completion or through
// the parent references of its running descendants. A running child holds its parent; the
// root is held by its creator until BeginExecute, then by the running tree, and is destroyed
// (releasing its stream) when the last step has finished.
//
// Threads: no locks. The first step runs on the thread that calls RootTask::BeginExecute;
// every later step on the pool worker that delivers the stream completion. Only one step of a
// tree runs at any time, so a tree's members need no guarding, but it may move between workers.

// Where a task finds the stream it reads and writes, and where it counts what it reads.
class StreamHolder {
 public:
  StreamHolder() = default;
  StreamHolder(const StreamHolder&) = delete;
  StreamHolder& operator=(const StreamHolder&) = delete;
  virtual ~StreamHolder() = default;

  virtual std::shared_ptr<Network::AsyncStream> GetStream() = 0;

  // Told the size of every read a task of the tree starts; a task passes it up to its
  // parent, and the top keeps it or not (a request's reading tree adds it to the request).
  virtual void CountRead(uint64_t bytes) { static_cast<void>(bytes); }
};

// A task that runs children: each child reports its result here exactly once.
class ParentTask : public virtual StreamHolder {
 public:
  virtual void OnChildComplete(const Error& error) = 0;
};

// A step of a tree.
class BaseTask : public virtual StreamHolder, public std::enable_shared_from_this<BaseTask> {
 public:
  // The stream's default deadline (now plus the configured request timeout); no task of a
  // tree sets a deadline of its own.
  static constexpr Clock::time_point kDefaultDeadline = Clock::time_point::min();

  // Begins the task's work. Called once, by BeginExecute.
  virtual void Start() = 0;

  // Called after a read or write made with `notify` true has moved all its bytes; the task
  // continues itself from here (reads the next field, starts children or completes). An
  // Error thrown here completes the task with it.
  virtual void OnReceived() {}

  // Ends the task with `error` (success is a code-0 value). Later calls do nothing.
  virtual void Complete(const Error& error) = 0;

 protected:
  // One stream read or write of every byte of `buffers`, with the default deadline. Its
  // completion calls Complete (`notify` false) or OnIoComplete (`notify` true). The memory
  // the buffers point to must outlive the operation (it belongs to the task or its owner).
  // An Error the stream throws while it builds the operation completes this task with it,
  // so a tree that cannot start a step fails through its callback and nothing is thrown out
  // of BeginExecute or a completion.
  void Read(std::shared_ptr<Network::Buffers> buffers, bool notify);
  void Write(std::shared_ptr<Network::Buffers> buffers, bool notify);

  // The completion of a stream operation: holds a reference to this task until it runs.
  // Throws std::bad_weak_ptr when the task is not owned by a std::shared_ptr.
  std::function<void(const Error&)> MakeIoCallback(bool notify);

  // A failed operation completes the task; a successful one calls OnReceived.
  void OnIoComplete(const Error& error);
};

// A task below a composite: it reports to the composite that started it.
class BasicTask : public BaseTask {
 public:
  // Stores `parent` (an empty one is an assertion failure) and starts the task. Only a
  // composite calls it, for the child it has just taken off its queue.
  void BeginExecute(std::shared_ptr<ParentTask> parent);

  // The parent's stream; empty while the task is not running.
  std::shared_ptr<Network::AsyncStream> GetStream() override;

  void CountRead(uint64_t bytes) override;

  // Reports `error` to the parent and lets the parent go. Without a parent (never begun, or
  // already completed) it does nothing.
  void Complete(const Error& error) override;

 protected:
  // Set exactly while the task runs.
  std::shared_ptr<ParentTask> parent_;
};

// The top of a tree: owns the stream and the caller's completion.
class RootTask : public BaseTask {
 public:
  // The entry point of every tree. Keeps a copy of `stream` (which must not be empty) until
  // the root is destroyed, takes `callback` (an empty one is an assertion failure) and runs
  // the first step on the calling thread. The callback is posted to the thread pool exactly
  // once, never run on the caller's stack; nothing is thrown from here for a failed step.
  void BeginExecute(const std::shared_ptr<Network::AsyncStream>& stream,
                    std::function<void(const Error&)>&& callback);

  std::shared_ptr<Network::AsyncStream> GetStream() override { return stream_; }

  // Posts the callback with `error`. The first call wins; later ones do nothing.
  void Complete(const Error& error) override;

 private:
  std::shared_ptr<Network::AsyncStream> stream_;
  std::function<void(const Error&)> callback_;
};

// A task that runs its children one after another. Base is BasicTask (a composite inside a
// tree), RootTask (a tree's top) or the single-write send task that ties are made of.
template <class Base>
class CompositeTask : public Base, public ParentTask {
 public:
  using Base::Base;

  // Queues `child` to run after those already queued. Children are added before the tree
  // starts, or by the composite itself while it runs (its Start or OnReceived).
  void AddChild(std::shared_ptr<BasicTask> child) {
    if (children_.capacity() == 0) {
      children_.reserve(kFirstCapacity);
    }
    children_.push_back(std::move(child));
  }

  bool IsEmpty() const noexcept { return next_ == children_.size(); }

  std::size_t ChildCount() const noexcept { return children_.size() - next_; }

  // The child queued at `index` (below ChildCount()).
  const std::shared_ptr<BasicTask>& Child(std::size_t index) const {
    KESTROVA_ASSERT(index < ChildCount());
    return children_[next_ + index];
  }

  // The child queued last; asking an empty composite is an assertion failure.
  const std::shared_ptr<BasicTask>& LastChild() const {
    KESTROVA_ASSERT(!IsEmpty());
    return children_.back();
  }

  // Receives into `target`, which must outlive the tree: queues the receive task of T's
  // encoding (connection_manager/field_tasks.h defines these; include it to call them).
  template <class T>
  void AddReceive(T& target);
  // Receives exactly buffer.Size() raw bytes into the buffer; an empty buffer adds nothing.
  void AddReceive(MutableBuffer buffer);

  std::shared_ptr<Network::AsyncStream> GetStream() override { return Base::GetStream(); }

  void CountRead(uint64_t bytes) override { Base::CountRead(bytes); }

  // Starting a composite starts its first child; without children it completes at once.
  void Start() override { OnChildComplete(Error()); }

  // After a failure every queued child is dropped unrun and the composite completes with
  // the same Error; otherwise the next child begins (with this composite as its parent), or
  // the composite completes with success when none is left.
  void OnChildComplete(const Error& error) override {
    if (error.GetCode() != 0) {
      children_.clear();
      next_ = 0;
      Base::Complete(error);
      return;
    }
    if (IsEmpty()) {
      Base::Complete(error);
      return;
    }
    const std::shared_ptr<BasicTask> child = TakeFirstChild();
    // Shares the composite's own control block, so the running child keeps all of it alive.
    std::shared_ptr<ParentTask> self(this->shared_from_this(), static_cast<ParentTask*>(this));
    child->BeginExecute(std::move(self));
  }

 private:
  // Most composites queue a handful of children: one block of four holds them, where a deque
  // takes a map and a 512-byte block at construction even when nothing is ever queued.
  static constexpr std::size_t kFirstCapacity = 4;

  // Moves the first queued child out. The vector is reused from its start once it has run
  // empty, and the slots of children already run are given back once they are the larger part,
  // so that a composite that keeps queueing while it runs stays bounded by what is queued.
  std::shared_ptr<BasicTask> TakeFirstChild() {
    std::shared_ptr<BasicTask> child = std::move(children_[next_++]);
    if (next_ == children_.size()) {
      children_.clear();
      next_ = 0;
    } else if (next_ >= kFirstCapacity && next_ * 2 >= children_.size()) {
      children_.erase(children_.begin(), children_.begin() + static_cast<std::ptrdiff_t>(next_));
      next_ = 0;
    }
    return child;
  }

  // The queue: children_[next_] onwards, in order; the slots before next_ are moved-from.
  std::vector<std::shared_ptr<BasicTask>> children_;
  std::size_t next_ = 0;
};

// A leaf that runs one function between the completion of its previous sibling and the start
// of the next one, on whatever thread finished the previous sibling.
class CallbackTask : public BasicTask {
 public:
  // An empty `step` completes with success.
  explicit CallbackTask(std::function<void()>&& step) : step_(std::move(step)) {}

  // Runs the step once; an Error it throws becomes the task's result.
  void Start() override;

 private:
  std::function<void()> step_;
};

// A root whose work is a function given by a subclass; the function finishes the task itself
// (through Complete) when its exchange is over.
class StreamTask : public RootTask {
 public:
  using StreamFunction = std::function<void(const std::shared_ptr<BaseTask>&)>;

  // Calls the function taken from the subclass with this task. An empty function (already
  // taken, or never given) completes with 0x980009 "Canceled."; an Error the function
  // throws completes the task with it.
  void Start() override;

  // Moves the stored function out, leaving none behind.
  virtual StreamFunction TakeStreamFunction() = 0;
};

}  // namespace Kestrova
