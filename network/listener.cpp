#include "network/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/completion.h"
#include "common/thread.h"
#include "network/multiplexer.h"
#include "network/operation.h"
#include "network/socket_error.h"
#include "network/tcp_socket.h"
#include "statistics/flow.h"
#include "statistics/flow_names.h"

namespace Kestrova::Network {
namespace {

constexpr int kBacklog = 128;
// Connections accepted ahead of the owner's calls at most; beyond it they wait in the kernel.
// Room for a burst of a few thousand clients at once: while the workers set the first ones up
// (tens of microseconds each), the rest arrive faster than that, and whatever finds this queue
// and the kernel's 128 places full is dropped and retried by its client a second later.
constexpr std::size_t kAcceptAhead = 4096;
// Accepts per attempt on the unit thread: the backlog is emptied at each pass, however long
// the handshakes of that pass keep the unit from the next one (a burst of clients overflows
// 128 places within milliseconds, and each client dropped then waits a second to try again).
// The bound keeps a steady stream of clients from holding the unit for ever; an accept costs
// a few microseconds.
constexpr int kAcceptsPerAttempt = 1024;

// Made on the first accept and kept until exit: the flow decides once whether it posts, and
// every accepted socket of the process counts into the same one.
const std::shared_ptr<StatisticLib::Flow>& InboundFlow() {
  static const std::shared_ptr<StatisticLib::Flow> kFlow =
      StatisticLib::MakeFlow(StatisticLib::FlowNames::kTcpInbound);
  return kFlow;
}

}  // namespace

ListenerImpl::ListenerImpl(int family) : descriptor_(::socket(family, SOCK_STREAM, 0)) {
  if (descriptor_ == -1) {
    KESTROVA_THROW(0x9800DD, "Socket create failed: {%1%}", MakePosixError());
  }
}

ListenerImpl::~ListenerImpl() {
  if (::close(descriptor_) != 0) {
    const Error error = KESTROVA_ERROR(0x9800E5, "System call failed with error: %1%.",
                                       detail::MakeApiFailError(errno));
    error.ReportUnhandled();
  }
}

// Each failure names the address and the call: "Address already in use" alone does not tell
// an operator which of the configured interfaces (or whose port) is taken.
#define KESTROVA_THROW_LISTEN_FAIL(code, call, endpoint)                                    \
  do {                                                                                      \
    const int number = errno;                                                               \
    KESTROVA_THROW((code), "Can't listen on %1%: %2% failed with error: %3%.",              \
                   (endpoint).ToString(), std::string(call), KESTROVA_POSIX_ERROR(number)); \
  } while (false)

void ListenerImpl::Listen(const EndPoint& endpoint) const {
  const int reuse = 1;
  if (::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
    KESTROVA_THROW_LISTEN_FAIL(0x9800E3, "setsockopt", endpoint);
  }
  if (::fcntl(descriptor_, F_SETFL, O_NONBLOCK) != 0) {
    KESTROVA_THROW_LISTEN_FAIL(0x9800DA, "fcntl", endpoint);
  }
  if (::bind(descriptor_, endpoint.GetSockAddr(), endpoint.GetLength()) != 0) {
    KESTROVA_THROW_LISTEN_FAIL(0x9800DC, "bind", endpoint);
  }
  if (::listen(descriptor_, kBacklog) != 0) {
    KESTROVA_THROW_LISTEN_FAIL(0x9800DB, "listen", endpoint);
  }
}

#undef KESTROVA_THROW_LISTEN_FAIL

// The accept side of one listening socket. The drain operation, registered on the listening
// descriptor whenever someone waits or the queue has room, accepts on the unit thread and either
// hands the connection to the waiting call or queues it. The operation holds the queue, and the
// queue the listening socket, so the socket is closed only once no attempt can run on it.
//
// Locks: arm_mutex_ serialises registering the operation with closing the queue (so no
// operation is registered after the close's cancel has passed), and is taken before the unit's
// mutex; lock_ guards the state and is held for no call but the queue's own steps. Nothing is
// posted under either.
//
// The queue is itself the drain operation, registered again each time it is armed: it lives as
// long as the listening socket, so arming makes nothing.
class AcceptQueue : public AbstractOperation, public std::enable_shared_from_this<AcceptQueue> {
 public:
  explicit AcceptQueue(std::shared_ptr<ListenerImpl> impl)
      : descriptor_(impl->GetHandle()), reserve_(OpenReserve()), impl_(std::move(impl)) {}

  AcceptQueue(const AcceptQueue&) = delete;
  AcceptQueue& operator=(const AcceptQueue&) = delete;

  ~AcceptQueue() override {
    for (const Accepted& accepted : ready_) {
      ::close(accepted.descriptor);
    }
    const int reserve = reserve_.load(std::memory_order_relaxed);
    if (reserve != -1) {
      ::close(reserve);
    }
  }

  int GetHandle() const noexcept { return descriptor_; }

  bool Execute() override { return Drain(); }

  bool IsWrite() const override { return false; }

  WantedFlag GetWantedFlag() const override { return WantedFlag::Read; }

  const int64_t& GetDeadline() const override { return kNever; }

  std::function<void(const Error&)> GetCallback() const override {
    return [self = const_cast<AcceptQueue*>(this)->shared_from_this()](const Error& error) mutable {
      OnDrainEnded(std::move(self), error);
    };
  }

  // StartAcception on a listening socket.
  void Take(const Listener::AcceptCallback& callback, std::shared_ptr<FinalizedJobGuard>&& guard) {
    std::optional<Accepted> accepted;
    bool busy = false;
    {
      ScopedLock<Mutex> lock(&lock_);
      if (waiter_) {
        busy = true;
      } else if (!ready_.empty()) {
        accepted = ready_.front();
        ready_.pop_front();
      } else {
        waiter_ = Waiter{callback, std::move(guard)};
      }
    }
    if (busy) {
      // As the multiplexer refuses a second operation on one direction of a descriptor.
      Deliver(Waiter{callback, std::move(guard)}, nullptr,
              KESTROVA_ERROR(0x9800FA, "%1% operation is already in progress for socket %2%.",
                             "Read", descriptor_));
      return;
    }
    if (accepted) {
      Deliver(Waiter{callback, std::move(guard)}, &*accepted, Error());
    }
    // Also after a failed accept that nobody waited for ended the drain: each call tries again.
    if (!Arm()) {
      DrainHere();
    }
  }

  // Ends the queue: what waits in it is closed, a waiting call gets "Stop listen." and the
  // listening socket goes once the drain operation, if registered, has ended.
  void Close() {
    const ScopedLock<Mutex> serial(&arm_mutex_);
    std::deque<Accepted> dropped;
    std::optional<Waiter> waiter;
    std::shared_ptr<ListenerImpl> closing;
    bool armed = false;
    {
      ScopedLock<Mutex> lock(&lock_);
      closed_ = true;
      dropped.swap(ready_);
      armed = armed_;
      if (!armed) {
        waiter = std::exchange(waiter_, std::nullopt);
        closing = std::move(impl_);
      }
    }
    for (const Accepted& accepted : dropped) {
      ::close(accepted.descriptor);
    }
    if (armed) {
      // The operation's end delivers the waiting call (after the multiplexer's stop nothing is
      // registered any more, and its end is on its way already).
      if (Multiplexer* const multiplexer = Module<Multiplexer>::instance.load()) {
        multiplexer->Cancel(descriptor_, KESTROVA_ERROR(0x980009, "Stop listen."));
      }
      return;
    }
    closing.reset();
    if (waiter) {
      Deliver(std::move(*waiter), nullptr, KESTROVA_ERROR(0x980009, "Stop listen."));
    }
  }

 private:
  struct Accepted {
    int descriptor = -1;
    EndPoint peer;
  };

  struct Waiter {
    Listener::AcceptCallback callback;
    std::shared_ptr<FinalizedJobGuard> guard;
  };

  // Registers the drain operation unless it is registered already, the queue is closed, or the
  // queue is full and nobody waits. Its first attempt runs at once on this thread. True when
  // it registered it.
  bool Arm() {
    const ScopedLock<Mutex> serial(&arm_mutex_);
    {
      ScopedLock<Mutex> lock(&lock_);
      if (armed_ || closed_ || (ready_.size() >= kAcceptAhead && !waiter_)) {
        return false;
      }
      armed_ = true;
    }
    Multiplexer* const multiplexer = Module<Multiplexer>::instance.load();
    KESTROVA_ASSERT(multiplexer != nullptr);
    multiplexer->Add(descriptor_, shared_from_this());
    return true;
  }

  // One drain attempt on the calling thread (the owner's, a worker setting up the connection
  // it was just handed) while the drain operation waits on the unit thread. In a burst the
  // unit thread may not get the processor for milliseconds while the workers set connections
  // up, and meanwhile the kernel's backlog fills and drops the connection requests that come
  // (each one retried by its client a second later); taken here as well, the backlog is
  // emptied once per connection handed out. A failed accept is left to the drain operation,
  // which hands it to the call that waits.
  void DrainHere() {
    std::shared_ptr<ListenerImpl> open;
    {
      ScopedLock<Mutex> lock(&lock_);
      if (closed_ || ready_.size() >= kAcceptAhead) {
        return;
      }
      // Holds the listening socket open: a close meanwhile must not let its number be reused
      // under this attempt.
      open = impl_;
    }
    if (open) {
      InvokeCatchingError([this] { Drain(); });
    }
  }

  // One attempt of the drain operation: true ends it (closed, or full with nobody waiting),
  // false waits for the socket to be readable again. A failed accept ends it with its error.
  bool Drain() {
    for (int attempt = 0; attempt < kAcceptsPerAttempt; ++attempt) {
      {
        ScopedLock<Mutex> lock(&lock_);
        if (closed_ || (ready_.size() >= kAcceptAhead && !waiter_)) {
          return true;
        }
      }
      Accepted accepted;
      socklen_t length = EndPoint::kCapacity;
      accepted.descriptor = ::accept4(descriptor_, accepted.peer.GetSockAddr(), &length,
                                      SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (accepted.descriptor == -1) {
        switch (errno) {
          case EAGAIN:
            return false;
          case EINTR:
          case ECONNABORTED:
            // A signal, or a client that reset before it was taken: nothing to hand out.
            continue;
          case ENFILE:
          case EMFILE:
            if (SpendReserve()) {
              continue;
            }
            KESTROVA_THROW(0x9800D9, "Can't accept right now. Error: {%1%}", MakePosixError());
          case ENOMEM:
          case ENOBUFS:
            KESTROVA_THROW(0x9800D9, "Can't accept right now. Error: {%1%}", MakePosixError());
          default:
            KESTROVA_THROW(0x9800DF, "accept failed: {%1%}", MakePosixError());
        }
      }
      // Kept only when accept filled it whole; otherwise GetPeer asks the system.
      if (length <= EndPoint::kCapacity) {
        accepted.peer.SetLength(length);
      }
      RefillReserve();
      std::optional<Waiter> waiter;
      bool closed = false;
      {
        ScopedLock<Mutex> lock(&lock_);
        if (closed_) {
          closed = true;
        } else if (waiter_) {
          waiter = std::exchange(waiter_, std::nullopt);
        } else {
          ready_.push_back(accepted);
        }
      }
      if (closed) {
        ::close(accepted.descriptor);
        return true;
      }
      if (waiter) {
        Deliver(std::move(*waiter), &accepted, Error());
      }
    }
    // More may be waiting: the unit reports the socket readable again in its next pass.
    return false;
  }

  // The drain operation's end, on a worker.
  static void OnDrainEnded(std::shared_ptr<AcceptQueue> self, const Error& error) {
    std::optional<Waiter> waiter;
    Error delivered = error;
    std::shared_ptr<ListenerImpl> closing;
    bool rearm = false;
    {
      ScopedLock<Mutex> lock(&self->lock_);
      self->armed_ = false;
      if (self->closed_) {
        waiter = std::exchange(self->waiter_, std::nullopt);
        if (delivered.GetCode() == 0) {
          delivered = KESTROVA_ERROR(0x980009, "Stop listen.");
        }
        closing = std::move(self->impl_);
      } else if (error.GetCode() != 0) {
        // A failed accept that nobody waited for is not kept: the descriptor stays readable, so
        // draining waits for the next call, which tries again.
        waiter = std::exchange(self->waiter_, std::nullopt);
      } else {
        rearm = true;
      }
    }
    // The listening socket is closed before the owner hears that the accept has ended.
    closing.reset();
    if (waiter) {
      Deliver(std::move(*waiter), nullptr, delivered);
    }
    if (rearm) {
      self->Arm();
    }
    self.reset();
  }

  // Posts the waiting call's callback with a new socket: over `accepted` when given (its
  // setup may fail, and then the error goes with the socket), without a descriptor otherwise.
  static void Deliver(Waiter&& waiter, const Accepted* accepted, Error error) {
    std::shared_ptr<TcpSocket> socket = std::make_shared<StatisticLib::CountedT<TcpSocket>>(
        InboundFlow(), 1, std::move(waiter.guard));
    if (accepted != nullptr) {
      error =
          InvokeCatchingError([&] { socket->AdoptAccepted(accepted->descriptor, accepted->peer); });
    }
    std::shared_ptr<AsyncStream> stream = std::move(socket);
    GetExecutionPool()->Post([callback = std::move(waiter.callback), stream = std::move(stream),
                              error = std::move(error)] { callback(stream, error); });
  }

  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // The reserve: one descriptor held for the next accept. When the process has no descriptor
  // left (a client holding many files open, a burst of listings), accept fails, and the
  // clients in the backlog would wait, their handshakes timing out, until descriptors free up.
  // Given back, the reserve lets the accept take the connection at once; it is taken again
  // at the next accept that finds a descriptor free. -1 when none is held.
  static int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  // Gives the reserve back to the system; false when none was held. The unit thread and a
  // worker draining here may both come.
  bool SpendReserve() {
    const int reserve = reserve_.exchange(-1, std::memory_order_relaxed);
    if (reserve == -1) {
      return false;
    }
    ::close(reserve);
    return true;
  }

  void RefillReserve() {
    if (reserve_.load(std::memory_order_relaxed) != -1) {
      return;
    }
    const int reserve = OpenReserve();
    int none = -1;
    if (reserve != -1 &&
        !reserve_.compare_exchange_strong(none, reserve, std::memory_order_relaxed)) {
      ::close(reserve);
    }
  }

  const int descriptor_;
  std::atomic<int> reserve_;
  Mutex arm_mutex_;
  // Not a spinlock: the unit thread and the workers that drain here share a processor on a
  // small server, and a holder preempted there kept the other spinning for its whole time
  // slice (20 ms in a burst, with no accept meanwhile: the kernel's backlog overflowed).
  Mutex lock_{Mutex::kAdaptive};
  // Owned until the queue is closed and no attempt can run on it any more.
  std::shared_ptr<ListenerImpl> impl_ KESTROVA_GUARDED_BY(lock_);
  std::deque<Accepted> ready_ KESTROVA_GUARDED_BY(lock_);
  std::optional<Waiter> waiter_ KESTROVA_GUARDED_BY(lock_);
  bool armed_ KESTROVA_GUARDED_BY(lock_) = false;
  bool closed_ KESTROVA_GUARDED_BY(lock_) = false;
};

void Listener::Listen(const EndPoint& endpoint) {
  ScopedLock<Mutex> lock(&mutex_);
  // The family bytes of an empty endpoint are undefined: refuse it as the system refuses a
  // family it does not know, before anything is opened or closed.
  if (endpoint.GetLength() == 0) {
    errno = EAFNOSUPPORT;
    KESTROVA_THROW(0x9800DD, "Socket create failed: {%1%}", MakePosixError());
  }
  std::shared_ptr<ListenerImpl> made;
  try {
    made = std::make_shared<ListenerImpl>(endpoint.GetSockAddr()->sa_family);
  } catch (const ErrorT<0x9800DD>& error) {
    // Which interface could not be opened (an IPv6 one on a host without IPv6, say).
    KESTROVA_THROW(0x9800DD, "Can't listen on %1%: {%2%}", endpoint.ToString(), Error(error));
  }
  // The accept pending on the old socket ends now; left armed it would wait on a closed (and
  // maybe reused) descriptor until the multiplexer stops.
  Release();
  queue_ = std::make_shared<AcceptQueue>(made);
  made->Listen(endpoint);
}

Listener::~Listener() {
  ScopedLock<Mutex> lock(&mutex_);
  Release();
}

void Listener::Release() {
  if (!queue_) {
    return;
  }
  queue_->Close();
  queue_.reset();
}

void Listener::StartAcception(const AcceptCallback& callback,
                              std::shared_ptr<FinalizedJobGuard>&& guard) {
  ScopedLock<Mutex> lock(&mutex_);
  if (!queue_) {
    const Error error = KESTROVA_ERROR(0x9801FE, "Impossible to accept, object is destroyed.");
    GetExecutionPool()->Post([callback, error] { callback(nullptr, error); });
    return;
  }
  queue_->Take(callback, std::move(guard));
}

void Listener::Stop() {
  ScopedLock<Mutex> lock(&mutex_);
  Release();
}

EndPoint Listener::GetLocalEndPointForTest() {
  ScopedLock<Mutex> lock(&mutex_);
  EndPoint local;
  if (!queue_) {
    return local;
  }
  socklen_t length = EndPoint::kCapacity;
  if (::getsockname(queue_->GetHandle(), local.GetSockAddr(), &length) != 0) {
    KESTROVA_THROW(0x9800E3, "getsockname failed with error: {%1%}", MakePosixError());
  }
  local.SetLength(length);
  return local;
}

}  // namespace Kestrova::Network
