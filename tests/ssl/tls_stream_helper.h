#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "network/async_stream.h"
#include "network/multiplexer.h"
#include "ssl/socket_ssl.h"

namespace Kestrova::Testing {

// The process-wide pool (4 workers) and multiplexer (`units` epoll units waiting at most
// 10 ms), started for the life of this object and stopped as the server stops them: the
// multiplexer first, then the pool, which still runs the completions of the cancelled
// operations while the multiplexer exists; only then is the multiplexer destroyed.
class StartedNetwork {
 public:
  explicit StartedNetwork(unsigned units = 2);
  StartedNetwork(const StartedNetwork&) = delete;
  StartedNetwork& operator=(const StartedNetwork&) = delete;
  ~StartedNetwork();

 private:
  static constexpr std::size_t kWorkers = 4;

  std::unique_ptr<StartedThreadPool> pool_;
  std::unique_ptr<Network::Multiplexer> multiplexer_;
};

// The inner stream of the TLS tests: one connected descriptor that it owns, with the TCP
// socket's Shutdown (pending operations cancelled, sending side shut) and nothing else. It
// counts its shutdowns, so a test can wait for the TLS close to reach it.
class DescriptorStream : public Network::AsyncStream {
 public:
  explicit DescriptorStream(int descriptor) : descriptor_(descriptor) {}

  ~DescriptorStream() override;

  void Write(const std::shared_ptr<Network::Buffers>& buffers,
             std::function<void(const Error&)>&& callback,
             const Clock::time_point& deadline) override;
  void Read(const std::shared_ptr<Network::Buffers>& buffers,
            std::function<void(const Error&)>&& callback,
            const Clock::time_point& deadline) override;
  void WatchRead(std::function<void(const Error&)>&& callback,
                 const Clock::time_point& deadline) override;
  void WatchWrite(std::function<void(const Error&)>&& callback,
                  const Clock::time_point& deadline) override;
  void SendFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                const Clock::time_point& deadline) override;
  void ReadFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                const Clock::time_point& deadline) override;
  Network::EndPoint GetPeer() override;

  int GetHandle() override { return descriptor_; }

  void Shutdown(const Error& reason) override;
  void SetSendBufferSize(int size) override;
  void SetReceiveBufferSize(int size) override;

  // Waits until Shutdown has been called at least `count` times; returns how often it was.
  int WaitForShutdowns(int count);
  // The code of the first Shutdown's reason, 0 before it.
  uint32_t FirstShutdownCode();

 private:
  const int descriptor_;
  std::mutex mutex_;
  std::condition_variable condition_;
  int shutdowns_ = 0;
  uint32_t first_code_ = 0;
};

// Two connected descriptors: a socket pair (AF_UNIX), or a loopback TCP connection.
std::pair<int, int> MakeUnixPair();
std::pair<int, int> MakeTcpPair();

// A completion that a test waits for.
class Completion {
 public:
  Completion();
  // The callback to hand to an operation; call it once.
  std::function<void(const Error&)> Callback() const;
  // Waits for the callback; a lost one gives 0x980190 "Test completion lost.".
  Error Wait() const;
  bool IsDone() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    Error error;
  };

  std::shared_ptr<State> state_;
};

// Both ends of a TLS connection over two DescriptorStreams.
struct TlsSockets {
  std::shared_ptr<Ssl::Socket> server;
  std::shared_ptr<Ssl::Socket> client;
  std::shared_ptr<DescriptorStream> server_inner;
  std::shared_ptr<DescriptorStream> client_inner;
};

TlsSockets MakeTlsSockets(const std::pair<int, int>& descriptors,
                          const std::shared_ptr<SSL_CTX>& server_context,
                          const std::shared_ptr<SSL_CTX>& client_context);

// Runs Accept and Connect at once; returns their results (server, client).
std::pair<Error, Error> Handshake(const TlsSockets& sockets);

// A test seam that hands every read and write to OpenSSL and counts the calls into one
// connection object that overlap in time.
class OverlapCountingIo : public Ssl::TlsIoForTest {
 public:
  int Read(SSL* connection, void* data, int size) override;
  int Write(SSL* connection, const void* data, int size) override;
  int Classify(SSL* connection, int result) override;

  uint64_t Calls() const { return calls_.load(); }

  uint64_t Overlaps() const { return overlaps_.load(); }

 private:
  // Entered around each call; a call that finds another inside is an overlap.
  class Scope;
  std::atomic<int> inside_{0};
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> overlaps_{0};
};

}  // namespace Kestrova::Testing
