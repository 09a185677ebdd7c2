// The floor of the echo benchmark: the least an echo server can do over epoll, on one thread.
// Edge-triggered; each readable connection is read into one buffer and written back; a write
// the socket does not take whole is kept and finished on writability before the connection is
// read again.
//
//   echo_floor --port P
//
// Prints "listening on <port> (one thread)" once it accepts, and runs until SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

void OnSignal(int /*signal*/) {
  stopping = 1;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "echo_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Connection {
  // Echo bytes the socket has not taken yet.
  std::vector<char> pending;
  std::size_t offset = 0;
};

// Writes what is pending; false when the socket would block with bytes left.
bool Flush(int descriptor, Connection& connection) {
  while (connection.offset < connection.pending.size()) {
    const ssize_t n = ::send(descriptor, connection.pending.data() + connection.offset,
                             connection.pending.size() - connection.offset, MSG_NOSIGNAL);
    if (n < 0) {
      return false;
    }
    connection.offset += static_cast<std::size_t>(n);
  }
  connection.pending.clear();
  connection.offset = 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--port") {
    std::fprintf(stderr, "usage: %s --port P\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);

  struct sigaction action {};

  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listening, 128) != 0) {
    Fail("listen");
  }
  const int epoll = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listening;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listening, &event);
  // The scripts print this line beside the floor's rows: it serves on one thread, whatever
  // the others are given.
  std::printf("listening on %d (one thread)\n", port);
  std::fflush(stdout);

  std::unordered_map<int, Connection> connections;
  std::vector<char> buffer(256 * 1024);
  epoll_event events[256];
  while (stopping == 0) {
    const int count = ::epoll_wait(epoll, events, 256, 100);
    for (int i = 0; i < count; ++i) {
      const int descriptor = events[i].data.fd;
      if (descriptor == listening) {
        int accepted;
        while ((accepted = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK)) != -1) {
          ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          epoll_event connection_event{};
          connection_event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          connection_event.data.fd = accepted;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, accepted, &connection_event);
          connections[accepted];
        }
        continue;
      }
      Connection& connection = connections[descriptor];
      bool closed = false;
      if (Flush(descriptor, connection)) {
        while (true) {
          const ssize_t n = ::recv(descriptor, buffer.data(), buffer.size(), 0);
          if (n <= 0) {
            closed = n == 0 || errno != EAGAIN;
            break;
          }
          connection.pending.assign(buffer.data(), buffer.data() + n);
          if (!Flush(descriptor, connection)) {
            break;
          }
        }
      }
      if (closed) {
        ::close(descriptor);
        connections.erase(descriptor);
      }
    }
  }
  for (auto& [descriptor, connection] : connections) {
    ::close(descriptor);
  }
  ::close(listening);
  ::close(epoll);
  return 0;
}
