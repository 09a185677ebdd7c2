#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "common/exception.h"

namespace Kestrova::Network {

// The readiness an operation waits for. The waiting units report readiness with the same
// bits: 1 readable, 2 writable, 3 both, and 7 (every bit) for an error or hang-up, so an error
// wakes whatever is registered and a watch (4) is woken by nothing else.
enum class WantedFlag : uint8_t {
  Read = 1,
  Write = 2,
  Exception = 4,
};

// Readiness reported by a wait.
inline constexpr uint8_t kEventReadable = 1;
inline constexpr uint8_t kEventWritable = 2;
inline constexpr uint8_t kEventReadWrite = 3;
inline constexpr uint8_t kEventError = 7;

// One pending step of non-blocking socket work, retried by the multiplexer whenever its
// descriptor becomes ready, until it finishes, throws, passes its deadline or is cancelled.
//
// Held by std::shared_ptr. One thread at a time touches an operation: the thread that adds it
// for its first attempt, then the unit thread that owns its descriptor.
class AbstractOperation {
 public:
  AbstractOperation(const AbstractOperation&) = delete;
  AbstractOperation& operator=(const AbstractOperation&) = delete;

  // One non-blocking attempt: true when the whole operation is done, false when it must wait
  // for its wanted readiness. A failure is thrown as an `Error`, which becomes the argument
  // of the completion; any other std::exception ends the operation the same way, with
  // MakeAttemptFailure's error.
  virtual bool Execute() = 0;

  // True puts the operation in its descriptor's write slot, false in the read slot.
  virtual bool IsWrite() const = 0;

  // The readiness wanted now; read again at every event and after every attempt.
  virtual WantedFlag GetWantedFlag() const = 0;

  // Whether a later operation of the same direction may take this one's slot.
  virtual bool IsReplaceable() const { return false; }

  // True for a watch on the peer's end (EndWatchOperation): it has a slot of its own beside
  // the read and the write, so it stays armed while data moves both ways.
  virtual bool IsEndWatch() const { return false; }

  // Absolute deadline in monotonic nanoseconds; INT64_MAX never expires.
  virtual const int64_t& GetDeadline() const = 0;

  // A copy of the completion; an empty one is legal and then nothing is posted.
  virtual std::function<void(const Error&)> GetCallback() const = 0;

  // The completion for the operation's one completion: a copy by default; an operation that
  // holds its completion hands it over instead, so that what the completion captured is not
  // copied once more per operation. Afterwards GetCallback may return an empty completion.
  virtual std::function<void(const Error&)> TakeCallback() { return GetCallback(); }

  virtual ~AbstractOperation() = default;

  // Posts the completion (TakeCallback) bound to a copy of `error` to the process-wide pool;
  // does nothing for an empty completion. Called once per operation, by the thread that
  // touches it then, while the ThreadPool module exists.
  void CompleteOperation(const Error& error);

  // Which object's descriptor the operation runs on (MakeDescriptorOwner), 0 when not told.
  // A unit may keep a descriptor armed for reading between the operations of one owner; a
  // new owner (a descriptor number closed and given to another socket) is armed afresh.
  uint64_t GetDescriptorOwner() const noexcept { return descriptor_owner_; }

  void SetDescriptorOwner(uint64_t owner) noexcept { descriptor_owner_ = owner; }

 protected:
  AbstractOperation() = default;

 private:
  uint64_t descriptor_owner_ = 0;
};

// A number that no other descriptor owner of the process has had, never 0.
uint64_t MakeDescriptorOwner() noexcept;

// The error an attempt that threw a std::exception other than an `Error` completes with:
// whichever thread attempted it, the operation still gets its one completion.
Error MakeAttemptFailure(const std::exception& exception);

// The completion and the deadline, with the direction fixed by the type (true: write).
template <bool IsWriteSide>
class BaseOperation : public AbstractOperation {
 public:
  BaseOperation(std::function<void(const Error&)>&& callback, const int64_t& deadline)
      : callback_(std::move(callback)), deadline_(deadline) {}

  bool IsWrite() const override { return IsWriteSide; }

  const int64_t& GetDeadline() const override { return deadline_; }

  std::function<void(const Error&)> GetCallback() const override { return callback_; }

  std::function<void(const Error&)> TakeCallback() override {
    std::function<void(const Error&)> taken;
    taken.swap(callback_);
    return taken;
  }

 private:
  std::function<void(const Error&)> callback_;
  int64_t deadline_;
};

// An operation whose attempt is a bound call of a stream's member (the bind holds the
// stream's shared pointer, so a registered operation keeps its stream alive) and whose wanted
// readiness is fixed by the type. A watch (flag 4) is the one replaceable kind.
template <bool IsWriteSide, WantedFlag Flag, class Call>
class ParameterizedOperation : public BaseOperation<IsWriteSide> {
 public:
  ParameterizedOperation(std::function<void(const Error&)>&& callback, const int64_t& deadline,
                         Call call)
      : BaseOperation<IsWriteSide>(std::move(callback), deadline), call_(std::move(call)) {}

  bool Execute() override { return call_(); }

  WantedFlag GetWantedFlag() const override { return Flag; }

  bool IsReplaceable() const override { return Flag == WantedFlag::Exception; }

 private:
  Call call_;
};

// A watch on the end of a descriptor's peer (its close, reset or half-close): waits for an
// error or hang-up only (flag 4), in a slot of its own, so it neither blocks nor is replaced by
// the reads and writes of the descriptor. `call` is attempted only on such a report and is
// expected to throw the error that tells it. Replaceable by the next end watch of the
// descriptor, which completes it with success.
template <class Call>
class EndWatchOperation : public BaseOperation<false> {
 public:
  EndWatchOperation(std::function<void(const Error&)>&& callback, const int64_t& deadline,
                    Call call)
      : BaseOperation<false>(std::move(callback), deadline), call_(std::move(call)) {}

  bool Execute() override { return call_(); }

  WantedFlag GetWantedFlag() const override { return WantedFlag::Exception; }

  bool IsReplaceable() const override { return true; }

  bool IsEndWatch() const override { return true; }

 private:
  Call call_;
};

// A read that only takes in what comes, for a reader that holds back: its bound call reads
// what is there and sets the readiness it waits for next, Read while it has room, Exception
// once it has none (it is then a watch). It finishes only by failing, and, like a watch, gives
// way to the next read of its descriptor, which completes it with success.
template <class Call>
class ReadAheadOperation : public BaseOperation<false> {
 public:
  ReadAheadOperation(std::function<void(const Error&)>&& callback, const int64_t& deadline,
                     Call call)
      : BaseOperation<false>(std::move(callback), deadline), call_(std::move(call)) {}

  bool Execute() override {
    WantedFlag wanted = wanted_.load(std::memory_order_relaxed);
    const bool finished = call_(wanted);
    wanted_.store(wanted, std::memory_order_relaxed);
    return finished;
  }

  WantedFlag GetWantedFlag() const override { return wanted_.load(std::memory_order_relaxed); }

  bool IsReplaceable() const override { return true; }

 private:
  Call call_;
  // Atomic for the same reason as ParameterizedMutableOperation's flag.
  std::atomic<WantedFlag> wanted_{WantedFlag::Read};
};

// An operation whose bound call may change the readiness it waits for: the call receives a
// reference to the wait-for-write flag, as a TLS step may need the socket writable while
// reading, or readable while writing. Never a watch, never replaceable.
template <bool IsWriteSide, class Call>
class ParameterizedMutableOperation : public BaseOperation<IsWriteSide> {
 public:
  ParameterizedMutableOperation(std::function<void(const Error&)>&& callback,
                                const int64_t& deadline, Call call, bool wait_for_write)
      : BaseOperation<IsWriteSide>(std::move(callback), deadline),
        call_(std::move(call)),
        wait_for_write_(wait_for_write) {}

  bool Execute() override {
    bool wait_for_write = wait_for_write_.load(std::memory_order_relaxed);
    const bool finished = call_(wait_for_write);
    wait_for_write_.store(wait_for_write, std::memory_order_relaxed);
    return finished;
  }

  WantedFlag GetWantedFlag() const override {
    return wait_for_write_.load(std::memory_order_relaxed) ? WantedFlag::Write : WantedFlag::Read;
  }

 private:
  Call call_;
  // Atomic: the unit reads the wanted readiness of every operation of a descriptor while it
  // registers another one, also of one that is being attempted on another thread right then.
  // A stale value does no harm, as the flag is read again after every attempt.
  std::atomic<bool> wait_for_write_;
};

}  // namespace Kestrova::Network
