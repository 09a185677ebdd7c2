// A one-way TLS stream over the system's own TLS socket: a receiver that accepts connections
// and reads until each peer's close notification, and a sender that connects, writes its
// share of the bytes in writes of a fixed size, and closes. Measured by bench/harness.py
// beside other TLS tools at the same protocol version and cipher.
//
//   tls_stream receive --port P --connections C --write BYTES --tls 1.0|1.3 --certificates DIR
//                      [--threads N] [--units U]
//   tls_stream send    --port P --connections C --write BYTES --tls 1.0|1.3 --certificates DIR
//                      --bytes TOTAL [--threads N] [--units U]
//
// DIR holds what config/make_certificates.sh makes; both sides show a certificate and check the
// other's. The contexts are set here, never from an OpenSSL configuration: 1.0 is TLS 1.0 with
// AES128-SHA at security level 0, 1.3 is TLS 1.3 with TLS_AES_128_GCM_SHA256. The receiver
// prints "listening on <port>" once it accepts; each side prints the negotiated version and
// cipher, then its bytes, MB/s (from the first finished handshake to the last close) and CPU
// seconds per GB of the whole process.

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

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
#include "ssl/certificates_manager.h"
#include "ssl/socket_ssl.h"

namespace {

using Kestrova::Clock;
using Kestrova::Error;
using Kestrova::Network::AsyncStream;
using Kestrova::Network::BuffersImpl;
using Kestrova::Network::EndPoint;
using Kestrova::Network::Listener;
using Kestrova::Network::TcpSocket;
using Kestrova::Ssl::Socket;

struct Options {
  bool send = false;
  int port = 0;
  unsigned connections = 1;
  std::size_t write = 262144;
  uint64_t bytes = 0;
  std::string tls;
  std::string certificates;
  unsigned threads = 1;
  unsigned units = 1;
};

[[noreturn]] void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s receive|send --port P --connections C --write BYTES --tls 1.0|1.3 "
               "--certificates DIR [--bytes TOTAL] [--threads N] [--units U]\n",
               program);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  if (argc < 2) {
    Usage(argv[0]);
  }
  const std::string mode = argv[1];
  if (mode != "send" && mode != "receive") {
    Usage(argv[0]);
  }
  options.send = mode == "send";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string text = argv[i + 1];
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (name == "--port") {
      options.port = static_cast<int>(value);
    } else if (name == "--connections") {
      options.connections = static_cast<unsigned>(value);
    } else if (name == "--write") {
      options.write = value;
    } else if (name == "--bytes") {
      options.bytes = value;
    } else if (name == "--tls") {
      options.tls = text;
    } else if (name == "--certificates") {
      options.certificates = text;
    } else if (name == "--threads") {
      options.threads = static_cast<unsigned>(value);
    } else if (name == "--units") {
      options.units = static_cast<unsigned>(value);
    } else {
      Usage(argv[0]);
    }
  }
  if (argc % 2 != 0 || options.port <= 0 || options.connections == 0 || options.write == 0 ||
      (options.tls != "1.0" && options.tls != "1.3") || options.certificates.empty() ||
      options.threads == 0 || options.units == 0 || (options.send && options.bytes == 0)) {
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

// The first finished handshake's version and cipher; every connection of a run has the same.
std::once_flag negotiated_once;
std::string negotiated;

void OnInfo(const SSL* connection, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
    std::call_once(negotiated_once, [connection] {
      negotiated = std::string(SSL_get_version(connection)) + " " +
                   SSL_CIPHER_get_name(SSL_get_current_cipher(connection));
    });
  }
}

void Check(bool ok, const char* what) {
  if (!ok) {
    KESTROVA_THROW(0x9800C8, "%1%", what);
  }
}

// The production contexts' modes and options, pinned to one version and one cipher.
std::shared_ptr<SSL_CTX> MakeContext(const Options& options) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  Check(context != nullptr, "SSL_CTX_new");
  SSL_CTX* const ctx = context.get();
  SSL_CTX_set_security_level(ctx, 0);
  if (options.tls == "1.0") {
    Check(SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION) == 1,
          "SSL_CTX_set_min_proto_version");
    Check(SSL_CTX_set_cipher_list(ctx, "AES128-SHA") == 1, "SSL_CTX_set_cipher_list");
  } else {
    Check(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1,
          "SSL_CTX_set_min_proto_version");
    Check(SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") == 1, "SSL_CTX_set_ciphersuites");
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
  // As on the production contexts, no session tickets: a ticket the sender never reads would
  // make its close reset the connection under the receiver's last reads.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  Check(SSL_CTX_set_num_tickets(ctx, 0) == 1, "SSL_CTX_set_num_tickets");
  const std::string folder = options.certificates + "/";
  const std::string certificate = folder + (options.send ? "client.crt" : "server.pem");
  const std::string key = folder + (options.send ? "client.key" : "server.pem");
  Check(SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) == 1,
        "SSL_CTX_use_certificate_chain_file");
  Check(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1,
        "SSL_CTX_use_PrivateKey_file");
  Check(SSL_CTX_load_verify_locations(ctx, (folder + "ca.crt").c_str(), nullptr) == 1,
        "SSL_CTX_load_verify_locations");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_info_callback(ctx, OnInfo);
  return context;
}

// Counts finished connections and bytes, and keeps the first failure.
class Run {
 public:
  explicit Run(unsigned connections) : left_(connections) {}

  void Started() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      started_ = true;
      start_ = std::chrono::steady_clock::now();
    }
  }

  void Finished(uint64_t bytes, const Error& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += bytes;
    if (error && !error_) {
      error_ = error;
    }
    if (--left_ == 0) {
      end_ = std::chrono::steady_clock::now();
      done_.notify_all();
    }
  }

  // Waits for every connection; returns the first failure.
  Error Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return left_ == 0; });
    return error_;
  }

  uint64_t Bytes() const { return bytes_; }

  double Seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  unsigned left_;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point end_;
  uint64_t bytes_ = 0;
  Error error_;
};

// Reads into one buffer of the write size until the peer's close notification.
class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(std::shared_ptr<Socket> socket, std::size_t size, Run& run)
      : socket_(std::move(socket)), buffer_(size), run_(run) {}

  void Start() {
    socket_->Accept([self = shared_from_this()](const Error& error) {
      if (error) {
        self->run_.Finished(0, error);
        return;
      }
      self->run_.Started();
      self->ReadNext();
    });
  }

 private:
  void ReadNext() {
    buffers_ =
        std::make_shared<BuffersImpl>(Kestrova::MutableBuffer(buffer_.data(), buffer_.size()));
    socket_->Read(
        buffers_, [self = shared_from_this()](const Error& error) { self->OnRead(error); },
        Clock::NoDeadline());
  }

  void OnRead(const Error& error) {
    // A read that ends early has cut what it took off the Buffers.
    bytes_ += buffer_.size() - (buffers_->Size() == 0 ? 0 : (*buffers_)[0]->iov_len);
    if (!error) {
      ReadNext();
      return;
    }
    // The sender's close notification is the normal end of the stream.
    socket_->Shutdown(KESTROVA_ERROR(0x980009, "Shutdown."));
    run_.Finished(bytes_, error.GetCode() == 0x9800CF ? Error() : error);
  }

  std::shared_ptr<Socket> socket_;
  std::vector<char> buffer_;
  std::shared_ptr<BuffersImpl> buffers_;
  uint64_t bytes_ = 0;
  Run& run_;
};

// Writes `total` bytes from one buffer of the write size, then closes.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  Sender(std::shared_ptr<Socket> socket, const std::vector<char>& buffer, uint64_t total, Run& run)
      : socket_(std::move(socket)), buffer_(buffer), left_(total), run_(run) {}

  void Start() {
    socket_->Connect([self = shared_from_this()](const Error& error) {
      if (error) {
        self->run_.Finished(0, error);
        return;
      }
      self->run_.Started();
      self->WriteNext();
    });
  }

 private:
  void WriteNext() {
    const std::size_t size = left_ < buffer_.size() ? left_ : buffer_.size();
    socket_->Write(
        std::make_shared<BuffersImpl>(Kestrova::ConstBuffer(buffer_.data(), size)),
        [self = shared_from_this(), size](const Error& error) { self->OnWritten(size, error); },
        Clock::NoDeadline());
  }

  void OnWritten(std::size_t size, const Error& error) {
    if (!error) {
      sent_ += size;
      left_ -= size;
      if (left_ > 0) {
        WriteNext();
        return;
      }
    }
    // Sends the close notification that ends the receiver's stream.
    socket_->Shutdown(KESTROVA_ERROR(0x980009, "Shutdown."));
    run_.Finished(sent_, error);
  }

  std::shared_ptr<Socket> socket_;
  const std::vector<char>& buffer_;
  uint64_t left_;
  uint64_t sent_ = 0;
  Run& run_;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void AcceptLoop(const std::shared_ptr<Listener>& listener, const std::shared_ptr<SSL_CTX>& context,
                const Options& options, Run& run, unsigned left) {
  listener->StartAcception(
      [listener, context, &options, &run, left](const std::shared_ptr<AsyncStream>& stream,
                                                const Error& error) {
        if (error) {
          run.Finished(0, error);
        } else {
          std::make_shared<Receiver>(std::make_shared<Socket>(stream, context), options.write, run)
              ->Start();
        }
        if (left > 1) {
          AcceptLoop(listener, context, options, run, left - 1);
        }
      },
      nullptr);
}

Error RunSide(const Options& options, Run& run) {
  Error result;
  const Error failure = Kestrova::InvokeCatchingError([&] {
    auto program = std::make_shared<Kestrova::Xml::Section>("FrontEndServer", nullptr);
    AddChild(program, "ThreadCount", std::to_string(options.threads));
    auto network = AddChild(program, "NetworkOptions");
    AddChild(network, "ThreadCount", std::to_string(options.units));
    AddChild(AddChild(network, "InterruptTimeout"), "Milliseconds", "100");

    Kestrova::Ssl::InitializeSslLibraryOnce();
    const std::shared_ptr<SSL_CTX> context = MakeContext(options);
    Kestrova::ThreadPool pool;
    pool.LoadConfiguration(*program);
    Kestrova::Network::Multiplexer multiplexer;
    multiplexer.LoadConfiguration(*program);
    pool.Start();
    multiplexer.Start();

    const EndPoint endpoint("127.0.0.1:" + std::to_string(options.port));
    std::shared_ptr<Listener> listener;
    const std::vector<char> buffer(options.write, 'x');
    if (options.send) {
      const uint64_t share = options.bytes / options.connections;
      for (unsigned i = 0; i < options.connections; ++i) {
        const uint64_t total =
            i + 1 < options.connections ? share : options.bytes - share * (options.connections - 1);
        auto tcp = std::make_shared<TcpSocket>(nullptr);
        tcp->BeginConnect(endpoint, [tcp, context, &buffer, total, &run](const Error& error) {
          if (error) {
            run.Finished(0, error);
            return;
          }
          std::make_shared<Sender>(std::make_shared<Socket>(tcp, context), buffer, total, run)
              ->Start();
        });
      }
    } else {
      listener = std::make_shared<Listener>();
      listener->Listen(endpoint);
      AcceptLoop(listener, context, options, run, options.connections);
      std::printf("listening on %d\n", options.port);
      std::fflush(stdout);
    }
    result = run.Wait();
    if (listener) {
      listener->Stop();
    }
    multiplexer.Stop();
    pool.Stop();
  });
  return failure ? failure : result;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  // A peer that goes mid-write must fail the write, not end the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  AsyncStream::SetDefaultTimeout(60ULL * 1000 * 1000 * 1000);

  Run run(options.connections);
  const Error error = RunSide(options, run);
  if (error) {
    std::fprintf(stderr, "tls_stream: %s\n", error.ToString().c_str());
    return 1;
  }
  const double seconds = run.Seconds();
  const double gigabytes = static_cast<double>(run.Bytes()) / 1e9;
  std::printf("%s: negotiated=%s bytes=%llu seconds=%.3f mb_per_s=%.1f cpu_s_per_gb=%.3f\n",
              options.send ? "send" : "receive", negotiated.c_str(),
              static_cast<unsigned long long>(run.Bytes()), seconds,
              seconds > 0 ? gigabytes * 1000 / seconds : 0.0,
              gigabytes > 0 ? CpuSeconds() / gigabytes : 0.0);
  return 0;
}
