// The load of the echo benchmark: opens connections to an echo server on 127.0.0.1 and drives
// them from a few epoll threads, each owning a share of the connections.
//
//   echo_load --port P --connections C --message BYTES --mode pingpong|stream
//             [--depth D] [--threads T] [--seconds S] [--warmup W]
//
// pingpong: every connection sends one message and waits for its echo before the next, each
// round trip timed. stream: every connection keeps up to D messages (default 4) in flight and
// counts the bytes that come back; the echo keeps the order, so each message is timed from
// its first byte sent to its last byte back. After W seconds of warm-up it measures for S seconds
// and prints one line: round_trips_per_s, p50_us, p99_us, mb_per_s (echoed megabytes, 10^6 bytes,
// per second).

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  int connections = 1;
  std::size_t message = 64;
  bool stream = false;
  std::size_t depth = 4;
  int threads = 1;
  double seconds = 5;
  double warmup = 1;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "echo_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: echo_load --port P --connections C --message BYTES "
               "--mode pingpong|stream [--depth D] [--threads T] [--seconds S] [--warmup W]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  // argc includes the program name, so complete name and value pairs make it odd; an even count
  // means a name without its value.
  if (argc % 2 == 0) {
    Usage();
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--port") {
      options.port = std::atoi(value);
    } else if (name == "--connections") {
      options.connections = std::atoi(value);
    } else if (name == "--message") {
      options.message = std::strtoul(value, nullptr, 10);
    } else if (name == "--mode") {
      options.stream = std::string(value) == "stream";
    } else if (name == "--depth") {
      options.depth = std::strtoul(value, nullptr, 10);
    } else if (name == "--threads") {
      options.threads = std::atoi(value);
    } else if (name == "--seconds") {
      options.seconds = std::atof(value);
    } else if (name == "--warmup") {
      options.warmup = std::atof(value);
    } else {
      Usage();
    }
  }
  if (options.port <= 0 || options.connections <= 0 || options.message == 0 || options.depth == 0 ||
      options.threads <= 0) {
    Usage();
  }
  // Gives each thread at least one connection: 8 threads asked for 3 connections become 3.
  options.threads = std::min(options.threads, options.connections);
  return options;
}

// In pingpong both counters go back to zero after each round trip; in stream mode they only grow,
// and sent - received is the number of bytes in flight.
struct Connection {
  int descriptor = -1;
  // Bytes of the current message (pingpong) or of the stream sent and echoed so far.
  uint64_t sent = 0;
  uint64_t received = 0;
  SteadyClock::time_point sent_at;
  // Stream mode: when each message in flight began to go out, oldest first.
  std::deque<SteadyClock::time_point> sent_times;
};

// What one thread measured inside the window.
struct Result {
  uint64_t round_trips = 0;
  uint64_t bytes = 0;
  // Echoed bytes of the whole run, warm-up included, for the server's CPU per byte.
  uint64_t total_bytes = 0;
  // One entry per measured message, in nanoseconds, capped at UINT32_MAX, about 4.29 seconds.
  std::vector<uint32_t> latencies_ns;
};

int ConnectTo(int port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  if (descriptor == -1) {
    Fail("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    Fail("connect");
  }
  const int one = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Set only after connect, which therefore blocks until the connection stands. The pumps need
  // non-blocking calls, as they go on until EAGAIN.
  if (::fcntl(descriptor, F_SETFL, O_NONBLOCK) != 0) {
    Fail("fcntl");
  }
  return descriptor;
}

class LoadThread {
 public:
  // Connects all its sockets before returning, and any failure ends the process. The read buffer
  // holds at least one message, because pingpong may ask for a whole one in a single recv, and at
  // least 64 KiB for the stream reads.
  LoadThread(const Options& options, int connections)
      : options_(options),
        epoll_(::epoll_create1(0)),
        connections_(static_cast<std::size_t>(connections)),
        out_(options.message, 'x'),
        in_(std::max<std::size_t>(options.message, 64 * 1024)) {
    if (epoll_ == -1) {
      Fail("epoll_create1");
    }
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& connection = connections_[i];
      connection.descriptor = ConnectTo(options.port);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT | EPOLLET;
      // The event carries the index into connections_, which keeps its size after construction, so
      // Run finds the connection without a lookup.
      event.data.u64 = i;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.descriptor, &event) != 0) {
        Fail("epoll_ctl");
      }
    }
  }

  ~LoadThread() {
    for (Connection& connection : connections_) {
      ::close(connection.descriptor);
    }
    ::close(epoll_);
  }

  // A copy would share the descriptors, and both destructors would close them.
  LoadThread(const LoadThread&) = delete;
  LoadThread& operator=(const LoadThread&) = delete;

  // Runs on the thread's own stack of events until the deadline. The first Pump on each connection
  // sends the opening messages; after that, epoll events drive the traffic.
  void Run(SteadyClock::time_point measure_from, SteadyClock::time_point until) {
    measure_from_ = measure_from;
    for (Connection& connection : connections_) {
      Pump(connection);
    }
    epoll_event events[256];
    while (true) {
      const SteadyClock::time_point now = SteadyClock::now();
      if (now >= until) {
        break;
      }
      // The 10 ms timeout bounds the wait, so the deadline is checked even when no events come. An
      // interrupted wait returns -1, and the loop below then handles nothing.
      const int count = ::epoll_wait(epoll_, events, 256, 10);
      if (count < 0 && errno != EINTR) {
        Fail("epoll_wait");
      }
      for (int i = 0; i < count; ++i) {
        Pump(connections_[events[i].data.u64]);
      }
    }
  }

  Result& GetResult() { return result_; }

 private:
  // Edge-triggered: read and write until the socket would block.
  void Pump(Connection& connection) {
    if (options_.stream) {
      PumpStream(connection);
    } else {
      PumpPingPong(connection);
    }
  }

  // The counters tell which half of the round trip the connection is in: below size it sends, at
  // size it reads the echo. It returns only on EAGAIN, and the next event resumes it at the same
  // point.
  void PumpPingPong(Connection& connection) {
    const uint64_t size = options_.message;
    while (true) {
      if (connection.sent < size) {
        if (connection.sent == 0) {
          connection.sent_at = SteadyClock::now();
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, which reaches
        // Fail, instead of a SIGPIPE that would kill the process.
        const ssize_t n = ::send(connection.descriptor, out_.data() + connection.sent,
                                 size - connection.sent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN) {
            return;
          }
          Fail("send");
        }
        connection.sent += static_cast<uint64_t>(n);
        continue;
      }
      // Asks only for what is left of this echo, so received cannot pass size and the equality
      // test below is met: with 40 of 64 bytes back, it asks for 24.
      const ssize_t n = ::recv(connection.descriptor, in_.data(), size - connection.received, 0);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) {
          return;
        }
        Fail("recv");
      }
      connection.received += static_cast<uint64_t>(n);
      if (connection.received == size) {
        result_.total_bytes += size;
        const SteadyClock::time_point now = SteadyClock::now();
        // A round trip counts by when it ends, so one begun during warm-up and finished after it
        // is measured with its full latency.
        if (now >= measure_from_) {
          ++result_.round_trips;
          result_.bytes += size;
          result_.latencies_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now - connection.sent_at)
                  .count(),
              UINT32_MAX)));
        }
        connection.sent = 0;
        connection.received = 0;
      }
    }
  }

  // Alternates between filling the window and draining the socket until a pass does neither. The
  // repeat matters: when sending stopped because the window was full, not the socket, no
  // writability event would follow, so the room that a read makes must be used here.
  void PumpStream(Connection& connection) {
    const uint64_t window = options_.depth * options_.message;
    bool progress = true;
    while (progress) {
      progress = false;
      while (connection.sent - connection.received < window) {
        // Keeps a send within one message, so that each message start is seen as offset 0. With
        // 64-byte messages, depth 4 and 100 bytes sent, none back, offset is 36 and room is
        // min(28, 156) = 28.
        const uint64_t offset = connection.sent % options_.message;
        const uint64_t room = std::min<uint64_t>(options_.message - offset,
                                                 window - (connection.sent - connection.received));
        const ssize_t n = ::send(connection.descriptor, out_.data() + offset, room, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN) {
            break;
          }
          Fail("send");
        }
        // One time per message: after a partial send the offset is no longer 0, so the rest of the
        // message adds none. A send that fails adds none either.
        if (offset == 0) {
          connection.sent_times.push_back(SteadyClock::now());
        }
        connection.sent += static_cast<uint64_t>(n);
        progress = true;
      }
      while (true) {
        const ssize_t n = ::recv(connection.descriptor, in_.data(), in_.size(), 0);
        if (n <= 0) {
          if (n < 0 && errno == EAGAIN) {
            break;
          }
          Fail("recv");
        }
        // Whole messages are counted by dividing before and after the read, as one read may end
        // several or none. With 64-byte messages, going from 100 to 200 bytes moves the quotient
        // from 1 to 3, so two were completed.
        const uint64_t before = connection.received / options_.message;
        connection.received += static_cast<uint64_t>(n);
        result_.total_bytes += static_cast<uint64_t>(n);
        const uint64_t completed = connection.received / options_.message - before;
        const SteadyClock::time_point now = SteadyClock::now();
        const bool measured = now >= measure_from_;
        for (uint64_t k = 0; k < completed; ++k) {
          if (measured) {
            result_.latencies_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now -
                                                                     connection.sent_times.front())
                    .count(),
                UINT32_MAX)));
          }
          // Popped during warm-up too, or the front would no longer belong to the oldest message
          // in flight.
          connection.sent_times.pop_front();
        }
        // Bytes include parts of messages still incomplete, while round_trips counts whole ones.
        if (measured) {
          result_.bytes += static_cast<uint64_t>(n);
          result_.round_trips += completed;
        }
        progress = true;
      }
    }
  }

  // A reference to main's options, which must outlive this object.
  const Options& options_;
  int epoll_;
  std::vector<Connection> connections_;
  std::vector<char> out_;
  std::vector<char> in_;
  SteadyClock::time_point measure_from_;
  Result result_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::vector<std::unique_ptr<LoadThread>> loads;
  for (int i = 0; i < options.threads; ++i) {
    // The remainder goes to the first threads, one each: 10 connections over 4 threads make 3, 3,
    // 2 and 2.
    const int share =
        options.connections / options.threads + (i < options.connections % options.threads ? 1 : 0);
    loads.push_back(std::make_unique<LoadThread>(options, share));
  }
  // Taken after all connections are made, so connecting uses up none of the warm-up. All threads
  // share the same two time points and so measure the same window.
  const SteadyClock::time_point start = SteadyClock::now();
  const auto measure_from = start + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(options.warmup));
  const auto until = measure_from + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> threads;
  for (auto& load : loads) {
    // Captures a reference to the vector's element, so loads must not change until the threads are
    // joined.
    threads.emplace_back([&load, measure_from, until] { load->Run(measure_from, until); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  uint64_t round_trips = 0;
  uint64_t bytes = 0;
  uint64_t total_bytes = 0;
  std::vector<uint32_t> latencies;
  // The threads have been joined, so their results can be read without a lock.
  for (auto& load : loads) {
    Result& result = load->GetResult();
    round_trips += result.round_trips;
    bytes += result.bytes;
    total_bytes += result.total_bytes;
    latencies.insert(latencies.end(), result.latencies_ns.begin(), result.latencies_ns.end());
  }
  double p50 = 0;
  double p99 = 0;
  // With nothing measured, both percentiles stay 0 and the sorted list is not indexed.
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // Picks by index and turns nanoseconds into microseconds: of 200 sorted latencies, p50 is
    // element 100 and p99 element 198.
    p50 = latencies[latencies.size() / 2] / 1000.0;
    p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] / 1000.0;
  }
  std::printf("round_trips_per_s=%.0f p50_us=%.1f p99_us=%.1f mb_per_s=%.1f total_bytes=%llu\n",
              static_cast<double>(round_trips) / options.seconds, p50, p99,
              static_cast<double>(bytes) / options.seconds / 1e6,
              static_cast<unsigned long long>(total_bytes));
  return 0;
}
