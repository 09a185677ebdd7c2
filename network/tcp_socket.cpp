#include "network/tcp_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "common/completion.h"
#include "network/multiplexer.h"
#include "network/operation.h"
#include "network/socket_error.h"

#if defined(__SANITIZE_THREAD__)
// Exported by the ThreadSanitizer runtime; its public header does not declare it.
extern "C" void __tsan_read_range(void* address, unsigned long size);  // NOLINT
#endif

namespace Kestrova::Network {
namespace {

// Relaxed: written at configuration time, before sockets carry traffic; a socket that reads an
// old value only gets the previous TCP_NODELAY choice.
std::atomic<bool> incoming_no_delay{true};
std::atomic<bool> outgoing_no_delay{true};

std::atomic<TcpSocket::SendMsgCall> send_msg_call{&::sendmsg};
std::atomic<TcpSocket::RecvMsgCall> recv_msg_call{&::recvmsg};

// The process-wide multiplexer: sockets run only while the module exists.
Multiplexer& TheMultiplexer() {
  Multiplexer* multiplexer = Module<Multiplexer>::instance.load();
  KESTROVA_ASSERT(multiplexer != nullptr);
  return *multiplexer;
}

// The operation carries its deadline as monotonic nanoseconds.
int64_t ToNanoseconds(const Clock::time_point& deadline) {
  return deadline.time_since_epoch().count();
}

template <bool IsWrite, WantedFlag Flag, class Call>
void Register(int descriptor, uint64_t owner, TcpSocket::Completion&& completion,
              const Clock::time_point& deadline, Call&& call) {
  auto operation = std::make_shared<ParameterizedOperation<IsWrite, Flag, std::decay_t<Call>>>(
      std::move(completion), ToNanoseconds(deadline), std::forward<Call>(call));
  operation->SetDescriptorOwner(owner);
  TheMultiplexer().Add(descriptor, std::move(operation));
}

// The message header over the remaining chunks: no address, no control data.
msghdr MakeHeader(Buffers& buffers) {
  msghdr header{};
  header.msg_iov = buffers[0];
  header.msg_iovlen = std::min<uint64_t>(buffers.Size(), TcpSocket::kMaxChunksPerCall);
  return header;
}

// The bytes still to move in `buffers`, counted up to `limit`.
uint64_t RemainingBytes(Buffers& buffers, uint64_t limit) {
  uint64_t total = 0;
  for (uint64_t index = 0; index < buffers.Size() && total < limit; ++index) {
    total += buffers[index]->iov_len;
  }
  return total;
}

// A read of at most this many chunks gets the read-ahead buffer behind them in its recvmsg;
// one of more chunks (a gathered body) is read as it is, and its excess waits in the kernel.
constexpr std::size_t kAheadChunks = 16;

// Where a socket that has no read-ahead buffer yet receives what its read did not ask for: the
// buffer is made only when something is left over, so an idle connection holds none.
thread_local unsigned char t_ahead_scratch[TcpSocket::kReadAheadBytes];

}  // namespace

TcpSocket::TcpSocket(std::shared_ptr<FinalizedJobGuard>&& guard) : Job(std::move(guard)) {}

TcpSocket::~TcpSocket() {
  if (descriptor_ == -1) {
    return;
  }
  // Out of the multiplexer's kernel set first: a descriptor kept armed there would otherwise
  // stay in it, and report for ever, while another process still holds the socket.
  if (Multiplexer* const multiplexer = Module<Multiplexer>::instance.load()) {
    multiplexer->Forget(descriptor_);
  }
  if (::close(descriptor_) != 0) {
    const Error error =
        KESTROVA_ERROR(0x9800E5, "Close socket failed with error: {%1%}", MakePosixError());
    error.ReportUnhandled();
  }
  descriptor_ = -1;
}

void TcpSocket::Write(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                      const Clock::time_point& deadline) {
  Register<true, WantedFlag::Write>(
      GetHandle(), owner_, std::move(completion), GetDeadline(deadline),
      [self = shared_from_this(), buffers] { return self->TryWrite(buffers); });
}

void TcpSocket::Read(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                     const Clock::time_point& deadline) {
  Register<false, WantedFlag::Read>(
      GetHandle(), owner_, std::move(completion), GetDeadline(deadline),
      [self = shared_from_this(), buffers] { return self->TryRead(buffers); });
}

void TcpSocket::WatchRead(Completion&& completion, const Clock::time_point& deadline) {
  Register<false, WantedFlag::Exception>(
      GetHandle(), owner_, std::move(completion), GetDeadline(deadline),
      [self = shared_from_this()] { return self->OnException(); });
}

void TcpSocket::WatchWrite(Completion&& completion, const Clock::time_point& deadline) {
  Register<true, WantedFlag::Exception>(
      GetHandle(), owner_, std::move(completion), GetDeadline(deadline),
      [self = shared_from_this()] { return self->OnException(); });
}

void TcpSocket::WatchEnd(Completion&& completion) {
  auto watch = [weak = weak_from_this()]() -> bool {
    if (const std::shared_ptr<TcpSocket> self = weak.lock()) {
      return self->OnException();
    }
    KESTROVA_THROW(0x980009, "Canceled.");
  };
  auto operation = std::make_shared<EndWatchOperation<decltype(watch)>>(
      std::move(completion), std::numeric_limits<int64_t>::max(), std::move(watch));
  operation->SetDescriptorOwner(owner_);
  TheMultiplexer().Add(GetHandle(), std::move(operation));
}

void TcpSocket::SendFile(const FileRange& range, Completion&& completion,
                         const Clock::time_point& deadline) {
  // Made first: a window that cannot be mapped is thrown to the caller, nothing registered.
  auto reader = std::make_shared<FileMemoryMapReader>(range);
  Register<true, WantedFlag::Write>(GetHandle(), owner_, std::move(completion),
                                    GetDeadline(deadline),
                                    [self = shared_from_this(), reader = std::move(reader)] {
                                      return self->TrySendFile(reader);
                                    });
}

void TcpSocket::ReadFile(const FileRange& range, Completion&& completion,
                         const Clock::time_point& deadline) {
  auto writer = std::make_shared<FileMemoryMapWriter>(range);
  Register<false, WantedFlag::Read>(GetHandle(), owner_, std::move(completion),
                                    GetDeadline(deadline),
                                    [self = shared_from_this(), writer = std::move(writer)] {
                                      return self->TryReadFile(writer);
                                    });
}

EndPoint TcpSocket::GetPeer() {
  // An accepted connection's peer never changes and the server asks for it on every request:
  // the address accept gave is kept, which spares a system call each time.
  if (accepted_peer_.GetLength() != 0) {
    return accepted_peer_;
  }
  EndPoint peer;
  socklen_t length = EndPoint::kCapacity;
  if (::getpeername(descriptor_, peer.GetSockAddr(), &length) != 0) {
    KESTROVA_THROW(0x9800E3, "getpeername failed with error: {%1%}", MakePosixError());
  }
  peer.SetLength(length);
  return peer;
}

int TcpSocket::GetHandle() {
  return descriptor_;
}

void TcpSocket::Shutdown(const Error& reason) {
  // Operations are registered under the descriptor; without one there is nothing to cancel
  // (an accept waits under the listening descriptor, which its listener cancels).
  if (descriptor_ != -1) {
    // A socket can be shut by a completion that the pool runs after the multiplexer stopped
    // (its last holder let go late); the stop finished every operation, so nothing is left
    // to cancel then.
    if (Multiplexer* const multiplexer = Module<Multiplexer>::instance.load()) {
      multiplexer->Cancel(descriptor_, reason);
    }
    // Only the sending side: the peer sees the end of our data, and whatever it still sends
    // can be read. The result does not matter: the socket is shut either way.
    ::shutdown(descriptor_, SHUT_WR);
  }
  shut_.store(true, std::memory_order_relaxed);
}

void TcpSocket::SetSendBufferSize(int size) {
  SetSockOpt(SOL_SOCKET, SO_SNDBUF, size);
}

void TcpSocket::SetReceiveBufferSize(int size) {
  SetSockOpt(SOL_SOCKET, SO_RCVBUF, size);
}

bool TcpSocket::IsOpen() {
  return descriptor_ != -1 && !shut_.load(std::memory_order_relaxed);
}

void TcpSocket::BeginConnect(const EndPoint& endpoint, Completion&& completion) {
  if (descriptor_ != -1) {
    PostCompletion(std::move(completion), KESTROVA_ERROR(0x9800DC, "Connect on existent socket."));
    return;
  }
  const Error error = InvokeCatchingError([&] { StartConnect(endpoint, completion); });
  if (error.GetCode() != 0) {
    PostCompletion(std::move(completion), error);
  }
}

void TcpSocket::StartConnect(const EndPoint& endpoint, Completion& completion) {
  // An empty endpoint (a host that did not resolve) has no family to read: its address bytes
  // are undefined. Refuse it as the system refuses an unknown family.
  const int family = endpoint.GetLength() == 0 ? -1 : endpoint.GetSockAddr()->sa_family;
  const int descriptor = family == -1 ? -1 : ::socket(family, SOCK_STREAM, 0);
  if (descriptor == -1) {
    if (family == -1) {
      errno = EAFNOSUPPORT;
    }
    KESTROVA_THROW(0x9800DD, "Socket create failed with error: {%1%}", MakePosixError());
  }
  // Stored first, so that whatever fails below leaves the descriptor to the destructor.
  descriptor_ = descriptor;
  InitSocket(descriptor_);
  if (outgoing_no_delay.load(std::memory_order_relaxed)) {
    SetSockOpt(IPPROTO_TCP, TCP_NODELAY, 1);
  }
  const Clock::time_point deadline = GetDeadline(Clock::time_point::min());
  // The completion moves into the operation only now: a throw above leaves it to the caller.
  Register<true, WantedFlag::Write>(
      descriptor_, owner_, std::move(completion), deadline,
      [self = shared_from_this(), endpoint, first_call = true]() mutable {
        return self->TryConnect(endpoint, first_call);
      });
}

void TcpSocket::Accept(int listening_descriptor, Completion&& completion) {
  // The listening descriptor is not this socket's to keep armed: owner not told.
  Register<false, WantedFlag::Read>(listening_descriptor, 0, std::move(completion),
                                    Clock::NoDeadline(),
                                    [self = shared_from_this(), listening_descriptor] {
                                      return self->TryAccept(listening_descriptor);
                                    });
}

void TcpSocket::SetIncomingNoDelay(bool no_delay) {
  incoming_no_delay.store(no_delay, std::memory_order_relaxed);
}

void TcpSocket::SetOutgoingNoDelay(bool no_delay) {
  outgoing_no_delay.store(no_delay, std::memory_order_relaxed);
}

void TcpSocket::SetSendMsgForTest(SendMsgCall call) {
  send_msg_call.store(call != nullptr ? call : &::sendmsg, std::memory_order_relaxed);
}

void TcpSocket::SetRecvMsgForTest(RecvMsgCall call) {
  recv_msg_call.store(call != nullptr ? call : &::recvmsg, std::memory_order_relaxed);
}

int TcpSocket::Send(Buffers& buffers) const {
  const msghdr header = MakeHeader(buffers);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own wrapper records what sendmsg read only once the call returns. Over
  // loopback the peer may answer, and this process write the answer into the very memory just
  // sent (a client's request whose answer lands in the field it was sent from), before then:
  // a race with a read that the kernel had long finished. The test runs turn that record off
  // (intercept_send=0) and it is made here, before the call, when the bytes are read.
  for (std::size_t index = 0; index < header.msg_iovlen; ++index) {
    __tsan_read_range(header.msg_iov[index].iov_base, header.msg_iov[index].iov_len);
  }
#endif
  // MSG_NOSIGNAL: a closed peer gives EPIPE, never SIGPIPE.
  const ssize_t sent =
      send_msg_call.load(std::memory_order_relaxed)(descriptor_, &header, MSG_NOSIGNAL);
  if (sent >= 0) {
    return static_cast<int>(sent);
  }
  if (errno == EAGAIN) {
    return -1;
  }
  KESTROVA_THROW(0x9800E1, "sendmsg failed: {%1%}.", MakePosixError());
}

int TcpSocket::Receive(Buffers& buffers) const {
  return Receive(buffers[0], std::min<uint64_t>(buffers.Size(), kMaxChunksPerCall));
}

int TcpSocket::Receive(iovec* chunks, std::size_t count) const {
  msghdr header{};
  header.msg_iov = chunks;
  header.msg_iovlen = count;
  const ssize_t received = recv_msg_call.load(std::memory_order_relaxed)(descriptor_, &header, 0);
  if (received >= 0) {
    return static_cast<int>(received);
  }
  if (errno == EAGAIN) {
    return -1;
  }
  KESTROVA_THROW(0x9800E0, "recvmsg failed: {%1%}", MakePosixError());
}

// Size() counts no empty chunk, so a list with nothing left finishes here and no transfer of
// 0 bytes is ever made: such a write would wait on writability for progress it never makes,
// such a read would take the 0 for a closed peer.
bool TcpSocket::TryWrite(const std::shared_ptr<Buffers>& buffers) {
  if (buffers->Size() == 0) {
    return true;
  }
  const int sent = Send(*buffers);
  if (sent < 0) {
    return false;
  }
  buffers->Cut(static_cast<uint64_t>(sent));
  return buffers->Size() == 0;
}

bool TcpSocket::TryRead(const std::shared_ptr<Buffers>& buffers) {
  const ScopedLock<Mutex> lock(&read_mutex_);
  TakeAhead(*buffers);
  if (buffers->Size() == 0) {
    return true;
  }
  if (ReceiveWithAhead(*buffers) >= 0 && buffers->Size() == 0) {
    return true;
  }
  PrepareReadWait(RemainingBytes(*buffers, kLowWaterCap));
  return false;
}

void TcpSocket::PrepareReadWait(uint64_t remaining) {
  if (low_water_ == 0) {
    return;
  }
  const uint64_t needed = std::min<uint64_t>(remaining, kLowWaterCap);
  const auto current = static_cast<uint64_t>(low_water_);
  // Lowered whenever the mark exceeds what this read needs; raised only when the mark is
  // less than half of it, so frames of similar sizes share one mark instead of a system call
  // each.
  const bool must_lower = current > needed;
  const bool worth_raising = needed >= kLowWaterFrom && current * 2 <= needed;
  if (!must_lower && !worth_raising) {
    return;
  }
  const int wanted = needed >= kLowWaterFrom ? static_cast<int>(needed) : 1;
  if (::setsockopt(descriptor_, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof(wanted)) != 0) {
    if (must_lower) {
      // A mark left above what this read needs could hold it until its deadline.
      KESTROVA_THROW(0x9800DA, "setsockopt failed with error: {%1%}", MakePosixError());
    }
    if (current == 1) {
      // Not a TCP socket, or a system without the option: wait for any byte, as always.
      low_water_ = 0;
    }
    return;
  }
  low_water_ = wanted;
}

void TcpSocket::TakeAhead(Buffers& buffers) {
  while (ahead_begin_ != ahead_end_ && buffers.Size() != 0) {
    const iovec* chunk = buffers[0];
    const std::size_t size = std::min<std::size_t>(chunk->iov_len, ahead_end_ - ahead_begin_);
    std::memcpy(chunk->iov_base, ahead_.get() + ahead_begin_, size);
    ahead_begin_ += size;
    buffers.Cut(size);
  }
}

int TcpSocket::ReceiveWithAhead(Buffers& buffers) {
  KESTROVA_ASSERT(ahead_begin_ == ahead_end_);
  ahead_begin_ = 0;
  ahead_end_ = 0;
  const uint64_t count = buffers.Size();
  uint64_t wanted = 0;
  int received = 0;
  unsigned char* ahead = nullptr;
  if (count <= kAheadChunks) {
    ahead = ahead_ ? ahead_.get() : t_ahead_scratch;
    iovec chunks[kAheadChunks + 1];
    for (uint64_t index = 0; index < count; ++index) {
      chunks[index] = *buffers[index];
      wanted += chunks[index].iov_len;
    }
    chunks[count] = iovec{ahead, kReadAheadBytes};
    received = Receive(chunks, count + 1);
  } else {
    received = Receive(buffers);
    wanted = UINT64_MAX;
  }
  if (received == 0) {
    KESTROVA_THROW(0x980190, "Peer disconnected.");
  }
  if (received < 0) {
    return -1;
  }
  const uint64_t taken = std::min<uint64_t>(static_cast<uint64_t>(received), wanted);
  buffers.Cut(taken);
  ahead_end_ = static_cast<std::size_t>(static_cast<uint64_t>(received) - taken);
  if (ahead_end_ != 0 && !ahead_) {
    ahead_ = std::make_unique_for_overwrite<unsigned char[]>(kReadAheadBytes);
    std::memcpy(ahead_.get(), ahead, ahead_end_);
  }
  return static_cast<int>(taken);
}

bool TcpSocket::TrySendFile(const std::shared_ptr<FileMemoryMapReader>& reader) {
  while (!reader->IsFinished()) {
    BuffersImpl window(reader->GetBuffer());
    const int sent = Send(window);
    if (sent < 0) {
      return false;
    }
    if (sent == 0) {
      KESTROVA_THROW(0x980190, "Peer disconnected.");
    }
    reader->Advance(static_cast<uint64_t>(sent));
  }
  return true;
}

bool TcpSocket::TryReadFile(const std::shared_ptr<FileMemoryMapWriter>& writer) {
  const ScopedLock<Mutex> lock(&read_mutex_);
  // Bytes read ahead come first; the rest of the range is received straight into the file.
  while (ahead_begin_ != ahead_end_ && !writer->IsFinished()) {
    const MutableBuffer window = writer->GetBuffer();
    const std::size_t size = std::min<std::size_t>(window.Size(), ahead_end_ - ahead_begin_);
    std::memcpy(window.Data(), ahead_.get() + ahead_begin_, size);
    ahead_begin_ += size;
    writer->Advance(size);
  }
  while (!writer->IsFinished()) {
    BuffersImpl window(ConstBuffer(writer->GetBuffer()));
    const int received = Receive(window);
    if (received < 0) {
      // The file's current window is a part of what the peer still owes.
      PrepareReadWait(writer->GetBuffer().Size());
      return false;
    }
    if (received == 0) {
      KESTROVA_THROW(0x980190, "Peer disconnected.");
    }
    writer->Advance(static_cast<uint64_t>(received));
  }
  return true;
}

bool TcpSocket::OnException() const {
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    KESTROVA_THROW_API_FAIL(0x9800D8, errno);
  }
  if (pending != 0) {
    KESTROVA_THROW(0x9800D8, "socket error: {%1%}", KESTROVA_POSIX_ERROR(pending));
  }
  KESTROVA_THROW(0x9800D8, "socket shutdown from peer");
}

bool TcpSocket::TryConnect(const EndPoint& endpoint, bool& first_call) const {
  if (first_call) {
    first_call = false;
    if (::connect(descriptor_, endpoint.GetSockAddr(), endpoint.GetLength()) == 0) {
      return true;
    }
    if (errno == EINPROGRESS) {
      return false;
    }
    KESTROVA_THROW(0x9800DE, "connect failed with error: {%1%}", MakePosixError());
  }
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    KESTROVA_THROW_API_FAIL(0x9800DE, errno);
  }
  if (pending == 0) {
    return true;
  }
  if (pending == EINPROGRESS) {
    return false;
  }
  KESTROVA_THROW(0x9800DE, "connect failed with error: %1%", KESTROVA_POSIX_ERROR(pending));
}

bool TcpSocket::TryAccept(int listening_descriptor) {
  if (descriptor_ != -1) {
    KESTROVA_THROW(0x9800DF, "accept to existent socket");
  }
  EndPoint peer;
  socklen_t peer_length = EndPoint::kCapacity;
  const int accepted = ::accept(listening_descriptor, peer.GetSockAddr(), &peer_length);
  if (accepted == -1) {
    switch (errno) {
      case EAGAIN:
        return false;
      case ENOMEM:
      case ENFILE:
      case EMFILE:
      case ENOBUFS:
        KESTROVA_THROW(0x9800D9, "Can't accept right now. Error: {%1%}", MakePosixError());
      default:
        KESTROVA_THROW(0x9800DF, "accept failed: {%1%}", MakePosixError());
    }
  }
  // Stored before the two calls below, so a failure there leaves it to the destructor.
  descriptor_ = accepted;
  // Kept only when accept filled it whole; otherwise GetPeer asks the system.
  if (peer_length <= EndPoint::kCapacity) {
    peer.SetLength(peer_length);
    accepted_peer_ = peer;
  }
  InitSocket(descriptor_);
  if (incoming_no_delay.load(std::memory_order_relaxed)) {
    SetSockOpt(IPPROTO_TCP, TCP_NODELAY, 1);
  }
  return true;
}

void TcpSocket::AdoptAccepted(int descriptor, const EndPoint& peer) {
  if (descriptor_ != -1) {
    ::close(descriptor);
    KESTROVA_THROW(0x9800DF, "accept to existent socket");
  }
  descriptor_ = descriptor;
  accepted_peer_ = peer;
  if (incoming_no_delay.load(std::memory_order_relaxed)) {
    SetSockOpt(IPPROTO_TCP, TCP_NODELAY, 1);
  }
}

void TcpSocket::InitSocket(int descriptor) {
  if (::fcntl(descriptor, F_SETFL, O_NONBLOCK) != 0) {
    KESTROVA_THROW_API_FAIL(0x9800DA, errno);
  }
}

void TcpSocket::SetSockOpt(int level, int name, int value) const {
  if (::setsockopt(descriptor_, level, name, &value, sizeof(value)) != 0) {
    KESTROVA_THROW(0x9800DA, "setsockopt failed with error: {%1%}", MakePosixError());
  }
}

}  // namespace Kestrova::Network
