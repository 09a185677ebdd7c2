// The pipelined modes (echo, size, list, delete, idle, read, http): each thread drives its
// share of the connections from one epoll loop, each connection keeps `depth` requests in
// flight, a new request leaving as each answer arrives.
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "common.h"

namespace Kestrova::RpcLoad {
namespace {

// Everything the threads share: set before they start, but the failure flag.
struct Shared {
  const Settings* settings = nullptr;
  SSL_CTX* context = nullptr;
  // No new request leaves after it.
  SteadyClock::time_point end;
  std::atomic<bool> failed{false};
  // Idle mode: the connections whose one request has been answered.
  std::atomic<int> held{0};
};

// Where a connection's ReadFile answer stands.
enum class ReadPhase {
  Code,
  SampleSize,
  SampleHeader,
  Payload,
  FinalCode,
  Done
};

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  // The TCP connect is under way (non-blocking); the handshake starts once it is up.
  bool connecting = false;
  // Failed and closed: counted in the report, never touched again.
  bool lost = false;
  bool handshaken = false;
  bool wants_write = false;
  uint64_t next_invoke_id = 1;
  // HTTP: answers carry no id, they come in the order of the requests.
  uint64_t next_answer_id = 1;
  // Invoke id to the moment the request was queued.
  std::unordered_map<uint64_t, SteadyClock::time_point> in_flight;
  std::string input;
  std::string output;
  std::size_t output_sent = 0;
  uint64_t answered = 0;
  // Read mode: the range of this connection and how its answer stands.
  uint64_t read_offset = 0;
  uint64_t read_size = 0;
  ReadPhase phase = ReadPhase::Code;
  uint32_t sample_size = 0;
  uint64_t payload_left = 0;
  bool last_sample = false;
  uint64_t bytes = 0;
};

class Worker {
 public:
  // `first`: the index of the worker's first connection among all of the run's.
  Worker(Shared& shared, int connections, int first)
      : shared_(shared), connections_(connections), first_(first) {}

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ~Worker() {
    for (Connection& connection : connections_) {
      if (connection.ssl != nullptr) {
        SSL_free(connection.ssl);
      }
      if (connection.fd >= 0) {
        ::close(connection.fd);
      }
    }
    if (epoll_fd_ >= 0) {
      ::close(epoll_fd_);
    }
  }

  void Run() {
    const Settings& settings = *shared_.settings;
    frame_ = MakeFrame(settings);
    answer_size_ = settings.list          ? 12 + 4
                   : settings.file_size   ? 12 + 8
                   : settings.delete_file ? 12
                                          : 12 + 4 + settings.payload;
    list_ = settings.list;
    http_ = settings.http;
    end_ = shared_.end;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    bool ok = epoll_fd_ >= 0;
    for (std::size_t i = 0; ok && i < connections_.size(); ++i) {
      if (settings.read) {
        // An even share of the range; the last connection also takes the remainder.
        const auto all = static_cast<uint64_t>(settings.connections);
        const uint64_t index = first_ + i;
        const uint64_t share = settings.size / all;
        connections_[i].read_offset = settings.offset + index * share;
        connections_[i].read_size = index + 1 == all ? settings.size - share * index : share;
      }
      // One at a time: the next connection opens once the one before has its answer.
      if (i == 0 || !settings.one_at_a_time) {
        ok = Open(connections_[i], i);
        opened_ = i + 1;
      }
    }
    // Until the end, then until every request in flight is answered and every connection has
    // had its answer; reads run to their end.
    while (
        ok && !shared_.failed.load() &&
        (settings.read ? ReadsRunning() : SteadyClock::now() < end_ || InFlight() || Unserved())) {
      if (settings.read && SteadyClock::now() > end_) {
        ok = Fail("the reads did not end within the run's seconds");
        break;
      }
      if (SteadyClock::now() > end_ + kDrainLimit) {
        const std::string reason =
            "no answer " + std::to_string(kDrainLimit.count()) + " s after the end";
        for (Connection& connection : connections_) {
          if (connection.fd >= 0 && !connection.lost &&
              (!connection.in_flight.empty() || connection.answered == 0)) {
            ok = Lose(connection, reason) && ok;
          }
        }
        break;
      }
      ok = Poll();
    }
    if (!ok) {
      shared_.failed.store(true);
    }
    for (const Connection& connection : connections_) {
      answered_ += connection.answered;
      bytes_ += connection.bytes;
      sample_size_ = std::max(sample_size_, connection.sample_size);
    }
  }

  uint64_t Answered() const { return answered_; }

  uint64_t Lost() const { return lost_; }

  uint64_t Bytes() const { return bytes_; }

  uint32_t SampleSize() const { return sample_size_; }

  // Each answer's latency in nanoseconds, in no order.
  const std::vector<uint32_t>& Latencies() const { return latencies_ns_; }

  bool HasSample() const { return Sample() != nullptr; }

  std::string Protocol() const {
    const Connection* const sample = Sample();
    return sample == nullptr ? (shared_.context != nullptr ? "(none)" : "tcp")
                             : SSL_get_version(sample->ssl);
  }

  std::string Cipher() const {
    const Connection* const sample = Sample();
    return sample == nullptr ? (shared_.context != nullptr ? "(none)" : "none")
                             : SSL_get_cipher_name(sample->ssl);
  }

 private:
  // The whole size of the listing's answer at `answer`, of which `available` bytes have
  // arrived (at least the header); nullopt while it is incomplete. Also remembers the size as
  // the least the next answer is waited for.
  std::optional<std::size_t> ListAnswerSize(const char* answer, std::size_t available) {
    std::size_t at = 12;
    if (available < at + 4) {
      return std::nullopt;
    }
    const uint64_t count = GetLittleEndian(answer + at, 4);
    at += 4;
    for (uint64_t entry = 0; entry < count; ++entry) {
      if (available < at + 4) {
        return std::nullopt;
      }
      at += 4 + GetLittleEndian(answer + at, 4) + 24;
      if (available < at) {
        return std::nullopt;
      }
    }
    answer_size_ = at;
    return at;
  }

  // The request of the run with invoke id 0; Queue writes each request's own id over it.
  // `suffix` follows the path of a delete.
  static std::string MakeFrame(const Settings& settings, const std::string& suffix = "") {
    if (settings.http) {
      return "GET " + settings.path + " HTTP/1.1\r\nHost: " + settings.host + "\r\n\r\n";
    }
    std::string frame;
    PutLittleEndian(frame,
                    settings.list          ? kGetFileInfoListRequestId
                    : settings.file_size   ? kGetFileSizeRequestId
                    : settings.delete_file ? kDeleteFileRequestId
                                           : kEchoRequestId,
                    8);
    PutLittleEndian(frame, 0, 8);
    if (settings.list) {
      PutLittleEndian(frame, settings.prefix.size(), 4);
      frame += settings.prefix;
    } else if (settings.file_size || settings.delete_file) {
      PutLittleEndian(frame, settings.path.size() + suffix.size(), 4);
      frame += settings.path + suffix;
      PutLittleEndian(frame, settings.sub.size(), 4);
      frame += settings.sub;
      if (settings.delete_file) {
        PutLittleEndian(frame, 0, 8);  // no lock: the metadata server locks and unlocks
      }
    } else {
      PutLittleEndian(frame, settings.payload, 4);
      frame.append(settings.payload, 'p');
    }
    return frame;
  }

  bool Fail(const std::string& reason) {
    std::fprintf(stderr, "rpc_load: %s\n", reason.c_str());
    return false;
  }

  // A connection that failed on its own (refused, reset, closed by the server, its handshake
  // refused, no answer in time): a burst's casualties are counted and reported beside its
  // figure instead of ending the run at the first. Idle and read runs need every connection,
  // so there it ends the run. True when the run goes on.
  bool Lose(Connection& connection, const std::string& reason) {
    if (shared_.settings->idle || shared_.settings->read) {
      return Fail(reason);
    }
    // The first few reasons are enough to tell what happened to a burst.
    constexpr uint64_t kReasonsShown = 5;
    if (lost_ < kReasonsShown) {
      std::fprintf(stderr, "rpc_load: connection lost: %s\n", reason.c_str());
    }
    ++lost_;
    connection.lost = true;
    connection.in_flight.clear();
    if (connection.ssl != nullptr) {
      SSL_free(connection.ssl);
      connection.ssl = nullptr;
    }
    if (connection.fd >= 0) {
      ::close(connection.fd);
      connection.fd = -1;
    }
    return true;
  }

  // A connection whose handshake is done, for the protocol and cipher of the report.
  const Connection* Sample() const {
    for (const Connection& connection : connections_) {
      if (connection.ssl != nullptr && connection.handshaken) {
        return &connection;
      }
    }
    return nullptr;
  }

  bool Open(Connection& connection, std::size_t index) {
    const Settings& settings = *shared_.settings;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(settings.port);
    if (inet_pton(AF_INET, settings.host.c_str(), &address.sin_addr) != 1) {
      return Fail("not a numeric IPv4 address: " + settings.host);
    }
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connection.fd < 0) {
      return Fail(std::string("socket: errno ") + std::to_string(errno));
    }
    const int on = 1;
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Non-blocking: every connection of a burst is under way at once, as separate clients'
    // would be, and one whose first packet a full listen backlog dropped waits for its own
    // retry instead of holding up the connections behind it.
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0 &&
        errno != EINPROGRESS) {
      return Lose(connection, std::string("connect: errno ") + std::to_string(errno));
    }
    if (shared_.context != nullptr) {
      connection.ssl = SSL_new(shared_.context);
      if (connection.ssl == nullptr || SSL_set_fd(connection.ssl, connection.fd) != 1) {
        return Fail("SSL_new: " + OpenSslErrors());
      }
      SSL_set_connect_state(connection.ssl);
    }
    // Writable once the connect has ended, either way.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = index;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
      return Fail(std::string("epoll_ctl: errno ") + std::to_string(errno));
    }
    connection.wants_write = true;
    connection.connecting = true;
    return true;
  }

  // The end of a connect: the handshake, or the requests of a plain connection.
  bool Connected(Connection& connection, uint32_t events) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
      return true;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error != 0) {
      return Lose(connection, std::string("connect: errno ") + std::to_string(error));
    }
    connection.connecting = false;
    WantWrite(connection, false);
    if (connection.ssl == nullptr) {
      connection.handshaken = true;
      return StartRequests(connection);
    }
    return Handshake(connection);
  }

  // The first `depth` requests of a connection ready for them; in read mode its ReadFile.
  bool StartRequests(Connection& connection) {
    if (shared_.settings->read) {
      const Settings& settings = *shared_.settings;
      PutLittleEndian(connection.output, kReadFileRequestId, 8);
      PutLittleEndian(connection.output, settings.path.size(), 4);
      connection.output += settings.path;
      PutLittleEndian(connection.output, settings.sub.size(), 4);
      connection.output += settings.sub;
      PutLittleEndian(connection.output, connection.read_offset, 8);
      PutLittleEndian(connection.output, connection.read_size, 8);
      connection.in_flight.emplace(0, SteadyClock::now());
      return Flush(connection);
    }
    // A connection that is up only after the end still sends one request: every connection
    // of a burst is served once, or counted as lost.
    const auto now = SteadyClock::now();
    const int depth = shared_.settings->idle || now >= end_ ? 1 : shared_.settings->depth;
    for (int k = 0; k < depth; ++k) {
      Queue(connection, now);
    }
    return Flush(connection);
  }

  // Read mode: a connection's ReadFile has not ended yet (or not even left).
  bool ReadsRunning() const {
    return std::any_of(connections_.begin(), connections_.end(), [](const Connection& connection) {
      return connection.phase != ReadPhase::Done;
    });
  }

  bool InFlight() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const Connection& connection) { return !connection.in_flight.empty(); });
  }

  // An open connection still waits for its first answer (its connect or handshake included).
  bool Unserved() const {
    return std::any_of(connections_.begin(), connections_.end(), [](const Connection& connection) {
      return connection.fd >= 0 && !connection.lost && connection.answered == 0;
    });
  }

  void WantWrite(Connection& connection, bool wanted) {
    if (connection.wants_write == wanted) {
      return;
    }
    connection.wants_write = wanted;
    epoll_event event{};
    event.events = EPOLLIN | (wanted ? EPOLLOUT : 0U);
    event.data.u64 = static_cast<uint64_t>(&connection - connections_.data());
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, connection.fd, &event);
  }

  bool Handshake(Connection& connection) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(connection.ssl);
    if (result == 1) {
      connection.handshaken = true;
      WantWrite(connection, false);
      return StartRequests(connection);
    }
    const int error = SSL_get_error(connection.ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      WantWrite(connection, error == SSL_ERROR_WANT_WRITE);
      return true;
    }
    // Without a queued reason the connection itself failed: say how.
    const int cause = errno;
    std::string reason = OpenSslErrors();
    if (error == SSL_ERROR_SYSCALL) {
      reason += cause != 0 ? ", errno " + std::to_string(cause) : ", the server closed it";
    }
    return Lose(connection, "handshake: " + reason);
  }

  void Queue(Connection& connection, SteadyClock::time_point now) {
    const uint64_t invoke_id = connection.next_invoke_id++;
    const std::size_t at = connection.output.size();
    if (shared_.settings->delete_file) {
      // Deletes of one name would run into each other (an exclusive admission each): every
      // request names a file of its own, "<path>.<connection>.<invoke id>", all missing.
      const auto index = static_cast<std::size_t>(&connection - connections_.data()) + first_;
      connection.output += MakeFrame(*shared_.settings,
                                     "." + std::to_string(index) + "." + std::to_string(invoke_id));
    } else {
      connection.output += frame_;
    }
    for (std::size_t i = 0; !http_ && i < 8; ++i) {
      connection.output[at + 8 + i] = static_cast<char>((invoke_id >> (8 * i)) & 0xFF);
    }
    connection.in_flight.emplace(invoke_id, now);
  }

  // Writes what is queued; false when the connection failed.
  bool Flush(Connection& connection) {
    if (connection.lost) {
      return true;
    }
    while (connection.output_sent < connection.output.size()) {
      const char* data = connection.output.data() + connection.output_sent;
      const std::size_t size = connection.output.size() - connection.output_sent;
      if (connection.ssl != nullptr) {
        ERR_clear_error();
        const int n = SSL_write(connection.ssl, data, static_cast<int>(size));
        if (n <= 0) {
          const int error = SSL_get_error(connection.ssl, n);
          if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            WantWrite(connection, error == SSL_ERROR_WANT_WRITE);
            return true;
          }
          return Lose(connection, "SSL_write: " + OpenSslErrors());
        }
        connection.output_sent += static_cast<std::size_t>(n);
      } else {
        const ssize_t n = ::send(connection.fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          WantWrite(connection, errno == EAGAIN);
          return true;
        }
        if (n < 0) {
          return Lose(connection, std::string("send: errno ") + std::to_string(errno));
        }
        connection.output_sent += static_cast<std::size_t>(n);
      }
    }
    connection.output.clear();
    connection.output_sent = 0;
    WantWrite(connection, false);
    return true;
  }

  // Counts the answer to `invoke_id` and its latency; false when no request waits for it.
  bool Answered(Connection& connection, uint64_t invoke_id, SteadyClock::time_point now) {
    const auto found = connection.in_flight.find(invoke_id);
    if (found == connection.in_flight.end()) {
      return Fail("an answer to invoke id " + std::to_string(invoke_id) +
                  ", which no request waits for");
    }
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - found->second).count();
    latencies_ns_.push_back(static_cast<uint32_t>(
        std::min<int64_t>(nanoseconds, std::numeric_limits<uint32_t>::max())));
    connection.in_flight.erase(found);
    ++connection.answered;
    return true;
  }

  // The size of the whole HTTP answer at `at` of `input` (its header block and its
  // Content-Length of body), 0 while it is incomplete; nullopt (with the reason printed) for
  // an answer other than 200 or one without a length.
  std::optional<std::size_t> HttpAnswerSize(const std::string& input, std::size_t at) {
    const std::size_t end = input.find("\r\n\r\n", at);
    if (end == std::string::npos) {
      return 0;
    }
    const std::string header = input.substr(at, end - at);
    if (header.compare(0, 13, "HTTP/1.1 200 ") != 0) {
      Fail("an HTTP answer other than 200: " + header.substr(0, header.find('\r')));
      return std::nullopt;
    }
    std::string lower = header;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t field = lower.find("\r\ncontent-length:");
    if (field == std::string::npos) {
      if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        return ChunkedSize(input, at, end + 4);
      }
      Fail("an HTTP answer without a Content-Length");
      return std::nullopt;
    }
    const uint64_t length = std::strtoull(header.c_str() + field + 17, nullptr, 10);
    const std::size_t size = end + 4 - at + length;
    return input.size() - at < size ? 0 : size;
  }

  // The size of a chunked answer (a listing) from `at` whose body starts at `body`: chunks of
  // "<hex size>\r\n<bytes>\r\n" up to the empty one; 0 while it is incomplete.
  static std::size_t ChunkedSize(const std::string& input, std::size_t at, std::size_t body) {
    std::size_t next = body;
    for (;;) {
      const std::size_t line_end = input.find("\r\n", next);
      if (line_end == std::string::npos) {
        return 0;
      }
      const uint64_t chunk = std::strtoull(input.c_str() + next, nullptr, 16);
      next = line_end + 2 + chunk + 2;
      if (input.size() < next) {
        return 0;
      }
      if (chunk == 0) {
        return next - at;
      }
    }
  }

  // Reads what arrived, takes every whole answer and queues a request for each while the run
  // lasts; false when the connection failed or an answer was wrong.
  bool Read(Connection& connection) {
    char buffer[16384];
    for (;;) {
      ssize_t n = 0;
      if (connection.ssl != nullptr) {
        ERR_clear_error();
        const int got = SSL_read(connection.ssl, buffer, sizeof buffer);
        if (got <= 0) {
          const int error = SSL_get_error(connection.ssl, got);
          if (error == SSL_ERROR_WANT_READ) {
            break;
          }
          if (error == SSL_ERROR_WANT_WRITE) {
            WantWrite(connection, true);
            break;
          }
          return Lose(connection, error == SSL_ERROR_ZERO_RETURN ? "the server closed a connection"
                                                                 : "SSL_read: " + OpenSslErrors());
        }
        n = got;
      } else {
        n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          break;
        }
        if (n <= 0) {
          return Lose(connection, n == 0 ? "the server closed a connection"
                                         : std::string("recv: errno ") + std::to_string(errno));
        }
      }
      if (shared_.settings->read) {
        if (!TakeRead(connection, buffer, static_cast<std::size_t>(n))) {
          return false;
        }
        continue;
      }
      connection.input.append(buffer, static_cast<std::size_t>(n));
    }
    if (shared_.settings->read) {
      return true;
    }
    std::size_t at = 0;
    // One clock reading for the batch: its answers arrived together, and its new requests
    // leave together.
    const auto now = SteadyClock::now();
    const bool idle = shared_.settings->idle;
    const bool sending = now < end_ && !idle;
    if (http_) {
      for (;;) {
        const std::optional<std::size_t> size = HttpAnswerSize(connection.input, at);
        if (!size) {
          return false;
        }
        if (*size == 0) {
          break;
        }
        if (!Answered(connection, connection.next_answer_id++, now) ||
            (idle && !HeldAfterAnswer(connection))) {
          return false;
        }
        at += *size;
        if (sending) {
          Queue(connection, now);
        }
      }
      connection.input.erase(0, at);
      return true;
    }
    while (connection.input.size() - at >= 12) {
      const char* answer = connection.input.data() + at;
      const auto code = static_cast<uint32_t>(GetLittleEndian(answer, 4));
      const uint64_t invoke_id = GetLittleEndian(answer + 4, 8);
      if (code != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", code);
        return Fail("answer " + std::to_string(invoke_id) + " failed with code " + hex);
      }
      if (connection.input.size() - at < answer_size_) {
        break;
      }
      std::size_t size = answer_size_;
      if (list_) {
        const std::optional<std::size_t> whole =
            ListAnswerSize(answer, connection.input.size() - at);
        if (!whole) {
          break;
        }
        size = *whole;
      }
      if (!Answered(connection, invoke_id, now)) {
        return false;
      }
      at += size;
      if (idle && !HeldAfterAnswer(connection)) {
        return false;
      }
      if (sending) {
        Queue(connection, now);
      }
    }
    connection.input.erase(0, at);
    return true;
  }

  // Idle mode: a connection has its one answer. Once every connection has one, "held=N" tells
  // the harness to measure the server; one at a time, the next connection opens now.
  bool HeldAfterAnswer(Connection& connection) {
    if (connection.answered != 1) {
      return true;
    }
    if (shared_.held.fetch_add(1) + 1 == shared_.settings->connections) {
      std::printf("held=%d\n", shared_.settings->connections);
      std::fflush(stdout);
    }
    if (!shared_.settings->one_at_a_time || opened_ >= connections_.size()) {
      return true;
    }
    const std::size_t next = opened_++;
    return Open(connections_[next], next);
  }

  // Takes the next bytes of a ReadFile answer: the u32 fields gather in `input`, payloads are
  // counted and dropped. False when the answer breaks its rules.
  bool TakeRead(Connection& connection, const char* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
      if (connection.phase == ReadPhase::Done) {
        return Fail("bytes after the final code");
      }
      if (connection.phase == ReadPhase::Payload) {
        const auto taken =
            static_cast<std::size_t>(std::min<uint64_t>(connection.payload_left, size - at));
        connection.payload_left -= taken;
        connection.bytes += taken;
        at += taken;
        if (connection.payload_left == 0) {
          connection.phase =
              connection.last_sample ? ReadPhase::FinalCode : ReadPhase::SampleHeader;
        }
        continue;
      }
      const std::size_t taken = std::min<std::size_t>(4 - connection.input.size(), size - at);
      connection.input.append(data + at, taken);
      at += taken;
      if (connection.input.size() < 4) {
        continue;
      }
      const auto value = static_cast<uint32_t>(GetLittleEndian(connection.input.data(), 4));
      connection.input.clear();
      if (!TakeReadField(connection, value)) {
        return false;
      }
    }
    return true;
  }

  bool TakeReadField(Connection& connection, uint32_t value) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", value);
    switch (connection.phase) {
      case ReadPhase::Code:
        if (value != 0) {
          return Fail(std::string("the read was refused with code ") + hex);
        }
        connection.phase = ReadPhase::SampleSize;
        return true;
      case ReadPhase::SampleSize:
        connection.sample_size = value;
        connection.phase = ReadPhase::SampleHeader;
        return true;
      case ReadPhase::SampleHeader: {
        const uint32_t sample = value & 0x3FFFFFFFU;
        if ((value & 0x40000000U) != 0 || sample > connection.sample_size) {
          return Fail(std::string("a sample header ") + hex + " out of the rules");
        }
        connection.last_sample = (value & 0x80000000U) != 0;
        connection.payload_left = sample;
        connection.phase = sample != 0              ? ReadPhase::Payload
                           : connection.last_sample ? ReadPhase::FinalCode
                                                    : ReadPhase::SampleHeader;
        return true;
      }
      case ReadPhase::FinalCode:
        if (value != 0) {
          return Fail(std::string("the read ended with code ") + hex);
        }
        if (connection.bytes != connection.read_size) {
          return Fail("a read of " + std::to_string(connection.read_size) + " bytes brought " +
                      std::to_string(connection.bytes));
        }
        connection.phase = ReadPhase::Done;
        connection.in_flight.clear();
        ++connection.answered;
        return true;
      case ReadPhase::Payload:
      case ReadPhase::Done:
        break;
    }
    return Fail("a field where none is due");
  }

  bool Poll() {
    epoll_event events[256];
    const int count = ::epoll_wait(epoll_fd_, events, 256, 100);
    if (count < 0) {
      return errno == EINTR || Fail(std::string("epoll_wait: errno ") + std::to_string(errno));
    }
    for (int i = 0; i < count; ++i) {
      Connection& connection = connections_[events[i].data.u64];
      if (connection.lost) {
        continue;
      }
      if (connection.connecting) {
        if (!Connected(connection, events[i].events)) {
          return false;
        }
        continue;
      }
      if (!connection.handshaken) {
        if (!Handshake(connection)) {
          return false;
        }
        continue;
      }
      if (!Read(connection) || !Flush(connection)) {
        return false;
      }
    }
    return true;
  }

  Shared& shared_;
  std::vector<Connection> connections_;
  uint64_t first_ = 0;
  // The connections opened so far: all at the start, or one more per answer (one at a time).
  std::size_t opened_ = 0;
  int epoll_fd_ = -1;
  std::string frame_;
  // The size of a fixed answer; for a listing, the least an answer may take (the header),
  // then the size of the last one, which the next is likely to have too.
  std::size_t answer_size_ = 0;
  bool list_ = false;
  bool http_ = false;
  SteadyClock::time_point end_;
  uint64_t answered_ = 0;
  uint64_t lost_ = 0;
  uint64_t bytes_ = 0;
  uint32_t sample_size_ = 0;
  std::vector<uint32_t> latencies_ns_;
};

// The first worker with a handshaken connection speaks for the run's protocol and cipher.
const Worker& Speaker(const std::vector<std::unique_ptr<Worker>>& workers) {
  for (const auto& worker : workers) {
    if (worker->HasSample()) {
      return *worker;
    }
  }
  return *workers[0];
}

std::string Protocol(const std::vector<std::unique_ptr<Worker>>& workers) {
  return Speaker(workers).Protocol();
}

std::string Cipher(const std::vector<std::unique_ptr<Worker>>& workers) {
  return Speaker(workers).Cipher();
}

}  // namespace

int RunPipelined(const Settings& settings, SSL_CTX* context) {
  Shared shared;
  shared.settings = &settings;
  shared.context = context;
  const int threads = std::min(settings.threads, settings.connections);
  std::vector<std::unique_ptr<Worker>> workers;
  int first = 0;
  for (int t = 0; t < threads; ++t) {
    const int share = settings.connections / threads + (t < settings.connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(shared, share, first));
    first += share;
  }
  const auto start = SteadyClock::now();
  shared.end = start + std::chrono::duration_cast<SteadyClock::duration>(
                           std::chrono::duration<double>(settings.seconds));
  std::vector<std::thread> running;
  running.reserve(workers.size());
  for (const auto& worker : workers) {
    running.emplace_back([&worker] { worker->Run(); });
  }
  for (std::thread& thread : running) {
    thread.join();
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  uint64_t answered = 0;
  uint64_t lost = 0;
  std::vector<uint32_t> latencies;
  for (const auto& worker : workers) {
    answered += worker->Answered();
    lost += worker->Lost();
    latencies.insert(latencies.end(), worker->Latencies().begin(), worker->Latencies().end());
  }
  if (settings.read) {
    uint64_t bytes = 0;
    uint32_t sample_size = 0;
    for (const auto& worker : workers) {
      bytes += worker->Bytes();
      sample_size = std::max(sample_size, worker->SampleSize());
    }
    std::printf(
        "bytes=%llu seconds=%.3f MB_per_s=%.1f connections=%d protocol=%s cipher=%s "
        "sample_size=%u\n",
        static_cast<unsigned long long>(bytes), elapsed, static_cast<double>(bytes) / elapsed / 1e6,
        settings.connections, Protocol(workers).c_str(), Cipher(workers).c_str(), sample_size);
    return shared.failed.load() || bytes != settings.size ? 1 : 0;
  }
  const double p50 = PercentileMicroseconds(latencies, 0.50);
  const double p99 = PercentileMicroseconds(latencies, 0.99);
  std::printf(
      "requests=%llu seconds=%.3f requests_per_s=%.0f connections=%d depth=%d protocol=%s "
      "cipher=%s p50_us=%.1f p99_us=%.1f failed=%llu\n",
      static_cast<unsigned long long>(answered), elapsed, static_cast<double>(answered) / elapsed,
      settings.connections, settings.depth, Protocol(workers).c_str(), Cipher(workers).c_str(), p50,
      p99, static_cast<unsigned long long>(lost));
  return shared.failed.load() || lost != 0 ? 1 : 0;
}

}  // namespace Kestrova::RpcLoad
