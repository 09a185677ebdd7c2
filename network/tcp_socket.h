#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/exception.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "network/async_stream.h"
#include "network/buffers.h"
#include "network/end_point.h"
#include "network/file_memory_map.h"
#include "network/job.h"
#include "network/operation.h"

namespace Kestrova::Network {

// A stream over one non-blocking TCP socket descriptor: what the listener hands out for every
// accepted connection, what outgoing connections are made of, and what TLS streams run over.
//
// It waits for nothing itself: each stream operation becomes an operation object bound to one
// of the Try members below and is handed to the multiplexer, which attempts it once on the
// calling thread and then whenever the descriptor is ready, until it finishes, fails, times out
// or is cancelled. Completions are always posted to the thread pool, never run on the stack of
// the call that started them.
//
// Always owned by std::shared_ptr (std::make_shared): every pending operation holds one, so a
// socket lives until its last operation has completed. At most one operation per direction may
// be pending (a second one fails with 0x9800FA); a read and a write may run at the same time on
// different threads.
//
// Reads take what the peer has already sent in one call: the recvmsg of a read of a few chunks
// offers the socket's read-ahead buffer behind them, so the bytes beyond the current read (the next
// requests of a pipelining client) wait there and the following reads, Read or ReadFile, are
// served from it before the descriptor is asked again. A read larger than the buffer still
// goes straight into the caller's memory. This relies on the multiplexer attempting every read
// once before it waits for readability: bytes held here make the descriptor no more readable.
// Nothing else may read the descriptor once the socket has read from it (bytes taken ahead
// would be lost to it). The descriptor is set once, before the socket is handed on (by
// BeginConnect before its operation is registered, by an accept before its completion is
// posted), and closed only by the destructor; it needs no lock.
class TcpSocket : public AsyncStream, public Job, public std::enable_shared_from_this<TcpSocket> {
 public:
  using Completion = std::function<void(const Error&)>;

  // The largest number of chunks handed to one sendmsg or recvmsg.
  static constexpr std::size_t kMaxChunksPerCall = 1024;
  // The read-ahead buffer: made when a read first leaves bytes over, kept for the socket's
  // life.
  static constexpr std::size_t kReadAheadBytes = 0x4000;
  // A read that still needs at least kLowWaterFrom bytes is woken only once about
  // min(that, kLowWaterCap) bytes have arrived (never more than it needs); a smaller one at
  // any byte.
  static constexpr std::size_t kLowWaterFrom = 0x10000;
  static constexpr std::size_t kLowWaterCap = 0x100000;

  // Takes over the job guard, which keeps its tracker waiting while the socket lives. No
  // descriptor yet: BeginConnect or Accept makes one.
  explicit TcpSocket(std::shared_ptr<FinalizedJobGuard>&& guard);
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  // Closes the descriptor; a failing close is reported on the error sink, never thrown.
  ~TcpSocket() override;

  // The data operations: `deadline` is resolved by GetDeadline first. Failures of the transfer
  // reach the completion; only building the operation may throw (SendFile and ReadFile when
  // the first file window cannot be mapped).
  void Write(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
             const Clock::time_point& deadline) override;
  void Read(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
            const Clock::time_point& deadline) override;
  void WatchRead(Completion&& completion, const Clock::time_point& deadline) override;
  void WatchWrite(Completion&& completion, const Clock::time_point& deadline) override;
  // The watch holds the socket weakly: it does not keep an idle connection open, and the
  // socket's close ends it.
  void WatchEnd(Completion&& completion) override;
  void SendFile(const FileRange& range, Completion&& completion,
                const Clock::time_point& deadline) override;
  void ReadFile(const FileRange& range, Completion&& completion,
                const Clock::time_point& deadline) override;

  // The peer's address: for an accepted socket the one accept returned, otherwise getpeername;
  // throws 0x9800E3 on failure.
  EndPoint GetPeer() override;
  // The descriptor; -1 before BeginConnect or an accept gave the socket one.
  int GetHandle() override;
  // Completes every operation still registered for the descriptor with `reason` (which must
  // carry a non-zero code), shuts the sending side down and marks the socket shut. The
  // descriptor stays open until the destructor; later operations fail or finish as the system
  // decides. Any thread; may be called more than once.
  void Shutdown(const Error& reason) override;
  // SO_SNDBUF / SO_RCVBUF; throw 0x9800DA on failure.
  void SetSendBufferSize(int size) override;
  void SetReceiveBufferSize(int size) override;

  // A descriptor, and not shut.
  virtual bool IsOpen();

  // Opens an outgoing connection to `endpoint`. Never throws: every failure, a second call on
  // a socket that already has a descriptor included, reaches the completion, posted. The
  // connect's deadline is now + the process default stream timeout.
  void BeginConnect(const EndPoint& endpoint, Completion&& completion);

  // Accepts one connection from `listening_descriptor` into this socket, which must have no
  // descriptor yet. The operation is registered under the listening descriptor and never
  // expires; the caller cancels it through that descriptor.
  void Accept(int listening_descriptor, Completion&& completion);

  // Takes over a connection that the listener accepted ahead (non-blocking already) with the
  // peer address accept gave (empty when it did not fit), and sets it up as an accepted socket
  // (TCP_NODELAY when incoming no-delay is on). The descriptor is this socket's from the call on,
  // whatever the outcome: a failure leaves it to the destructor. Throws 0x9800DF "accept to
  // existent socket" when the socket already has one, 0x9800DA when the option cannot be set.
  void AdoptAccepted(int descriptor, const EndPoint& peer);

  // Whether accepted (incoming) and connecting (outgoing) sockets get TCP_NODELAY; both true at
  // start. Written at configuration time, read by any thread.
  static void SetIncomingNoDelay(bool no_delay);
  static void SetOutgoingNoDelay(bool no_delay);

  // Test seams: the system calls behind Send and Receive, so a test can watch what each call is
  // given. nullptr restores sendmsg / recvmsg. Not to be changed while transfers run.
  using SendMsgCall = ssize_t (*)(int, const msghdr*, int);
  using RecvMsgCall = ssize_t (*)(int, msghdr*, int);
  static void SetSendMsgForTest(SendMsgCall call);
  static void SetRecvMsgForTest(RecvMsgCall call);

 private:
  // One sendmsg / recvmsg over the remaining chunks (at most kMaxChunksPerCall): the byte
  // count, or -1 when the call would block. Other failures throw 0x9800E1 / 0x9800E0.
  int Send(Buffers& buffers) const;
  int Receive(Buffers& buffers) const;
  // One recvmsg over `chunks` (count at most kMaxChunksPerCall), as Receive.
  int Receive(iovec* chunks, std::size_t count) const;

  // Moves what the read-ahead buffer holds into the front of `buffers`, as far as it goes.
  void TakeAhead(Buffers& buffers) KESTROVA_REQUIRES(read_mutex_);
  // One recvmsg into the remaining chunks of `buffers` with the read-ahead buffer behind them
  // (when they are few enough to be copied into one call), which must be empty: the bytes
  // beyond the chunks stay in it. The count the chunks got, -1 when the call would block.
  // Throws 0x980190 when the peer has closed, and what Receive throws.
  int ReceiveWithAhead(Buffers& buffers) KESTROVA_REQUIRES(read_mutex_);
  // Sets the receive low-water mark for a read about to wait with `remaining` bytes still to
  // come (see low_water_).
  void PrepareReadWait(uint64_t remaining) KESTROVA_REQUIRES(read_mutex_);

  // The bodies of the operations: true when finished, false to wait for readiness.
  bool TryWrite(const std::shared_ptr<Buffers>& buffers);
  bool TryRead(const std::shared_ptr<Buffers>& buffers);
  bool TrySendFile(const std::shared_ptr<FileMemoryMapReader>& reader);
  bool TryReadFile(const std::shared_ptr<FileMemoryMapWriter>& writer);
  bool TryConnect(const EndPoint& endpoint, bool& first_call) const;
  bool TryAccept(int listening_descriptor);
  // The body of both watches; runs only on an error or hang-up and always throws.
  bool OnException() const;

  // Steps of BeginConnect that may throw; their errors are posted by BeginConnect.
  void StartConnect(const EndPoint& endpoint, Completion& completion);

  // Makes `descriptor` non-blocking; throws 0x9800DA.
  static void InitSocket(int descriptor);
  // setsockopt with an int value; throws 0x9800DA "setsockopt failed with error: {%1%}".
  void SetSockOpt(int level, int name, int value) const;

  int descriptor_ = -1;
  // Told with every operation this socket registers: a unit keeps the descriptor armed for
  // reading between them, and arms afresh when the number comes back for another socket.
  const uint64_t owner_ = MakeDescriptorOwner();
  // The peer accept returned (empty otherwise). Written by the accept before the socket is
  // handed out, only read afterwards.
  EndPoint accepted_peer_;
  // Written by Shutdown, read by IsOpen on any thread; nothing else is ordered by it.
  std::atomic<bool> shut_{false};

  // The read direction's state. Reads run one at a time, but an attempt may still be running
  // on a unit thread when a new read starts on another (after a cancel), so it is locked.
  Mutex read_mutex_;
  std::unique_ptr<unsigned char[]> ahead_ KESTROVA_GUARDED_BY(read_mutex_);
  // The bytes read ahead and not yet taken: [ahead_begin_, ahead_end_) of ahead_.
  std::size_t ahead_begin_ KESTROVA_GUARDED_BY(read_mutex_) = 0;
  std::size_t ahead_end_ KESTROVA_GUARDED_BY(read_mutex_) = 0;
  // The descriptor's SO_RCVLOWAT. A large read that has to wait asks the kernel to wake it
  // only once min(what it still needs, kLowWaterCap) bytes have arrived, instead of at every
  // segment: a body of megabytes then costs a few wake-ups, not one per 64 KiB. Never above
  // what the waiting read still needs (the peer owes those bytes, so the wait cannot outlast
  // the read's own), and lowered back before any smaller read waits. 0 once the system has
  // refused the option: the socket then waits as it did before.
  int low_water_ KESTROVA_GUARDED_BY(read_mutex_) = 1;
};

}  // namespace Kestrova::Network
