/*
 * Lets tests that run step by step use asynchronous network calls. A probe keeps the first outcome
 * of a completion and wakes whoever waits for it, and MakeConnectedPair uses one, together with a
 * Listener, to bring up both ends of a loopback connection. Completions run on other threads, so
 * their results are passed on under a mutex. Failure comes back as an empty value that the caller
 * has to check.
 */
#include "tcp_pair_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"
#include "network/listener.h"

namespace Kestrova::Network::Testing {

std::function<void(const Error&)> CompletionProbe::Completion(
    const std::shared_ptr<CompletionProbe>& probe) {
  return [probe](const Error& error) {
    probe->Record(error);
  };
}

void CompletionProbe::Record(const Error& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Later calls only raise the count, so a duplicate cannot change the error Wait returns.
  if (calls_++ == 0) {
    first_ = error;
    first_thread_ = std::this_thread::get_id();
  }
  condition_.notify_all();
}

std::optional<Error> CompletionProbe::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate lets a completion that ran before Wait return at once, and makes repeated waits
  // give the same answer. After a timeout first_ is still empty.
  condition_.wait_for(lock, Kestrova::Testing::kEventTimeout, [this] { return calls_ > 0; });
  return first_;
}

std::size_t CompletionProbe::Calls() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool CompletionProbe::RanOnMakingThread() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_ > 0 && first_thread_ == making_thread_;
}

std::shared_ptr<CompletionProbe> MakeProbe() {
  // The probe remembers the thread that constructs it, so make it on the thread that starts the
  // operation.
  return std::make_shared<CompletionProbe>();
}

EndPoint LoopbackEndPoint(int family, uint16_t port) {
  EndPoint endpoint;
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    std::memcpy(endpoint.GetSockAddr(), &address, sizeof(address));
    endpoint.SetLength(sizeof(address));
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(endpoint.GetSockAddr(), &address, sizeof(address));
    endpoint.SetLength(sizeof(address));
  }
  return endpoint;
}

TcpPair MakeConnectedPair(int family) {
  auto listener = std::make_shared<Listener>();
  listener->Listen(LoopbackEndPoint(family, 0));

  std::mutex mutex;
  std::condition_variable condition;
  std::shared_ptr<AsyncStream> accepted;
  std::optional<Error> accept_result;
  listener->StartAcception(
      [&](const std::shared_ptr<AsyncStream>& stream, const Error& error) {
        const std::lock_guard<std::mutex> lock(mutex);
        accepted = stream;
        accept_result = error;
        condition.notify_all();
      },
      nullptr);

  auto connecting = std::make_shared<TcpSocket>(nullptr);
  auto connected = MakeProbe();
  connecting->BeginConnect(listener->GetLocalEndPointForTest(),
                           CompletionProbe::Completion(connected));
  // The two completions may come in either order; accept_result keeps an early accept until the
  // wait below looks at it.
  const std::optional<Error> connect_result = connected->Wait();
  {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait_for(lock, Kestrova::Testing::kEventTimeout,
                       [&] { return accept_result.has_value(); });
  }
  listener->Stop();

  const std::lock_guard<std::mutex> lock(mutex);
  // Either side can fail in two ways: no completion in time, or a completion that carries an
  // error.
  if (!connect_result || *connect_result || !accept_result || *accept_result) {
    ADD_FAILURE() << "no loopback connection: connect "
                  << (connect_result ? Text(*connect_result) : "lost") << ", accept "
                  << (accept_result ? Text(*accept_result) : "lost");
    return {};
  }
  // The cast gives null if the listener's stream is not a TcpSocket, so callers test accepted even
  // when no failure was recorded here.
  return {std::dynamic_pointer_cast<TcpSocket>(accepted), connecting};
}

std::string Text(const Error& error) {
  return error.ToString();
}

std::string Message(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

}  // namespace Kestrova::Network::Testing
