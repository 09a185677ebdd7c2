#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/thread.h"
#include "common/thread_pool_helper.h"
#include "network/multiplexer.h"

namespace Kestrova::Network::Testing {

// The wait of every multiplexer unit in these tests: short, so that a stop and a timeout scan
// come quickly, but never the busy loop of a timeout below a millisecond.
inline constexpr std::chrono::milliseconds kInterruptTimeout{10};

// The process-wide multiplexer with `unit_count` epoll units waiting kInterruptTimeout,
// started for the life of this object. Needs the process-wide pool to outlive it.
class StartedMultiplexer {
 public:
  explicit StartedMultiplexer(std::size_t unit_count = 1);
  StartedMultiplexer(const StartedMultiplexer&) = delete;
  StartedMultiplexer& operator=(const StartedMultiplexer&) = delete;
  ~StartedMultiplexer();

  // Once only.
  void Stop();

  Multiplexer& Get() { return *multiplexer_; }

 private:
  std::unique_ptr<Multiplexer> multiplexer_;
  bool stopped_ = false;
};

// The unit that runs the operations of `descriptor`.
inline MultiplexerUnit& UnitOf(Multiplexer& multiplexer, int descriptor) {
  return multiplexer.GetUnitForTest(multiplexer.GetUnitIndex(descriptor));
}

// What a network test runs on: the pool (`pool_threads` workers), then the multiplexer, and
// the process default stream timeout `default_timeout`, which every fixture sets: it is 0 at
// start, so an operation not finished at its first try would time out at once. Members are
// destroyed in reverse: the multiplexer stops before the pool.
class NetworkEnvironment {
 public:
  explicit NetworkEnvironment(std::chrono::nanoseconds default_timeout = std::chrono::seconds(30),
                              std::size_t pool_threads = 2, std::size_t unit_count = 1);
  NetworkEnvironment(const NetworkEnvironment&) = delete;
  NetworkEnvironment& operator=(const NetworkEnvironment&) = delete;
  ~NetworkEnvironment();

  Multiplexer& GetMultiplexer() { return multiplexer_.Get(); }

 private:
  Kestrova::Testing::StartedThreadPool pool_;
  StartedMultiplexer multiplexer_;
};

}  // namespace Kestrova::Network::Testing
