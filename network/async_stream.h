#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/exception.h"
#include "network/buffers.h"
#include "network/end_point.h"
#include "network/file_range.h"

namespace Kestrova::Network {

// The asynchronous byte stream through which all traffic moves: a TCP socket, a TLS stream
// over one, or a wrapper that changes how deadlines are chosen. Always owned through
// std::shared_ptr; every pending operation holds one, so a stream outlives its operations.
//
// Deadlines are absolute Clock time points. Clock::time_point::min() asks for the stream's
// default; Clock::NoDeadline() never expires; every data operation first turns the caller's
// value into the one it carries with its own object's GetDeadline.
//
// Completions are called exactly once, on a thread-pool worker, never on the stack of the
// call that started the operation (even when it finished or failed inside that call), with
// success or the operation's error. An error raised while the operation is being built (the
// first file window cannot be mapped, the range lies outside the file) is thrown to the caller
// instead, and then no completion follows.
//
// Any thread may start operations; at most one operation per direction may be pending.
class AsyncStream {
 public:
  AsyncStream() = default;
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  virtual ~AsyncStream() = default;

  // Sends every byte of the remaining chunks, in order, cutting them off `buffers` as they
  // leave. The caller leaves `buffers` alone and keeps the bytes alive until the completion.
  virtual void Write(const std::shared_ptr<Buffers>& buffers,
                     std::function<void(const Error&)>&& callback,
                     const Clock::time_point& deadline) = 0;
  // Fills every remaining chunk completely, in order: success means all of them are full.
  virtual void Read(const std::shared_ptr<Buffers>& buffers,
                    std::function<void(const Error&)>&& callback,
                    const Clock::time_point& deadline) = 0;
  // Occupy the read or the write direction with an operation that moves nothing and fails
  // only: on an error or hang-up of the socket, on Shutdown or at its deadline. A later real
  // operation of the same direction takes its place, and the watch then completes with success.
  virtual void WatchRead(std::function<void(const Error&)>&& callback,
                         const Clock::time_point& deadline) = 0;
  virtual void WatchWrite(std::function<void(const Error&)>&& callback,
                          const Clock::time_point& deadline) = 0;
  // A WatchRead for a reader that holds back (its pipeline or its budget is full) that also
  // takes in what the peer sends meanwhile, up to `bytes` held for the next Read, and fails
  // when it meets the peer's end there. The system takes a peer's end only behind the bytes
  // sent before it, and bytes nobody reads fill the socket's receive buffer: unread, a short
  // tail of requests would keep the end out of sight while the held requests run. A stream
  // that holds nothing ahead watches as WatchRead does (this default).
  virtual void ReadAheadWhileIdle(uint64_t bytes, std::function<void(const Error&)>&& callback,
                                  const Clock::time_point& deadline);
  // Watches for the peer's end (its close, reset or half-close) beside whatever reads and
  // writes run, without a deadline: the callback gets the error that tells the end, or the
  // reason of a Shutdown, or success when a later WatchEnd took its place. Seen as soon as the
  // system reports it, even while bytes the peer sent before its end are still unread. A
  // stream that cannot watch drops the callback without calling it (this default).
  virtual void WatchEnd(std::function<void(const Error&)>&& callback);
  // Sends the range's bytes of its file through file windows.
  virtual void SendFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                        const Clock::time_point& deadline) = 0;
  // Receives exactly the range's length from the peer into the range of its file.
  virtual void ReadFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                        const Clock::time_point& deadline) = 0;
  // The peer's address; throws the stream's error when the system cannot tell it.
  virtual EndPoint GetPeer() = 0;
  // The descriptor the stream's operations are registered under, -1 when there is none.
  virtual int GetHandle() = 0;
  // Completes every pending operation with `reason`, which must carry a non-zero code, and
  // stops the stream being open.
  virtual void Shutdown(const Error& reason) = 0;
  // The kernel's socket buffer sizes in bytes; throw the stream's error on failure.
  virtual void SetSendBufferSize(int size) = 0;
  virtual void SetReceiveBufferSize(int size) = 0;

  // The deadline an operation asked for `requested` carries: `requested` when it is still in
  // the future, else now + the process default timeout (so the default marker, a deadline that
  // has passed and one equal to now all mean now + default). Never overflows: a sum beyond
  // the clock's range never expires.
  virtual Clock::time_point GetDeadline(const Clock::time_point& requested);

  // Sets the process default timeout in nanoseconds; 0 until the configuration sets it.
  // Callable from any thread; streams on other threads read it without a lock.
  static void SetDefaultTimeout(const uint64_t& nanoseconds);
};

// Forwards everything to an inner stream. Its data operations resolve the deadline through
// this object's own GetDeadline (so a derived wrapper's rule applies) and hand the result on;
// its own GetDeadline asks the inner stream. Holds the inner stream for its whole life and
// does not shut it down when it goes. No lock: the inner pointer never changes.
class DelegatingStream : public AsyncStream {
 public:
  // `inner` must not be empty.
  explicit DelegatingStream(const std::shared_ptr<AsyncStream>& inner);

  void Write(const std::shared_ptr<Buffers>& buffers, std::function<void(const Error&)>&& callback,
             const Clock::time_point& deadline) override;
  void Read(const std::shared_ptr<Buffers>& buffers, std::function<void(const Error&)>&& callback,
            const Clock::time_point& deadline) override;
  void WatchRead(std::function<void(const Error&)>&& callback,
                 const Clock::time_point& deadline) override;
  void WatchWrite(std::function<void(const Error&)>&& callback,
                  const Clock::time_point& deadline) override;
  void ReadAheadWhileIdle(uint64_t bytes, std::function<void(const Error&)>&& callback,
                          const Clock::time_point& deadline) override;
  void WatchEnd(std::function<void(const Error&)>&& callback) override;
  void SendFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                const Clock::time_point& deadline) override;
  void ReadFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                const Clock::time_point& deadline) override;
  EndPoint GetPeer() override;
  int GetHandle() override;
  void Shutdown(const Error& reason) override;
  void SetSendBufferSize(int size) override;
  void SetReceiveBufferSize(int size) override;
  Clock::time_point GetDeadline(const Clock::time_point& requested) override;

 private:
  const std::shared_ptr<AsyncStream> inner_;
};

// A stream whose default deadline is its own timeout: the default marker becomes now +
// timeout; any other deadline is handed on unchanged, even one that has passed (the inner
// stream then applies its own rule to it).
class CustomTimeoutStream : public DelegatingStream {
 public:
  // `timeout` in nanoseconds.
  CustomTimeoutStream(const std::shared_ptr<AsyncStream>& inner, uint64_t timeout);

  Clock::time_point GetDeadline(const Clock::time_point& requested) override;

 private:
  const uint64_t timeout_;
};

}  // namespace Kestrova::Network
