#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "common/exception.h"
#include "ssl/socket_ssl.h"

namespace Kestrova::Testing {

// Two TLS connection objects over the ends of a non-blocking socket pair: the server end
// accepts, the client end connects. Owns both objects and both descriptors.
class TlsPair {
 public:
  TlsPair(SSL_CTX* server_context, SSL_CTX* client_context);
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;
  ~TlsPair();

  SSL* Server() const { return server_.get(); }

  SSL* Client() const { return client_.get(); }

  int ServerFd() const { return server_fd_; }

  int ClientFd() const { return client_fd_; }

  // Closes one end's descriptor (the connection object stays).
  void CloseServerFd();

  struct Outcome {
    Error server;
    Error client;
    Ssl::CertificateUserData user_data;  // filled when the server's check passed
  };

  // Both handshakes, each on its own thread, each followed by our check. A side that fails
  // shuts its descriptor down, so that the other one never waits for it.
  Outcome Handshake();

 private:
  std::unique_ptr<SSL, decltype(&SSL_free)> server_;
  std::unique_ptr<SSL, decltype(&SSL_free)> client_;
  int server_fd_ = -1;
  int client_fd_ = -1;
};

// Repeats `call` on `connection` (at descriptor `fd`) until it returns a positive result,
// handing every other result to HandleResult with a copy of `base` and waiting with poll for
// the direction it names. Returns success, what HandleResult threw, or a timeout error.
Error DriveTls(SSL* connection, int fd, const Error& base, const std::function<int()>& call);

// Runs `server` and `client` on two threads at once and returns their results.
std::pair<Error, Error> RunBothSides(const std::function<Error()>& server,
                                     const std::function<Error()>& client);

// The parameters of an error's message that are errors, and its numbers and strings.
struct ErrorParams {
  std::vector<Error> errors;
  std::vector<unsigned long> numbers;
  std::vector<std::string> strings;
};

ErrorParams ParamsOf(const Error& error);

// The message of `error` with its parameters substituted.
std::string MessageOf(const Error& error);

}  // namespace Kestrova::Testing
