// The standalone asio echo of the echo benchmark, as asio's own examples build a server: one
// io_context per thread, each run by its own thread; the acceptor lives on the first and hands
// the connections round-robin to all of them. Each connection reads a message of a fixed size
// and writes it back, as tcp_echo does.
//
//   asio_echo --port P [--threads N] [--message BYTES]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace {

// A session has no owner besides its pending operation: each handler holds a shared_ptr to it.
// When a read or write fails, no new operation is started, the last reference goes with the
// handler, and the socket closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::ip::tcp::socket socket, std::size_t message)
      : socket_(std::move(socket)), buffer_(message) {}

  // Needs a session already owned by a shared_ptr, since shared_from_this throws otherwise.
  // async_read completes only when the whole buffer is filled or on an error, so a partial message
  // is not echoed.
  void ReadNext() {
    asio::async_read(socket_, asio::buffer(buffer_),
                     [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                       if (!error) {
                         self->WriteBack();
                       }
                     });
  }

 private:
  void WriteBack() {
    // The next read starts only after this write has completed, so one buffer can serve both
    // directions.
    asio::async_write(socket_, asio::buffer(buffer_),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        if (!error) {
                          self->ReadNext();
                        }
                      });
  }

  asio::ip::tcp::socket socket_;
  std::vector<char> buffer_;
};

class Server {
 public:
  Server(std::vector<std::unique_ptr<asio::io_context>>& contexts, int port, std::size_t message)
      : contexts_(contexts),
        acceptor_(*contexts[0], asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                                        static_cast<unsigned short>(port))),
        message_(message) {
    AcceptNext();
  }

 private:
  void AcceptNext() {
    // Round-robin: with three contexts, connections go to 0, 1, 2, 0 and so on. The new socket is
    // bound to the target, so its handlers run on that context's thread, not the acceptor's.
    asio::io_context& target = *contexts_[next_++ % contexts_.size()];
    acceptor_.async_accept(target,
                           [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
                             if (!error) {
                               socket.set_option(asio::ip::tcp::no_delay(true));
                               // The temporary shared_ptr ends with this statement; the handler
                               // that ReadNext registers keeps the session alive.
                               std::make_shared<Session>(std::move(socket), message_)->ReadNext();
                             }
                             // Accepts again after an error too; otherwise one failed accept would
                             // end accepting for good.
                             AcceptNext();
                           });
  }

  // Held by reference, so the contexts must outlive the server; main declares them first.
  std::vector<std::unique_ptr<asio::io_context>>& contexts_;
  asio::ip::tcp::acceptor acceptor_;
  std::size_t message_;
  std::size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  unsigned threads = 1;
  std::size_t message = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const unsigned long value = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--port") {
      port = static_cast<int>(value);
    } else if (name == "--threads") {
      threads = static_cast<unsigned>(value);
    } else if (name == "--message") {
      message = value;
    }
  }
  if (port <= 0 || threads == 0 || message == 0) {
    std::fprintf(stderr, "usage: %s --port P [--threads N] [--message BYTES]\n", argv[0]);
    return 2;
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::signal_set stop(*contexts[0], SIGINT, SIGTERM);
  // Runs on the first context's thread; stop() may be called from another thread and makes each
  // run() return, so main can join the runners.
  stop.async_wait([&](const asio::error_code&, int) {
    for (auto& context : contexts) {
      context->stop();
    }
  });
  Server server(contexts, port, message);
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  std::vector<std::thread> runners;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Without a guard, run() returns as soon as its context has no work, which the contexts other
  // than the first would reach before their first connection.
  for (auto& context : contexts) {
    guards.push_back(asio::make_work_guard(*context));
  }
  // Starts at 1 because the main thread runs context 0 itself; i is captured by value since the
  // loop goes on changing it.
  for (unsigned i = 1; i < threads; ++i) {
    runners.emplace_back([&contexts, i] { contexts[i]->run(); });
  }
  contexts[0]->run();
  for (std::thread& runner : runners) {
    runner.join();
  }
  return 0;
}
