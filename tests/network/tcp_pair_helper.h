#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/exception.h"
#include "network/end_point.h"
#include "network/tcp_socket.h"

namespace Kestrova::Network::Testing {

// Records the calls of one completion: how many, on which thread, with which error.
// Hand out Completion() once per operation; Wait blocks until the first call (or
// Kestrova::Testing::kEventTimeout passes) and returns its error.
class CompletionProbe {
 public:
  CompletionProbe() = default;
  CompletionProbe(const CompletionProbe&) = delete;
  CompletionProbe& operator=(const CompletionProbe&) = delete;

  // The completion; it keeps this probe alive through a shared pointer of its own, so a late
  // second call is still counted rather than touching freed memory.
  static std::function<void(const Error&)> Completion(
      const std::shared_ptr<CompletionProbe>& probe);

  // The error of the first call, or nothing when no call came in time.
  std::optional<Error> Wait();

  std::size_t Calls();

  // Whether the first call ran on the thread that made the probe (it must never: completions
  // are posted).
  bool RanOnMakingThread();

 private:
  void Record(const Error& error);

  std::mutex mutex_;
  std::condition_variable condition_;
  std::size_t calls_ = 0;
  std::optional<Error> first_;
  std::thread::id making_thread_ = std::this_thread::get_id();
  std::thread::id first_thread_;
};

// A new probe.
std::shared_ptr<CompletionProbe> MakeProbe();

// A loopback endpoint: "127.0.0.1" or "::1" with `port`, built without any name look-up.
EndPoint LoopbackEndPoint(int family, uint16_t port);

// Two connected loopback sockets: `accepted` came out of a Listener, `connecting` out of
// BeginConnect. Needs a started pool and multiplexer. Fails the test (and returns empty
// pointers) when either side does not come up.
struct TcpPair {
  std::shared_ptr<TcpSocket> accepted;
  std::shared_ptr<TcpSocket> connecting;
};

TcpPair MakeConnectedPair(int family = AF_INET);

// The whole rendered error ("Success" for code 0), for failure messages.
std::string Text(const Error& error);

// The rendered message alone, nested errors printed inside it.
std::string Message(const Error& error);

}  // namespace Kestrova::Network::Testing
