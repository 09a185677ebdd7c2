// The floor of a TLS upload: the bare work a file server cannot avoid, with nothing of its
// own. The receiver accepts connections and gives each a thread that reads with blocking
// OpenSSL into one buffer of the sample size and write(2)s what arrived to a file of its own;
// the sender connects, writes its share of the bytes in writes of that size, and closes.
// bench/harness.py runs it beside the file server's CreateFile rows, on the same cores and
// the same tmpfs, as the figure the server's rows are ratios to.
//
//   tls_floor receive --port P --connections C --size BYTES --tls 1.0|1.3 --certificates DIR
//                     --directory OUT
//   tls_floor send    --port P --connections C --size BYTES --tls 1.0|1.3 --certificates DIR
//                     --bytes TOTAL
//
// DIR holds what config/make_certificates.sh makes; the receiver checks the client's
// certificate against ca.crt as the server does. 1.0 is TLS 1.0 with AES128-SHA at security
// level 0, 1.3 is TLS 1.3 with TLS_AES_128_GCM_SHA256. The receiver prints "listening on
// <port>" once it accepts, and at the end one line:
//   bytes=N seconds=S MB_per_s=R cpu_s_per_GB=X protocol=P cipher=Y
// (seconds from the first accepted connection to the last close; CPU: the process's user and
// system time per 1e9 bytes). The sender prints bytes and seconds. Exit status 1 on a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "rpc_load/openssl_errors.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Settings {
  bool receive = false;
  uint16_t port = 0;
  int connections = 1;
  std::size_t size = 262144;
  int version = 0;
  std::string certificates;
  std::string directory;
  uint64_t bytes = 0;
};

using Kestrova::Bench::OpenSslErrors;

int Usage() {
  std::fprintf(stderr,
               "Usage: tls_floor receive --port P --connections C --size BYTES --tls 1.0|1.3\n"
               "                 --certificates DIR --directory OUT\n"
               "       tls_floor send --port P --connections C --size BYTES --tls 1.0|1.3\n"
               "                 --certificates DIR --bytes TOTAL\n");
  return 2;
}

std::optional<Settings> ReadSettings(int argc, char** argv) {
  if (argc < 2) {
    return std::nullopt;
  }
  Settings settings;
  const std::string mode = argv[1];
  if (mode != "receive" && mode != "send") {
    return std::nullopt;
  }
  settings.receive = mode == "receive";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    const bool numeric = !value.empty() && *end == '\0';
    if (name == "--port" && numeric && number > 0 && number < 65536) {
      settings.port = static_cast<uint16_t>(number);
    } else if (name == "--connections" && numeric && number > 0 && number < 1000) {
      settings.connections = static_cast<int>(number);
    } else if (name == "--size" && numeric && number > 0 && number <= (1ULL << 30)) {
      settings.size = static_cast<std::size_t>(number);
    } else if (name == "--bytes" && numeric) {
      settings.bytes = number;
    } else if (name == "--tls" && (value == "1.0" || value == "1.3")) {
      settings.version = value == "1.0" ? TLS1_VERSION : TLS1_3_VERSION;
    } else if (name == "--certificates") {
      settings.certificates = value;
    } else if (name == "--directory") {
      settings.directory = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 != 0 || settings.port == 0 || settings.version == 0 ||
      settings.certificates.empty() || (settings.receive && settings.directory.empty())) {
    return std::nullopt;
  }
  return settings;
}

SSL_CTX* MakeContext(const Settings& settings) {
  SSL_CTX* context = SSL_CTX_new(settings.receive ? TLS_server_method() : TLS_client_method());
  const std::string& dir = settings.certificates;
  const std::string certificate = settings.receive ? dir + "/server.pem" : dir + "/client.crt";
  const std::string key = settings.receive ? dir + "/server.pem" : dir + "/client.key";
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, settings.version) != 1 ||
      SSL_CTX_set_max_proto_version(context, settings.version) != 1 ||
      SSL_CTX_set_cipher_list(context, "AES128-SHA:@SECLEVEL=0") != 1 ||
      SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256") != 1 ||
      SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(context, (dir + "/ca.crt").c_str(), nullptr) != 1) {
    std::fprintf(stderr, "tls_floor: the TLS settings: %s\n", OpenSslErrors().c_str());
    SSL_CTX_free(context);
    return nullptr;
  }
  if (settings.receive) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A sender that never reads would leave TLS 1.3 session tickets unread at its close, and
    // its kernel would reset the connection under the data still on its way.
    SSL_CTX_set_num_tickets(context, 0);
  }
  return context;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One connection of the receiver: reads until the peer's close, writing what came to `path`.
bool Serve(SSL_CTX* context, int fd, std::size_t size, const std::string& path,
           std::atomic<uint64_t>& received, std::string& protocol, std::string& cipher) {
  SSL* ssl = SSL_new(context);
  bool ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
  const int file = ok ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  ok = ok && file >= 0;
  if (ok) {
    protocol = SSL_get_version(ssl);
    cipher = SSL_get_cipher_name(ssl);
  }
  std::vector<char> buffer(size);
  while (ok) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) != 1) {
      ok = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
      break;
    }
    for (std::size_t written = 0; written < got;) {
      const ssize_t n = ::write(file, buffer.data() + written, got - written);
      if (n <= 0) {
        ok = false;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    received += got;
  }
  if (!ok) {
    std::fprintf(stderr, "tls_floor: a connection failed: %s\n", OpenSslErrors().c_str());
  }
  if (file >= 0) {
    ::close(file);
  }
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

int Receive(const Settings& settings, SSL_CTX* context) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(settings.port);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "tls_floor: cannot listen on %u\n", settings.port);
    return 1;
  }
  std::printf("listening on %u\n", settings.port);
  std::fflush(stdout);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  std::vector<std::string> protocols(static_cast<std::size_t>(settings.connections));
  std::vector<std::string> ciphers(static_cast<std::size_t>(settings.connections));
  SteadyClock::time_point start;
  const double cpu_before = CpuSeconds();
  for (int c = 0; c < settings.connections; ++c) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      failed = true;
      break;
    }
    if (c == 0) {
      start = SteadyClock::now();
    }
    const std::string path = settings.directory + "/floor." + std::to_string(c);
    threads.emplace_back([&, fd, path, c] {
      if (!Serve(context, fd, settings.size, path, received, protocols[static_cast<std::size_t>(c)],
                 ciphers[static_cast<std::size_t>(c)])) {
        failed = true;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  ::close(listener);
  const double bytes = static_cast<double>(received.load());
  std::printf("bytes=%llu seconds=%.3f MB_per_s=%.1f cpu_s_per_GB=%.3f protocol=%s cipher=%s\n",
              static_cast<unsigned long long>(received.load()), seconds, bytes / seconds / 1e6,
              bytes > 0 ? cpu / (bytes / 1e9) : 0.0, protocols[0].c_str(), ciphers[0].c_str());
  return failed ? 1 : 0;
}

bool SendOne(const Settings& settings, SSL_CTX* context, uint64_t bytes) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(settings.port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "tls_floor: cannot connect to %u\n", settings.port);
    if (fd >= 0) {
      ::close(fd);
    }
    return false;
  }
  SSL* ssl = SSL_new(context);
  bool ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
  std::vector<char> buffer(settings.size, '\x5A');
  while (ok && bytes > 0) {
    const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(bytes, buffer.size()));
    std::size_t written = 0;
    ok = SSL_write_ex(ssl, buffer.data(), size, &written) == 1 && written == size;
    bytes -= size;
  }
  if (ok) {
    SSL_shutdown(ssl);
    // Waits for the receiver's close, so that every byte was read before this side goes.
    char rest[256];
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
  } else {
    std::fprintf(stderr, "tls_floor: sending failed: %s\n", OpenSslErrors().c_str());
  }
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

int Send(const Settings& settings, SSL_CTX* context) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = SteadyClock::now();
  const auto count = static_cast<uint64_t>(settings.connections);
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t share = settings.bytes / count + (c < settings.bytes % count ? 1 : 0);
    threads.emplace_back([&, share] {
      if (!SendOne(settings, context, share)) {
        failed = true;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::printf("bytes=%llu seconds=%.3f\n", static_cast<unsigned long long>(settings.bytes),
              seconds);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Settings> settings = ReadSettings(argc, argv);
  if (!settings) {
    return Usage();
  }
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = MakeContext(*settings);
  if (context == nullptr) {
    return 1;
  }
  const int status = settings->receive ? Receive(*settings, context) : Send(*settings, context);
  SSL_CTX_free(context);
  return status;
}
