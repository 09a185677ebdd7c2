#include "network/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "common/completion.h"
#include "common/spinlock.h"
#include "common/thread.h"
#include "network/multiplexer.h"
#include "network/socket_error.h"
#include "network/tcp_socket.h"
#include "statistics/flow.h"
#include "statistics/flow_names.h"

namespace Kestrova::Network {
namespace {

constexpr int kBacklog = 128;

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

void ListenerImpl::Listen(const EndPoint& endpoint) const {
  const int reuse = 1;
  if (::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
    KESTROVA_THROW_API_FAIL(0x9800E3, errno);
  }
  if (::fcntl(descriptor_, F_SETFL, O_NONBLOCK) != 0) {
    KESTROVA_THROW_API_FAIL(0x9800DA, errno);
  }
  if (::bind(descriptor_, endpoint.GetSockAddr(), endpoint.GetLength()) != 0) {
    KESTROVA_THROW_API_FAIL(0x9800DC, errno);
  }
  if (::listen(descriptor_, kBacklog) != 0) {
    KESTROVA_THROW_API_FAIL(0x9800DB, errno);
  }
}

void Listener::Listen(const EndPoint& endpoint) {
  ScopedLock<Mutex> lock(&mutex_);
  // The family bytes of an empty endpoint are undefined: refuse it as the system refuses a
  // family it does not know, before anything is opened or closed.
  if (endpoint.GetLength() == 0) {
    errno = EAFNOSUPPORT;
    KESTROVA_THROW(0x9800DD, "Socket create failed: {%1%}", MakePosixError());
  }
  auto made = std::make_shared<ListenerImpl>(endpoint.GetSockAddr()->sa_family);
  // The accept pending on the old socket ends now; left armed it would wait on a closed (and
  // maybe reused) descriptor until the multiplexer stops.
  Release();
  impl_ = std::move(made);
  impl_->Listen(endpoint);
}

Listener::~Listener() {
  ScopedLock<Mutex> lock(&mutex_);
  Release();
}

void Listener::Release() {
  if (!impl_) {
    return;
  }
  // After the multiplexer's stop nothing is pending any more.
  if (Multiplexer* const multiplexer = Module<Multiplexer>::instance.load()) {
    multiplexer->Cancel(impl_->GetHandle(), KESTROVA_ERROR(0x980009, "Stop listen."));
  }
  impl_.reset();
}

void Listener::StartAcception(const AcceptCallback& callback,
                              std::shared_ptr<FinalizedJobGuard>&& guard) {
  ScopedLock<Mutex> lock(&mutex_);
  if (!impl_) {
    const Error error = KESTROVA_ERROR(0x9801FE, "Impossible to accept, object is destroyed.");
    GetExecutionPool()->Post([callback, error] { callback(nullptr, error); });
    return;
  }
  std::shared_ptr<TcpSocket> socket =
      std::make_shared<StatisticLib::CountedT<TcpSocket>>(InboundFlow(), 1, std::move(guard));
  std::shared_ptr<AsyncStream> stream = socket;
  // Tried once at once on this thread: a connection already waiting is accepted before this
  // returns, and its callback still runs later, on a worker. The completion holds the
  // listening socket: a stop closes it only once this accept is done with it (the unit has
  // let the operation go by the time the completion runs), and before the callback.
  socket->Accept(impl_->GetHandle(),
                 [callback, stream = std::move(stream), impl = impl_](const Error& error) mutable {
                   impl.reset();
                   callback(stream, error);
                 });
}

void Listener::Stop() {
  ScopedLock<Mutex> lock(&mutex_);
  if (!impl_) {
    return;
  }
  Release();
}

EndPoint Listener::GetLocalEndPointForTest() {
  ScopedLock<Mutex> lock(&mutex_);
  EndPoint local;
  if (!impl_) {
    return local;
  }
  socklen_t length = EndPoint::kCapacity;
  if (::getsockname(impl_->GetHandle(), local.GetSockAddr(), &length) != 0) {
    KESTROVA_THROW(0x9800E3, "getsockname failed with error: {%1%}", MakePosixError());
  }
  local.SetLength(length);
  return local;
}

}  // namespace Kestrova::Network
