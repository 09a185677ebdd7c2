// Cost of running socket steps through the multiplexer, side by side with a bare epoll loop
// (the floor: what the kernel costs) and standalone asio on the same work:
//  - an Add whose first attempt finishes at once: the attempt and one pool post of the
//    completion, against asio::post of a handler to an io_context thread;
//  - a one-byte ping-pong over a socketpair: the benchmark thread writes a byte and waits
//    for the echo; the echo side reads through one unit (or the epoll loop, or an asio
//    async_read_some) and writes the byte back. Every row reports time per round trip.

#include "network/multiplexer.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/completion_counter.h"
#include "common/thread.h"
#include "common/xmlloader.h"
#include "network/operation.h"

#if defined(KESTROVA_HAVE_ASIO)
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#endif

namespace {

using Kestrova::Error;
using namespace Kestrova::Network;

constexpr int64_t kPostsPerIteration = 100'000;

using Kestrova::Bench::Completion;

// A started one-worker pool and a one-unit epoll multiplexer, as the server runs them.
class Server {
 public:
  Server() {
    auto section = std::make_shared<Kestrova::Xml::Section>("FrontEndServer", nullptr);
    auto count = std::make_shared<Kestrova::Xml::Section>("ThreadCount", section);
    count->AppendText("1");
    section->AddChild(count);
    pool_.LoadConfiguration(*section);
    pool_.Start();
    multiplexer_.LoadConfiguration(*section);
    multiplexer_.Start();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ~Server() {
    multiplexer_.Stop();
    pool_.Stop();
  }

  Multiplexer& Get() { return multiplexer_; }

 private:
  Kestrova::ThreadPool pool_;
  Multiplexer multiplexer_;
};

class SocketPair {
 public:
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_); }

  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  ~SocketPair() {
    close(fds_[0]);
    close(fds_[1]);
  }

  // The benchmark thread's end.
  int Client() const { return fds_[0]; }

  // The echo's end.
  int Echo() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// One round trip from the benchmark thread: a byte out, the echo back.
void PingOnce(int fd) {
  char byte = 'p';
  if (write(fd, &byte, 1) != 1) {
    std::abort();
  }
  pollfd ready{fd, POLLIN, 0};
  while (read(fd, &byte, 1) != 1) {
    poll(&ready, 1, -1);
  }
}

// --- Add of an operation that is done at its first attempt ------------------------------

struct DoneAtOnce {
  bool operator()() const { return true; }
};

void BM_MultiplexerAddDoneAtOnce(benchmark::State& state) {
  Server server;
  Completion completion;
  const std::function<void(const Error&)> callback = [&completion](const Error&) {
    completion.Done();
  };
  for (auto _ : state) {
    completion.Reset(kPostsPerIteration);
    for (int64_t i = 0; i < kPostsPerIteration; ++i) {
      auto callback_copy = callback;
      server.Get().Add(
          0, std::make_shared<ParameterizedOperation<false, WantedFlag::Read, DoneAtOnce>>(
                 std::move(callback_copy), Kestrova::Clock::NoDeadline().time_since_epoch().count(),
                 DoneAtOnce{}));
    }
    completion.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kPostsPerIteration);
}

BENCHMARK(BM_MultiplexerAddDoneAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Ping-pong through one unit -----------------------------------------------------------

// The echo side: a read of one byte through the multiplexer; its completion writes the byte
// back and arms the next read.
class MultiplexerEcho : public std::enable_shared_from_this<MultiplexerEcho> {
 public:
  MultiplexerEcho(Multiplexer& multiplexer, int fd) : multiplexer_(multiplexer), fd_(fd) {}

  void Arm() {
    auto self = shared_from_this();
    auto call = [self] {
      return self->TryRead();
    };
    multiplexer_.Add(
        fd_, std::make_shared<ParameterizedOperation<false, WantedFlag::Read, decltype(call)>>(
                 [self](const Error& error) { self->OnRead(error); },
                 Kestrova::Clock::NoDeadline().time_since_epoch().count(), call));
  }

  void Stop() { stopping_ = true; }

 private:
  bool TryRead() { return read(fd_, &byte_, 1) == 1; }

  void OnRead(const Error& error) {
    if (error.GetCode() != 0 || stopping_) {
      return;
    }
    if (write(fd_, &byte_, 1) != 1) {
      std::abort();
    }
    Arm();
  }

  Multiplexer& multiplexer_;
  int fd_;
  char byte_ = 0;
  std::atomic<bool> stopping_{false};
};

void BM_MultiplexerPingPong(benchmark::State& state) {
  Server server;
  SocketPair pair;
  auto echo = std::make_shared<MultiplexerEcho>(server.Get(), pair.Echo());
  echo->Arm();
  for (auto _ : state) {
    PingOnce(pair.Client());
  }
  echo->Stop();
  server.Get().Cancel(pair.Echo(), KESTROVA_ERROR(0x980009, "Canceled."));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MultiplexerPingPong)->UseRealTime();

// --- The floor: one thread, level-triggered epoll, read and write back ------------------

void BM_BareEpollPingPong(benchmark::State& state) {
  SocketPair pair;
  const int epoll_fd = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = pair.Echo();
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, pair.Echo(), &event);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    epoll_event ready[16];
    while (!stop.load(std::memory_order_relaxed)) {
      const int count = epoll_wait(epoll_fd, ready, 16, 10);
      for (int i = 0; i < count; ++i) {
        char byte = 0;
        if (read(ready[i].data.fd, &byte, 1) == 1 && write(ready[i].data.fd, &byte, 1) != 1) {
          std::abort();
        }
      }
    }
  });
  for (auto _ : state) {
    PingOnce(pair.Client());
  }
  stop = true;
  loop.join();
  close(epoll_fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareEpollPingPong)->UseRealTime();

#if defined(KESTROVA_HAVE_ASIO)

// --- The same work on standalone asio, one io_context thread ------------------------------

void BM_AsioPost(benchmark::State& state) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&context] { context.run(); });
  Completion completion;
  for (auto _ : state) {
    completion.Reset(kPostsPerIteration);
    for (int64_t i = 0; i < kPostsPerIteration; ++i) {
      asio::post(context, [&completion] { completion.Done(); });
    }
    completion.Wait();
  }
  guard.reset();
  runner.join();
  state.SetItemsProcessed(state.iterations() * kPostsPerIteration);
}

BENCHMARK(BM_AsioPost)->UseRealTime()->Unit(benchmark::kMillisecond);

class AsioEcho {
 public:
  AsioEcho(asio::io_context& context, int fd)
      : socket_(context, asio::local::stream_protocol(), dup(fd)) {}

  void Arm() {
    socket_.async_read_some(asio::buffer(&byte_, 1),
                            [this](const asio::error_code& error, std::size_t) {
                              if (error) {
                                return;
                              }
                              asio::error_code ignored;
                              asio::write(socket_, asio::buffer(&byte_, 1), ignored);
                              Arm();
                            });
  }

  void Close() { socket_.close(); }

 private:
  asio::local::stream_protocol::socket socket_;
  char byte_ = 0;
};

void BM_AsioPingPong(benchmark::State& state) {
  SocketPair pair;
  asio::io_context context;
  AsioEcho echo(context, pair.Echo());
  echo.Arm();
  std::thread runner([&context] { context.run(); });
  for (auto _ : state) {
    PingOnce(pair.Client());
  }
  asio::post(context, [&echo] { echo.Close(); });
  runner.join();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AsioPingPong)->UseRealTime();

#endif

}  // namespace
