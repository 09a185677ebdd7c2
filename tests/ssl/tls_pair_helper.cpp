/*
 * Runs both ends of a TLS handshake inside one process and takes errors apart for tests to
 * inspect. TlsPair ties two connection objects to a socket pair, and Handshake drives each end on
 * its own thread through DriveTls, which alternates OpenSSL calls with poll. A peer check follows
 * only a handshake that succeeded. ParamsOf replays an error's parameters into a CollectingParser,
 * which sorts them by type.
 */
#include "tls_pair_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/thread_pool_helper.h"

namespace Kestrova::Testing {

TlsPair::TlsPair(SSL_CTX* server_context, SSL_CTX* client_context)
    : server_(SSL_new(server_context), &SSL_free), client_(SSL_new(client_context), &SSL_free) {
  // The server blocks SIGPIPE in every thread from its start; a test writing to a closed end
  // (an alert after the peer went) must see EPIPE as the server does, not die.
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (!server_ || !client_ || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) {
    throw std::runtime_error("cannot make the TLS pair");
  }
  server_fd_ = ends[0];
  client_fd_ = ends[1];
  // SSL_set_fd leaves the descriptors with this class: SSL_free does not close them, so the
  // destructor has to.
  if (SSL_set_fd(server_.get(), server_fd_) != 1 || SSL_set_fd(client_.get(), client_fd_) != 1) {
    throw std::runtime_error("cannot attach the TLS pair");
  }
}

TlsPair::~TlsPair() {
  CloseServerFd();
  if (client_fd_ >= 0) {
    close(client_fd_);
  }
}

void TlsPair::CloseServerFd() {
  if (server_fd_ >= 0) {
    close(server_fd_);
    // Marks the end as closed, so the destructor does not close a number that the system may have
    // given to another file since.
    server_fd_ = -1;
  }
}

Error DriveTls(SSL* connection, int fd, const Error& base, const std::function<int()>& call) {
  // One deadline is shared by the steps, so each wait gets only the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  for (;;) {
    const int result = call();
    if (result > 0) {
      return {};
    }
    bool want_write = false;
    Error step_error = base;
    try {
      if (Ssl::HandleResult(connection, result, want_write, step_error)) {
        return {};
      }
    } catch (const Error& error) {
      return error;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, static_cast<short>(want_write ? POLLOUT : POLLIN), 0};
    // The wait is clamped to 0 because a negative timeout makes poll wait without limit. Past the
    // deadline a descriptor that is ready still gets another step; only one that is not ready
    // times out. An interrupted poll just repeats the call.
    const int ready = poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready == 0) {
      return KESTROVA_ERROR(0x980190, "Test handshake timed out.");
    }
    if (ready < 0 && errno != EINTR) {
      return KESTROVA_ERROR(0x980190, "Test poll failed.");
    }
  }
}

std::pair<Error, Error> RunBothSides(const std::function<Error()>& server,
                                     const std::function<Error()>& client) {
  Error server_result;
  Error client_result;
  // Each side needs the other's bytes to go on, so neither can run to its end first. The callbacks
  // must return their errors: an exception leaving a thread function would end the process. The
  // results are read only after both joins.
  std::thread server_thread([&] { server_result = server(); });
  std::thread client_thread([&] { client_result = client(); });
  server_thread.join();
  client_thread.join();
  return {server_result, client_result};
}

TlsPair::Outcome TlsPair::Handshake() {
  Outcome outcome;
  SSL* const server = server_.get();
  SSL* const client = client_.get();
  const int server_fd = server_fd_;
  const int client_fd = client_fd_;
  const Error accept_base = KESTROVA_ERROR(0x9800C8, "SSL_accept");
  const Error connect_base = KESTROVA_ERROR(0x9800C8, "SSL_connect");
  std::tie(outcome.server, outcome.client) = RunBothSides(
      [&] {
        Error result =
            DriveTls(server, server_fd, accept_base, [server] { return SSL_accept(server); });
        if (result.GetCode() == 0) {
          result = InvokeCatchingError([&] { Ssl::CheckAcceptedPeer(server, outcome.user_data); });
        }
        if (result.GetCode() != 0) {
          // The other side may be waiting in poll for bytes that will not come; the shutdown wakes
          // it with an end of stream instead of leaving it to time out.
          shutdown(server_fd, SHUT_RDWR);
        }
        return result;
      },
      [&] {
        Error result =
            DriveTls(client, client_fd, connect_base, [client] { return SSL_connect(client); });
        if (result.GetCode() == 0) {
          result = InvokeCatchingError([&] { Ssl::CheckConnectedPeer(client); });
        }
        if (result.GetCode() != 0) {
          shutdown(client_fd, SHUT_RDWR);
        }
        return result;
      });
  return outcome;
}

namespace {

// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): final, never deleted via base
class CollectingParser final : public Trace::Parser {
 public:
  explicit CollectingParser(ErrorParams& out) : out_(out) {}

  void Put(bool value) override { out_.numbers.push_back(value ? 1UL : 0UL); }

  void Put(char value) override { out_.numbers.push_back(static_cast<unsigned long>(value)); }

  void Put(unsigned char value) override { out_.numbers.push_back(value); }

  void Put(short value) override { out_.numbers.push_back(static_cast<unsigned long>(value)); }

  void Put(unsigned short value) override { out_.numbers.push_back(value); }

  // Negative values wrap: -1 is stored as the largest unsigned long, so a test must compare with a
  // value cast the same way.
  void Put(int value) override { out_.numbers.push_back(static_cast<unsigned long>(value)); }

  void Put(unsigned int value) override { out_.numbers.push_back(value); }

  void Put(long value) override { out_.numbers.push_back(static_cast<unsigned long>(value)); }

  void Put(unsigned long value) override { out_.numbers.push_back(value); }

  void Put(long long value) override { out_.numbers.push_back(static_cast<unsigned long>(value)); }

  void Put(unsigned long long value) override { out_.numbers.push_back(value); }

  // Floating-point and pointer parameters are dropped without leaving a gap: 5, 1.5, 7 gives the
  // numbers 5 and 7.
  void Put(float /*value*/) override {}

  void Put(double /*value*/) override {}

  void Put(const void* /*value*/) override {}

  void Put(const Error& value) override { out_.errors.push_back(value); }

  void Put(const std::string& value) override { out_.strings.push_back(value); }

  void UsePrintfFormat() override {}

  void UseBraceFormat() override {}

 private:
  ErrorParams& out_;
};

}  // namespace

ErrorParams ParamsOf(const Error& error) {
  ErrorParams params;
  // An error without parameters gives three empty lists.
  if (error.GetParams()) {
    CollectingParser parser(params);
    error.GetParams()(parser);
  }
  return params;
}

std::string MessageOf(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

}  // namespace Kestrova::Testing
