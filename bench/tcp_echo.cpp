// An echo server over the system's own network stack: the thread pool, the multiplexer, a
// listener and TCP sockets. Every connection reads a message of a fixed size and writes it
// back, again and again, until the peer goes. Measured by bench/harness.py against a bare
// epoll echo and others on the same cores.
//
//   tcp_echo --port P [--threads N] [--units U] [--message BYTES]
//
// N pool workers (ThreadCount), U multiplexer units, BYTES per message (64 by default). Prints
// "listening on <port>" once it accepts, and runs until SIGINT or SIGTERM.

#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/exception.h"
#include "common/thread.h"
#include "common/xmlloader.h"
#include "network/async_stream.h"
#include "network/buffers.h"
#include "network/end_point.h"
#include "network/listener.h"
#include "network/multiplexer.h"
#include "network/tcp_socket.h"

namespace {

using Kestrova::Clock;
using Kestrova::Error;
using Kestrova::Network::AsyncStream;
using Kestrova::Network::BuffersImpl;
using Kestrova::Network::EndPoint;
using Kestrova::Network::Listener;

struct Options {
  int port = 0;
  unsigned threads = 1;
  unsigned units = 1;
  std::size_t message = 64;
};

[[noreturn]] void Usage(const char* program) {
  std::fprintf(stderr, "usage: %s --port P [--threads N] [--units U] [--message BYTES]\n", program);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const unsigned long value = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--port") {
      options.port = static_cast<int>(value);
    } else if (name == "--threads") {
      options.threads = static_cast<unsigned>(value);
    } else if (name == "--units") {
      options.units = static_cast<unsigned>(value);
    } else if (name == "--message") {
      options.message = value;
    } else {
      Usage(argv[0]);
    }
  }
  if (argc % 2 == 0 || options.port <= 0 || options.threads == 0 || options.units == 0 ||
      options.message == 0) {
    Usage(argv[0]);
  }
  return options;
}

std::shared_ptr<Kestrova::Xml::Section> AddChild(
    const std::shared_ptr<Kestrova::Xml::Section>& parent, const std::string& name,
    const std::string& text = "") {
  auto child = std::make_shared<Kestrova::Xml::Section>(name, parent);
  child->AppendText(text);
  parent->AddChild(child);
  return child;
}

// One connection: read a message, write it back, until the peer goes. Bench connections may
// idle as long as the load generator likes, so nothing here expires.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  EchoSession(std::shared_ptr<AsyncStream> stream, std::size_t message)
      : stream_(std::move(stream)), buffer_(message) {}

  void ReadNext() {
    stream_->Read(
        std::make_shared<BuffersImpl>(Kestrova::MutableBuffer(buffer_.data(), buffer_.size())),
        [self = shared_from_this()](const Error& error) { self->OnRead(error); },
        Clock::NoDeadline());
  }

 private:
  void OnRead(const Error& error) {
    if (error) {
      return;  // the peer went: the session ends with its last reference
    }
    stream_->Write(
        std::make_shared<BuffersImpl>(Kestrova::ConstBuffer(buffer_.data(), buffer_.size())),
        [self = shared_from_this()](const Error& write_error) {
          if (!write_error) {
            self->ReadNext();
          }
        },
        Clock::NoDeadline());
  }

  std::shared_ptr<AsyncStream> stream_;
  std::vector<char> buffer_;
};

// Arms the next accept from each callback, whatever the last one gave, until Stop.
void AcceptLoop(const std::shared_ptr<Listener>& listener, std::size_t message) {
  listener->StartAcception(
      [listener, message](const std::shared_ptr<AsyncStream>& stream, const Error& error) {
        if (error.GetCode() == 0x980009 || error.GetCode() == 0x9801FE) {
          return;  // stopped
        }
        if (!error) {
          std::make_shared<EchoSession>(stream, message)->ReadNext();
        }
        AcceptLoop(listener, message);
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  // Signals are taken by sigwait below, never by a worker or a unit thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto program = std::make_shared<Kestrova::Xml::Section>("FrontEndServer", nullptr);
  AddChild(program, "ThreadCount", std::to_string(options.threads));
  auto network = AddChild(program, "NetworkOptions");
  AddChild(network, "ThreadCount", std::to_string(options.units));
  AddChild(AddChild(network, "InterruptTimeout"), "Milliseconds", "100");

  const Error error = Kestrova::InvokeCatchingError([&] {
    Kestrova::ThreadPool pool;
    pool.LoadConfiguration(*program);
    Kestrova::Network::Multiplexer multiplexer;
    multiplexer.LoadConfiguration(*program);
    pool.Start();
    // From here on every way out, a failed listen too, stops the units and then the workers:
    // destroyed while their threads still run, they would end the process ("pure virtual
    // method called") before the error is printed.
    struct Running {
      Kestrova::Network::Multiplexer& multiplexer;
      Kestrova::ThreadPool& pool;

      ~Running() {
        multiplexer.Stop();
        pool.Stop();
      }
    } running{multiplexer, pool};
    multiplexer.Start();

    auto listener = std::make_shared<Listener>();
    listener->Listen(EndPoint("127.0.0.1:" + std::to_string(options.port)));
    AcceptLoop(listener, options.message);
    std::printf("listening on %d\n", options.port);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&signals, &signal);
    listener->Stop();
  });
  if (error) {
    std::fprintf(stderr, "tcp_echo: %s\n", error.ToString().c_str());
    return 1;
  }
  return 0;
}
