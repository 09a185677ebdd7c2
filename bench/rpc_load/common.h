// What every mode of rpc_load shares: the settings of a run, the request ids, the frame
// helpers and the blocking connection of the modes that run one thread per connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "openssl_errors.h"

namespace Kestrova::RpcLoad {

using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t kEchoRequestId = 0x00000000DE300001;
constexpr uint64_t kGetFileSizeRequestId = 0x4b77d3a9f86546f7;
constexpr uint64_t kReadFileRequestId = 0xcd4348aa14506957;
constexpr uint64_t kGetFileInfoListRequestId = 0x47fa157df7d1ccb7;
constexpr uint64_t kLockFileRequestId = 0x75197f49275c44b9;
constexpr uint64_t kCreateFileRequestId = 0xb39be649352837a0;
constexpr uint64_t kAppendFileRequestId = 0x0d8e9ea8488a4549;
constexpr uint64_t kDeleteFileRequestId = 0xa164c38b156b6f33;
constexpr uint64_t kUnlockFileRequestId = 0xae9dd83cb44e4aca;
// How long the requests in flight at the end may take to be answered.
constexpr std::chrono::seconds kDrainLimit{10};

struct Settings {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int connections = 1;
  int depth = 1;
  int threads = 1;
  double seconds = 2;
  bool seconds_set = false;
  // GetFileSize instead of the echo.
  bool file_size = false;
  // ReadFile instead of the echo.
  bool read = false;
  uint64_t offset = 0;
  uint64_t size = 0;
  bool offset_set = false;
  bool size_set = false;
  // GetFileInfoList of `prefix` instead of the echo.
  bool list = false;
  std::string prefix;
  bool prefix_set = false;
  // CreateFile writes instead of short requests.
  bool create = false;
  uint64_t bytes = 0;
  std::size_t sample = 262144;
  // AppendFile streams instead of short requests.
  bool append = false;
  // DeleteFile without a lock (the metadata server's lock and unlock around each) instead of
  // the echo.
  bool delete_file = false;
  // LockFile, CreateFile of --bytes (4096 when unset), UnlockFile, over and over.
  bool cycle = false;
  bool bytes_set = false;
  // Idle mode: one GetFileSize per connection, then the connections held until the end.
  bool idle = false;
  // Idle mode: each connection opens once the one before it has its answer (per thread),
  // instead of all at once.
  bool one_at_a_time = false;
  bool arrival_set = false;
  // HTTP/1.1 over the same connections: a ranged GET or a PUT of --bytes.
  bool http_get = false;
  bool http_put = false;
  // HTTP GETs of `path` instead of frames.
  bool http = false;
  std::size_t message = 65536;
  std::size_t payload = 12;
  bool payload_set = false;
  std::string path;
  std::string sub;
  bool path_set = false;
  bool sub_set = false;
  bool tls = false;
  int version = TLS1_3_VERSION;
  std::string certificate;
  std::string key;
  std::string ciphers;
  std::string suites;
};

inline void PutLittleEndian(std::string& bytes, uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

inline uint64_t GetLittleEndian(const char* bytes, std::size_t size) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return value;
}

using Bench::OpenSslErrors;

// The one client context of the run; nullptr with a message when it cannot be made.
SSL_CTX* MakeContext(const Settings& settings);

// The settings of the command line; nullopt when they are wrong or do not fit together.
std::optional<Settings> ReadSettings(int argc, char** argv);

// Prints the usage; returns the exit status for it.
int Usage();

// The nearest-rank percentile of `latencies` (nanoseconds), in microseconds; 0 when empty.
double PercentileMicroseconds(std::vector<uint32_t>& latencies, double fraction);

// One connection of the create run: blocking reads and writes, over TLS or not.
class BlockingConnection {
 public:
  BlockingConnection() = default;
  BlockingConnection(const BlockingConnection&) = delete;
  BlockingConnection& operator=(const BlockingConnection&) = delete;

  ~BlockingConnection() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  bool Open(const Settings& settings, SSL_CTX* context) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(settings.port);
    if (inet_pton(AF_INET, settings.host.c_str(), &address.sin_addr) != 1) {
      return Fail("not a numeric IPv4 address: " + settings.host);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return Fail(std::string("connect: errno ") + std::to_string(errno));
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (context == nullptr) {
      return true;
    }
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
      return Fail("TLS handshake: " + OpenSslErrors());
    }
    return true;
  }

  bool Write(const char* data, std::size_t size) {
    while (size > 0) {
      std::size_t done = 0;
      if (ssl_ != nullptr) {
        if (SSL_write_ex(ssl_, data, size, &done) != 1) {
          return Fail("SSL_write: " + OpenSslErrors());
        }
      } else {
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
          return Fail(std::string("send: errno ") + std::to_string(errno));
        }
        done = static_cast<std::size_t>(n);
      }
      data += done;
      size -= done;
    }
    return true;
  }

  bool Read(char* data, std::size_t size) {
    while (size > 0) {
      std::size_t done = 0;
      if (ssl_ != nullptr) {
        if (SSL_read_ex(ssl_, data, size, &done) != 1) {
          return Fail("SSL_read: " + OpenSslErrors());
        }
      } else {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n <= 0) {
          return Fail(n == 0 ? "the server closed the connection"
                             : std::string("recv: errno ") + std::to_string(errno));
        }
        done = static_cast<std::size_t>(n);
      }
      data += done;
      size -= done;
    }
    return true;
  }

  // Reads what has arrived, at least one byte, at most `size`; false at the end or on an error.
  bool ReadSome(char* data, std::size_t size, std::size_t& got) {
    got = 0;
    if (ssl_ != nullptr) {
      return SSL_read_ex(ssl_, data, size, &got) == 1 || Fail("SSL_read: " + OpenSslErrors());
    }
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n <= 0) {
      return Fail(n == 0 ? "the server closed the connection"
                         : std::string("recv: errno ") + std::to_string(errno));
    }
    got = static_cast<std::size_t>(n);
    return true;
  }

  std::optional<uint64_t> ReadNumber(std::size_t size) {
    char bytes[8];
    if (!Read(bytes, size)) {
      return std::nullopt;
    }
    return GetLittleEndian(bytes, size);
  }

  std::string Protocol() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : "tcp"; }

  std::string Cipher() const { return ssl_ != nullptr ? SSL_get_cipher_name(ssl_) : "none"; }

  const std::string& Error() const { return error_; }

 private:
  bool Fail(const std::string& reason) {
    error_ = reason;
    return false;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string error_;
};

inline void PutString(std::string& bytes, const std::string& text) {
  PutLittleEndian(bytes, text.size(), 4);
  bytes += text;
}

// The share of `bytes` that connection `index` of `count` takes: an even part, the first ones
// one byte more while a remainder is left.
inline uint64_t ShareOf(uint64_t bytes, int count, int index) {
  const auto all = static_cast<uint64_t>(count);
  return bytes / all + (static_cast<uint64_t>(index) < bytes % all ? 1 : 0);
}

// Opens `connection` for one connection's run, whose `result` has the members error, protocol
// and cipher: the protocol and cipher noted, or false with "connect: <reason>" as the error.
template <class Result>
bool OpenForResult(BlockingConnection& connection, const Settings& settings, SSL_CTX* context,
                   Result& result) {
  if (!connection.Open(settings, context)) {
    result.error = "connect: " + connection.Error();
    return false;
  }
  result.protocol = connection.Protocol();
  result.cipher = connection.Cipher();
  return true;
}

// Prints the error of every connection that failed ("rpc_load: connection <index>: <error>");
// true when none did.
template <class Result>
bool ReportFailures(const std::vector<Result>& results) {
  bool ok = true;
  for (std::size_t c = 0; c < results.size(); ++c) {
    if (!results[c].error.empty()) {
      std::fprintf(stderr, "rpc_load: connection %zu: %s\n", c, results[c].error.c_str());
      ok = false;
    }
  }
  return ok;
}

// Runs `run(index)` on one thread per connection and gathers what each returns.
template <class Result, class Run>
std::vector<Result> OnThreads(int connections, const Run& run) {
  std::vector<Result> results(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&results, &run, c] { results[static_cast<std::size_t>(c)] = run(c); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return results;
}

// The modes, one file each: pipelined.cpp (echo, size, list, delete, idle, read, http),
// file_streams.cpp (create, cycle), http_streams.cpp (http-get, http-put), append.cpp.
int RunPipelined(const Settings& settings, SSL_CTX* context);
int RunCreate(const Settings& settings, SSL_CTX* context);
int RunCycle(const Settings& settings, SSL_CTX* context);
int RunHttp(const Settings& settings, SSL_CTX* context);
int RunAppend(const Settings& settings, SSL_CTX* context);

}  // namespace Kestrova::RpcLoad
