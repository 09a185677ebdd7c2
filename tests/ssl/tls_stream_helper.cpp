/*
 * Runs TLS sockets over real descriptors with a live thread pool and multiplexer, and watches how
 * they behave. A pair of connected descriptors goes into MakeTlsSockets, which wraps each in a
 * DescriptorStream under an Ssl::Socket; Handshake then starts both ends and waits on their
 * Completions. The inner stream fails the test when data goes through it and records shutdowns for
 * a waiting test. OverlapCountingIo wraps the OpenSSL calls to detect those that run at the same
 * time.
 */
#include "tls_stream_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/thread_pool_helper.h"
#include "common/xmlloader.h"

namespace Kestrova::Testing {
namespace {

std::shared_ptr<Xml::Section> AddChild(const std::shared_ptr<Xml::Section>& parent,
                                       const std::string& name, const std::string& text = "") {
  auto child = std::make_shared<Xml::Section>(name, parent);
  child->AppendText(text);
  parent->AddChild(child);
  return child;
}

void SetNonBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::runtime_error("cannot make a descriptor non-blocking");
  }
}

void SetBufferSize(int descriptor, int option, int size) {
  if (setsockopt(descriptor, SOL_SOCKET, option, &size, sizeof size) != 0) {
    throw std::runtime_error("setsockopt failed");
  }
}

}  // namespace

StartedNetwork::StartedNetwork(unsigned units)
    : pool_(std::make_unique<StartedThreadPool>(kWorkers)),
      multiplexer_(std::make_unique<Network::Multiplexer>()) {
  auto section = std::make_shared<Xml::Section>("FrontEndServer", nullptr);
  auto options = AddChild(section, "NetworkOptions");
  AddChild(options, "ThreadCount", std::to_string(units));
  AddChild(AddChild(options, "InterruptTimeout"), "Milliseconds", "10");
  multiplexer_->LoadConfiguration(*section);
  multiplexer_->Start();
  // The server blocks SIGPIPE in every thread; a TLS write to a gone peer must fail as there.
  signal(SIGPIPE, SIG_IGN);
}

StartedNetwork::~StartedNetwork() {
  // The completions still running may free the test's last sockets, and with them their
  // descriptors: that must be over (every worker asleep on an empty queue) before the stop
  // takes the descriptors out of the epoll set.
  const Clock::time_point give_up = Clock::now() + kEventTimeout;
  while (pool_->Get().SleepingWorkersForTest() != kWorkers && Clock::now() < give_up) {
    std::this_thread::yield();
  }
  multiplexer_->Stop();
  // Reset by hand because members are destroyed in reverse order of declaration, which would take
  // the multiplexer away before the pool.
  pool_.reset();
}

DescriptorStream::~DescriptorStream() {
  close(descriptor_);
}

// The callback is neither run nor kept, here and in the other refused operations, so the reported
// failure is the only sign; a caller waiting for completion would wait in vain.
void DescriptorStream::Write(const std::shared_ptr<Network::Buffers>& /*buffers*/,
                             std::function<void(const Error&)>&& /*callback*/,
                             const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "a TLS socket wrote through its inner stream";
}

void DescriptorStream::Read(const std::shared_ptr<Network::Buffers>& /*buffers*/,
                            std::function<void(const Error&)>&& /*callback*/,
                            const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "a TLS socket read through its inner stream";
}

void DescriptorStream::WatchRead(std::function<void(const Error&)>&& /*callback*/,
                                 const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "not used by these tests";
}

void DescriptorStream::WatchWrite(std::function<void(const Error&)>&& /*callback*/,
                                  const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "not used by these tests";
}

void DescriptorStream::SendFile(const FileRange& /*range*/,
                                std::function<void(const Error&)>&& /*callback*/,
                                const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "a TLS socket sent a file through its inner stream";
}

void DescriptorStream::ReadFile(const FileRange& /*range*/,
                                std::function<void(const Error&)>&& /*callback*/,
                                const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "a TLS socket received a file through its inner stream";
}

Network::EndPoint DescriptorStream::GetPeer() {
  ADD_FAILURE() << "not used by these tests";
  return {};
}

void DescriptorStream::Shutdown(const Error& reason) {
  // The step tests run sockets without a multiplexer.
  if (Network::Multiplexer* multiplexer = Module<Network::Multiplexer>::instance.load()) {
    multiplexer->Cancel(descriptor_, reason);
  }
  ::shutdown(descriptor_, SHUT_WR);
  // Counted last, so a test woken by this call finds the sending side already shut. Only the first
  // reason is kept: two calls with codes 5 and 7 leave a count of 2 and the code 5.
  const std::lock_guard<std::mutex> lock(mutex_);
  if (shutdowns_++ == 0) {
    first_code_ = reason.GetCode();
  }
  condition_.notify_all();
}

void DescriptorStream::SetSendBufferSize(int size) {
  SetBufferSize(descriptor_, SO_SNDBUF, size);
}

void DescriptorStream::SetReceiveBufferSize(int size) {
  SetBufferSize(descriptor_, SO_RCVBUF, size);
}

int DescriptorStream::WaitForShutdowns(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // On a timeout the count returned is below `count`, so the caller must compare it.
  condition_.wait_for(lock, kEventTimeout, [this, count] { return shutdowns_ >= count; });
  return shutdowns_;
}

uint32_t DescriptorStream::FirstShutdownCode() {
  // A first shutdown whose reason has code 0 looks the same as none; the count from
  // WaitForShutdowns tells them apart.
  const std::lock_guard<std::mutex> lock(mutex_);
  return first_code_;
}

std::pair<int, int> MakeUnixPair() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {ends[0], ends[1]};
}

std::pair<int, int> MakeTcpPair() {
  const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one; getsockname below reads it back into
  // `address` for the client to connect to.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listening, 1) != 0 ||
      getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on the loopback address");
  }
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A single thread can connect before it accepts, since the kernel completes the connection into
  // the listen queue. The socket is still blocking here: a non-blocking connect could return
  // before it is done and be taken as a failure.
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("cannot connect on the loopback address");
  }
  const int server = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  close(listening);
  if (server < 0) {
    throw std::runtime_error("cannot accept on the loopback address");
  }
  SetNonBlocking(server);
  SetNonBlocking(client);
  return {server, client};
}

Completion::Completion() : state_(std::make_shared<State>()) {}

std::function<void(const Error&)> Completion::Callback() const {
  // The lambda holds the state itself, not the Completion, so a callback that arrives after Wait
  // gave up and the Completion is gone still writes to live memory.
  return [state = state_](const Error& error) {
    const std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_FALSE(state->done) << "a completion ran twice";
    state->done = true;
    state->error = error;
    state->condition.notify_all();
  };
}

Error Completion::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The flag is never cleared: a callback that ran earlier ends the wait at once, and a second
  // Wait gives the same result.
  if (!state_->condition.wait_for(lock, kEventTimeout, [this] { return state_->done; })) {
    return KESTROVA_ERROR(0x980190, "Test completion lost.");
  }
  return state_->error;
}

bool Completion::IsDone() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->done;
}

TlsSockets MakeTlsSockets(const std::pair<int, int>& descriptors,
                          const std::shared_ptr<SSL_CTX>& server_context,
                          const std::shared_ptr<SSL_CTX>& client_context) {
  TlsSockets sockets;
  // Each stream takes over its descriptor and closes it when destroyed, so the caller must not
  // close them. The first of the pair becomes the server.
  sockets.server_inner = std::make_shared<DescriptorStream>(descriptors.first);
  sockets.client_inner = std::make_shared<DescriptorStream>(descriptors.second);
  sockets.server = std::make_shared<Ssl::Socket>(sockets.server_inner, server_context);
  sockets.client = std::make_shared<Ssl::Socket>(sockets.client_inner, client_context);
  return sockets;
}

std::pair<Error, Error> Handshake(const TlsSockets& sockets) {
  const Completion accepted;
  const Completion connected;
  sockets.server->Accept(accepted.Callback());
  sockets.client->Connect(connected.Callback());
  return {accepted.Wait(), connected.Wait()};
}

// Both the entry and the exit of a call look at how many calls are inside. If A enters (0 before),
// B enters (1), A leaves (2) and B leaves (1), the entry of B and the exit of A each add one, so a
// single crossing counts 2. A test should look for zero, not for an exact number.
class OverlapCountingIo::Scope {
 public:
  explicit Scope(OverlapCountingIo& io) : io_(io) {
    io_.calls_.fetch_add(1);
    if (io_.inside_.fetch_add(1) != 0) {
      io_.overlaps_.fetch_add(1);
    }
  }

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  ~Scope() {
    if (io_.inside_.fetch_sub(1) != 1) {
      io_.overlaps_.fetch_add(1);
    }
  }

 private:
  OverlapCountingIo& io_;
};

int OverlapCountingIo::Read(SSL* connection, void* data, int size) {
  const Scope scope(*this);
  return SSL_read(connection, data, size);
}

int OverlapCountingIo::Write(SSL* connection, const void* data, int size) {
  const Scope scope(*this);
  return SSL_write(connection, data, size);
}

// Counted like a read or write, since SSL_get_error looks at the same connection object. It also
// depends on the calling thread's error queue, so it must run on the thread that made the failed
// call.
int OverlapCountingIo::Classify(SSL* connection, int result) {
  const Scope scope(*this);
  return SSL_get_error(connection, result);
}

}  // namespace Kestrova::Testing
