// The append mode: one AppendFile stream per connection, each on a thread of its own.
#include <algorithm>
#include <cstring>
#include <memory>

#include "common.h"

namespace Kestrova::RpcLoad {
namespace {

// One blocking connection of the append mode.
class AppendConnection {
 public:
  // Keeps a reference to the settings and a borrowed context, so both must outlive the connection;
  // a null context means plain TCP. Nothing is opened until Run.
  AppendConnection(const Settings& settings, SSL_CTX* context)
      : settings_(settings), context_(context) {}

  AppendConnection(const AppendConnection&) = delete;
  AppendConnection& operator=(const AppendConnection&) = delete;

  // SSL_set_fd leaves the socket to the caller, so SSL_free does not close it and the close here
  // is needed. Either part may be unset when Connect stopped early.
  ~AppendConnection() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  // Appends `bytes` to `path`; "" on success, else the reason.
  std::string Run(const std::string& path, uint64_t bytes) {
    if (!Connect()) {
      return error_;
    }
    std::string start;
    PutLittleEndian(start, kAppendFileRequestId, 8);
    PutLittleEndian(start, 0, 4);  // sub ""
    PutLittleEndian(start, path.size(), 4);
    start += path;
    PutLittleEndian(start, 0, 8);  // no lock
    start.push_back('\0');         // no pad
    std::string answer;
    // The request is answered first by a 4-byte code, and only code 0 is followed by the 16 bytes
    // read next.
    if (!Write(start) || !Read(4, &answer)) {
      return error_;
    }
    if (GetLittleEndian(answer.data(), 4) != 0) {
      return "refused with code " + std::to_string(GetLittleEndian(answer.data(), 4));
    }
    if (!Read(16, &answer)) {
      return error_;
    }
    // The second eight bytes are the base the answers count from: a base of 100 and 50 bytes to
    // append give an end of 150, which the loop below waits for.
    const uint64_t end = GetLittleEndian(answer.data() + 8, 8) + bytes;
    std::string message;
    const std::string payload(settings_.message, 'a');
    // Each message is a zero byte, a 4-byte size and the data. With 150000 bytes and messages of
    // 65536, the sizes are 65536, 65536 and 18928; with zero bytes only the closing message goes
    // out.
    for (uint64_t sent = 0; sent < bytes;) {
      const uint64_t size = std::min<uint64_t>(payload.size(), bytes - sent);
      message.clear();
      message.push_back('\0');
      PutLittleEndian(message, size, 4);
      message.append(payload, 0, size);
      if (!Write(message)) {
        return error_;
      }
      sent += size;
    }
    // The explicit length keeps the four zero bytes, the size field of a message without data; a
    // plain literal would end after the first byte.
    if (!Write(std::string("\x01\0\0\0\0", 5))) {
      return error_;
    }
    // The answers waited while the data left; each is read now, the last one is the flush's.
    for (;;) {
      std::string header;
      if (!Read(5, &header)) {
        return error_;
      }
      const uint64_t size = GetLittleEndian(header.data() + 1, 4);
      std::string body;
      // The size is checked before Read allocates for it, so a bad header cannot ask for a huge
      // buffer.
      if (size > 8 || !Read(size, &body)) {
        return size > 8 ? "an answer of " + std::to_string(size) + " bytes" : error_;
      }
      // A body shorter than eight bytes still decodes as a code, and an empty one gives 0.
      if (header[0] != 1 || size != 8) {
        return "an error answer, code " + std::to_string(GetLittleEndian(body.data(), size));
      }
      // Answers below the end cover only part of the data, so reading goes on until one reaches
      // it.
      if (GetLittleEndian(body.data(), 8) >= end) {
        return "";
      }
    }
  }

  std::string Protocol() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : "tcp"; }

  std::string Cipher() const { return ssl_ != nullptr ? SSL_get_cipher_name(ssl_) : "-"; }

 private:
  bool Fail(const std::string& reason) {
    error_ = reason;
    return false;
  }

  // Takes numeric addresses only, IPv4 first and then IPv6; a host name fails without a lookup.
  // The descriptor and the TLS session go straight into members, so the destructor releases them
  // whichever step fails.
  bool Connect() {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, settings_.host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(settings_.port);
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, settings_.host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(settings_.port);
      length = sizeof *v6;
    } else {
      return Fail("not a numeric address: " + settings_.host);
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      return Fail(std::string("connect: ") + std::strerror(errno));
    }
    // Without Nagle's delay the short closing message need not wait for earlier data to be
    // acknowledged.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (context_ == nullptr) {
      return true;
    }
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
      return Fail("TLS handshake: " + OpenSslErrors());
    }
    return true;
  }

  // Loops because a send may take only part of the bytes, also over TLS, where MakeContext enables
  // partial writes. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  bool Write(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const std::size_t left = bytes.size() - sent;
      const long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(left))
                                     : ::send(fd_, bytes.data() + sent, left, MSG_NOSIGNAL);
      if (n <= 0) {
        return Fail("write: " + (ssl_ != nullptr ? OpenSslErrors() : std::strerror(errno)));
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Fills exactly `size` bytes, replacing what the string held, so callers can reuse one string.
  // An end of stream before that is a failure; a size of 0 succeeds at once.
  bool Read(std::size_t size, std::string* bytes) {
    bytes->assign(size, '\0');
    for (std::size_t got = 0; got < size;) {
      const std::size_t left = size - got;
      const long n = ssl_ != nullptr ? SSL_read(ssl_, bytes->data() + got, static_cast<int>(left))
                                     : ::recv(fd_, bytes->data() + got, left, 0);
      if (n <= 0) {
        return Fail("read: the connection ended");
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  const Settings& settings_;
  SSL_CTX* context_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string error_;
};

}  // namespace

int RunAppend(const Settings& settings, SSL_CTX* context) {
  std::vector<std::unique_ptr<AppendConnection>> connections;
  // One slot per thread, sized up front, so the threads write their results without a lock.
  std::vector<std::string> errors(static_cast<std::size_t>(settings.connections));
  for (int k = 0; k < settings.connections; ++k) {
    connections.push_back(std::make_unique<AppendConnection>(settings, context));
  }
  // The clock starts before any thread runs, so connecting and the TLS handshake count in the
  // elapsed time.
  const auto start = SteadyClock::now();
  std::vector<std::thread> running;
  for (int k = 0; k < settings.connections; ++k) {
    const uint64_t share = ShareOf(settings.bytes, settings.connections, k);
    // `k` and `share` are copied because the loop moves on while the thread runs. Each connection
    // appends to its own path: "log" becomes "log0", "log1" and so on.
    running.emplace_back([&, k, share] {
      errors[static_cast<std::size_t>(k)] =
          connections[static_cast<std::size_t>(k)]->Run(settings.path + std::to_string(k), share);
    });
  }
  for (std::thread& thread : running) {
    thread.join();
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  bool failed = false;
  for (const std::string& error : errors) {
    if (!error.empty()) {
      std::fprintf(stderr, "rpc_load: append: %s\n", error.c_str());
      failed = true;
    }
  }
  // A megabyte is 10^6 bytes here. Protocol and cipher are those of connection 0, so at least one
  // connection must exist.
  std::printf("bytes=%llu seconds=%.3f mb_per_s=%.1f connections=%d protocol=%s cipher=%s\n",
              static_cast<unsigned long long>(settings.bytes), elapsed,
              static_cast<double>(settings.bytes) / 1e6 / elapsed, settings.connections,
              connections[0]->Protocol().c_str(), connections[0]->Cipher().c_str());
  return failed ? 1 : 0;
}

}  // namespace Kestrova::RpcLoad
