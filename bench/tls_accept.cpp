// A TLS accepting server over the system's own stack: the thread pool, the multiplexer, a
// listener, and a TLS socket per connection made with the context that a started server
// certificates manager published (client certificates required, the revocation list
// loaded). Every connection is one full handshake: once it has passed, or failed, the
// connection is dropped. Measured by bench/harness.py against the openssl tool's
// server on the same core.
//
//   tls_accept --port P --certificate PEM --ca CRT --crl CRL [--ciphers LIST]
//              [--threads N] [--units U]
//
// PEM holds the server's certificate and its key; CRT and CRL are the pair clients are
// checked against; LIST is the cipher list of TLS 1.2 and below (the library's default when
// absent). N pool workers (ThreadCount) and U multiplexer units, 1 each by default. Prints
// "listening on <port>" once it accepts, and on SIGINT or SIGTERM
// "handshakes=<passed> failures=<failed>" before it ends.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/exception.h"
#include "common/thread.h"
#include "common/xmlloader.h"
#include "network/async_stream.h"
#include "network/end_point.h"
#include "network/listener.h"
#include "network/multiplexer.h"
#include "ssl/certificates_manager.h"
#include "ssl/socket_ssl.h"

namespace {

using Kestrova::Error;
using Kestrova::Network::AsyncStream;
using Kestrova::Network::EndPoint;
using Kestrova::Network::Listener;
using Kestrova::Ssl::ServerCertificatesManager;

struct Options {
  int port = 0;
  std::string certificate;
  std::string ca;
  std::string crl;
  std::string ciphers;
  unsigned threads = 1;
  unsigned units = 1;
};

[[noreturn]] void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --port P --certificate PEM --ca CRT --crl CRL [--ciphers LIST] "
               "[--threads N] [--units U]\n",
               program);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    const unsigned long number = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "--port") {
      options.port = static_cast<int>(number);
    } else if (name == "--certificate") {
      options.certificate = value;
    } else if (name == "--ca") {
      options.ca = value;
    } else if (name == "--crl") {
      options.crl = value;
    } else if (name == "--ciphers") {
      options.ciphers = value;
    } else if (name == "--threads") {
      options.threads = static_cast<unsigned>(number);
    } else if (name == "--units") {
      options.units = static_cast<unsigned>(number);
    } else {
      Usage(argv[0]);
    }
  }
  if (argc % 2 == 0 || options.port <= 0 || options.certificate.empty() || options.ca.empty() ||
      options.crl.empty() || options.threads == 0 || options.units == 0) {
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

// The program's section as an operator would write it for one CA: the period is long enough
// that no reload pass runs while the handshakes are counted.
std::shared_ptr<Kestrova::Xml::Section> ProgramSection(const Options& options) {
  auto program = std::make_shared<Kestrova::Xml::Section>("FrontEndServer", nullptr);
  AddChild(program, "ThreadCount", std::to_string(options.threads));
  auto network = AddChild(program, "NetworkOptions");
  AddChild(network, "ThreadCount", std::to_string(options.units));
  AddChild(AddChild(network, "InterruptTimeout"), "Milliseconds", "100");
  auto security = AddChild(program, "Security");
  if (!options.ciphers.empty()) {
    AddChild(AddChild(security, "SslOptions"), "CipherList", options.ciphers);
  }
  AddChild(security, "CertificatePath", options.certificate);
  AddChild(AddChild(security, "CheckFilesReloadPeriod"), "Minutes", "10");
  auto pair = AddChild(AddChild(security, "CheckFiles"), "Pair");
  AddChild(pair, "Certificate", options.ca);
  AddChild(pair, "RevocationList", options.crl);
  return program;
}

struct Counts {
  std::atomic<uint64_t> handshakes{0};
  std::atomic<uint64_t> failures{0};
  // The first failure's text, printed at the end: a benchmark that counts failures must say
  // why there were any.
  std::mutex lock;
  std::string first_failure;

  void KeepFirstFailure(const Error& failure) {
    const std::lock_guard<std::mutex> guard(lock);
    if (first_failure.empty()) {
      first_failure = failure.ToString();
    }
  }
};

// Arms the next accept from each callback, whatever the last one gave, until Stop. Each
// connection takes the context published at its accept, as the server's own listener does.
void AcceptLoop(const std::shared_ptr<Listener>& listener, ServerCertificatesManager& manager,
                const std::shared_ptr<Counts>& counts) {
  listener->StartAcception(
      [listener, &manager, counts](const std::shared_ptr<AsyncStream>& stream, const Error& error) {
        if (error.GetCode() == 0x980009 || error.GetCode() == 0x9801FE) {
          return;  // stopped
        }
        if (!error) {
          const Error made = Kestrova::InvokeCatchingError([&] {
            // The pending handshake holds the socket; its end drops the connection.
            std::make_shared<Kestrova::Ssl::Socket>(stream, manager.GetContext())
                ->Accept([counts](const Error& result) {
                  (result ? counts->failures : counts->handshakes)
                      .fetch_add(1, std::memory_order_relaxed);
                  if (result) {
                    counts->KeepFirstFailure(result);
                  }
                });
          });
          if (made) {
            counts->failures.fetch_add(1, std::memory_order_relaxed);
            counts->KeepFirstFailure(made);
          }
        }
        AcceptLoop(listener, manager, counts);
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  // Signals are taken by sigwait below, never by a worker, a unit or the reload thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Streams take their deadlines from the process default, which is none (an operation that
  // must wait times out at once) until the configuration sets it; a server sets one.
  AsyncStream::SetDefaultTimeout(30'000'000'000);

  const auto program = ProgramSection(options);
  const auto counts = std::make_shared<Counts>();
  bool published = false;
  const Error error = Kestrova::InvokeCatchingError([&] {
    Kestrova::ThreadPool pool;
    pool.LoadConfiguration(*program);
    Kestrova::Network::Multiplexer multiplexer;
    multiplexer.LoadConfiguration(*program);
    ServerCertificatesManager manager;
    manager.LoadConfiguration(*program);
    pool.Start();
    multiplexer.Start();
    manager.Start();

    // The first pass publishes on the reload thread; a handshake before it would be refused
    // and counted as a failure. Nothing to wait on but the context itself.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!manager.GetContext() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    published = manager.GetContext() != nullptr;

    auto listener = std::make_shared<Listener>();
    if (published) {
      listener->Listen(EndPoint("127.0.0.1:" + std::to_string(options.port)));
      AcceptLoop(listener, manager, counts);
      std::printf("listening on %d\n", options.port);
      std::fflush(stdout);
      int signal = 0;
      sigwait(&signals, &signal);
      listener->Stop();
    } else {
      std::fprintf(stderr, "tls_accept: no context was published (see the errors above)\n");
    }
    manager.Stop();
    multiplexer.Stop();
    pool.Stop();
  });
  if (error) {
    std::fprintf(stderr, "tls_accept: %s\n", error.ToString().c_str());
    return 1;
  }
  if (!published) {
    return 1;
  }
  std::printf("handshakes=%llu failures=%llu\n",
              static_cast<unsigned long long>(counts->handshakes.load()),
              static_cast<unsigned long long>(counts->failures.load()));
  if (!counts->first_failure.empty()) {
    std::printf("first failure: %s\n", counts->first_failure.c_str());
  }
  return 0;
}
