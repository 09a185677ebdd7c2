// A load generator for the server's short requests over TLS (or plain TCP): each thread drives
// its share of the connections from one epoll loop, each connection keeps `depth` requests in
// flight (pipelined: a new request leaves as each answer arrives), and the whole run counts
// the answers and times each one. It shares no code with the server: frames are written and
// read here byte by byte, little-endian, as the test client does.
//
//   rpc_load --port <port> [--host 127.0.0.1] [--connections 1] [--depth 1] [--threads 1]
//            [--seconds 2] [--payload 12]
//            [--request echo|size|read|list|create|append|delete|cycle|idle|http|http-get|http-put]
//            [--path <path>] [--sub <sub>] [--offset 0] [--size <bytes>] [--prefix <prefix>]
//            [--bytes <n>] [--sample <bytes>] [--message 65536]
//            [--tls <1.0|1.1|1.2|1.3> --certificate <file> --key <file>
//             [--ciphers <list>] [--suites <list>]]
//
// --request echo (the default) sends the demo echo type (id 0xDE300001) of the demo servers,
// whose body is one string: a u32 length and `payload` bytes (12 gives the 16-byte body).
// --request size sends the file server's GetFileSize (id 0x4b77d3a9f86546f7) of one file, its
// body the strings --path (required) and --sub (default empty), and takes 20-byte answers (the
// header and the u64 size); the file must exist, as any answer with a code other than 0 ends
// the run. --payload belongs to echo, --path and --sub to size and read.
// --request append streams --bytes (required) into files with the file server's AppendFile (id
// 0x0d8e9ea8488a4549): each connection, on a thread of its own, appends its share of the bytes
// to "<path><k>" (k its number) in data messages of --message bytes, then one flush, and waits
// for the flush's offset (start offset + its share). --seconds, --depth and --threads do not
// apply; it prints
//   bytes=N seconds=S mb_per_s=R connections=C protocol=P cipher=X
// and exits 1 when an append was refused or an answer was wrong.
//
// --request read streams the byte range [--offset, --offset + --size) of one file with the
// file server's long request ReadFile (id 0xcd4348aa14506957; parameters path, sub, offset,
// size), the range split evenly among the connections, one request per connection (--depth
// must be 1). Each answer is checked as it arrives (code 0, the sample size, sample frames no
// larger than it, the last one flagged, the final code 0) and its payload counted, not kept.
// The run ends when every read has ended; --seconds bounds it (default 60 for read) and the
// bytes must add up to the range. Prints one line:
//   bytes=N seconds=S MB_per_s=R connections=C protocol=P cipher=X sample_size=K
//
// --request list sends the file server's GetFileInfoList (id 0x47fa157df7d1ccb7) of the
// directory of --prefix (required, may be empty), its body that one string; each answer is
// read to its end by its own entry count (a u32, then per entry a string and three u64), so
// one request is one whole listing of the directory.
//
// --request create writes files: each connection, on a thread of its own with blocking sockets,
// takes an exclusive lock on "<path>.<n>" (LockFile, id 0x75197f49275c44b9; n the connection's
// number from 0) and writes --bytes / connections bytes to it with one CreateFile (id
// 0xb39be649352837a0) in samples of --sample bytes (at most the server's sample size), then
// reads the final code; --seconds and --depth do not apply. It prints one line:
//   bytes=N seconds=S MB_per_s=R samples=K connections=C sample=B protocol=P cipher=X
// where samples counts the frames sent (one plug-in append each).
//
// --request delete sends the file server's DeleteFile (id 0xa164c38b156b6f33) without a lock,
// pipelined as the short requests below, each of a name of its own, "<path>.<c>.<i>" (c the
// connection's number, i the invoke id; --sub as given), so that none waits for another: each
// one makes the server take and release an exclusive lock at the main metadata server around
// the unlink, so it measures the metadata round trips (a missing file is answered 0 too).
//
// --request cycle runs, on each connection (a thread of its own, blocking sockets), cycles of
// LockFile (exclusive) on "<path>.<n>", CreateFile of --bytes (default 4096) under that lock
// and UnlockFile, one after the other until --seconds; a cycle's latency runs from its LockFile
// leaving to its UnlockFile's answer. It prints one line:
//   cycles=N seconds=S cycles_per_s=R connections=C bytes=B protocol=P cipher=X p50_us=A p99_us=B
//
// --request idle opens the connections, sends one GetFileSize of --path on each and, once all
// are answered, prints "held=N" and keeps them open and silent until --seconds has passed; then
// the requests line below. The file-descriptor limit is raised to its hard limit first.
//
// --request http-get and http-put speak HTTP/1.1 over the same connections and TLS settings, so
// that a web server faces the same client code: http-get fetches the byte range [--offset,
// --offset + --size) of the URL path --path, split among the connections as the read mode does
// (one GET with a Range each, a 206 answer of exactly that many bytes, counted and dropped);
// http-put sends --bytes, shared among the connections as the create mode does, each share
// with one PUT to "<path>.<n>" whose body is written in pieces of --sample bytes (a 201 or 204
// answer). Both print
//   bytes=N seconds=S MB_per_s=R connections=C sample=B protocol=P cipher=X
//
// --request http sends "GET <path> HTTP/1.1" (--path, default "/") with a Host header instead
// of a frame, pipelined as the others, and takes each answer by its header block and its
// Content-Length; an answer other than 200 ends the run. It drives a web server over the same
// connections, handshakes and client certificate as the RPC requests, for a row whose peer
// must check a client certificate (which wrk cannot show).
//
// The other requests print one line:
//   requests=N seconds=S requests_per_s=R connections=C depth=D protocol=P cipher=X
//   p50_us=A p99_us=B
// and exits 1 when a connection failed or an answer was wrong. A request's latency runs from
// the moment it is queued on its connection (pipelined requests wait there behind the ones
// before them, as a client's would) to the moment its whole answer has been read. As with wrk, the
// clock starts before the connections open: the handshakes count in the run's time. Each connection
// starts its requests as soon as its own handshake is done.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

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

void PutLittleEndian(std::string& bytes, uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

uint64_t GetLittleEndian(const char* bytes, std::size_t size) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return value;
}

std::string OpenSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += (text.empty() ? "" : "; ") + std::string(buffer);
  }
  return text.empty() ? "no reason queued" : text;
}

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
      ok = Open(connections_[i], i);
    }
    // Until the end, then until every request in flight is answered; reads run to their end.
    while (ok && !shared_.failed.load() &&
           (settings.read ? ReadsRunning() : SteadyClock::now() < end_ || InFlight())) {
      if (settings.read && SteadyClock::now() > end_) {
        ok = Fail("the reads did not end within the run's seconds");
        break;
      }
      if (SteadyClock::now() > end_ + kDrainLimit) {
        ok = Fail("answers still missing " + std::to_string(kDrainLimit.count()) +
                  " s after the end");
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

  uint64_t Bytes() const { return bytes_; }

  uint32_t SampleSize() const { return sample_size_; }

  // Each answer's latency in nanoseconds, in no order.
  const std::vector<uint32_t>& Latencies() const { return latencies_ns_; }

  std::string Protocol() const {
    return connections_.empty() || connections_[0].ssl == nullptr
               ? "tcp"
               : SSL_get_version(connections_[0].ssl);
  }

  std::string Cipher() const {
    return connections_.empty() || connections_[0].ssl == nullptr
               ? "none"
               : SSL_get_cipher_name(connections_[0].ssl);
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

  bool Open(Connection& connection, std::size_t index) {
    const Settings& settings = *shared_.settings;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(settings.port);
    if (inet_pton(AF_INET, settings.host.c_str(), &address.sin_addr) != 1) {
      return Fail("not a numeric IPv4 address: " + settings.host);
    }
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) {
      return Fail(std::string("socket: errno ") + std::to_string(errno));
    }
    const int on = 1;
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Blocking connect: on loopback it completes at once, and it keeps the loop simple.
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
      return Fail(std::string("connect: errno ") + std::to_string(errno));
    }
    ::fcntl(connection.fd, F_SETFL, ::fcntl(connection.fd, F_GETFL) | O_NONBLOCK);
    if (shared_.context != nullptr) {
      connection.ssl = SSL_new(shared_.context);
      if (connection.ssl == nullptr || SSL_set_fd(connection.ssl, connection.fd) != 1) {
        return Fail("SSL_new: " + OpenSslErrors());
      }
      SSL_set_connect_state(connection.ssl);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = index;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
      return Fail(std::string("epoll_ctl: errno ") + std::to_string(errno));
    }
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
    if (SteadyClock::now() >= end_) {
      return true;
    }
    const auto now = SteadyClock::now();
    const int depth = shared_.settings->idle ? 1 : shared_.settings->depth;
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
    return Fail("handshake: " + OpenSslErrors());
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
          return Fail("SSL_write: " + OpenSslErrors());
        }
        connection.output_sent += static_cast<std::size_t>(n);
      } else {
        const ssize_t n = ::send(connection.fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          WantWrite(connection, errno == EAGAIN);
          return true;
        }
        if (n < 0) {
          return Fail(std::string("send: errno ") + std::to_string(errno));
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
      Fail("an HTTP answer without a Content-Length");
      return std::nullopt;
    }
    const uint64_t length = std::strtoull(header.c_str() + field + 17, nullptr, 10);
    const std::size_t size = end + 4 - at + length;
    return input.size() - at < size ? 0 : size;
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
          return Fail(error == SSL_ERROR_ZERO_RETURN ? "the server closed a connection"
                                                     : "SSL_read: " + OpenSslErrors());
        }
        n = got;
      } else {
        n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          break;
        }
        if (n <= 0) {
          return Fail(n == 0 ? "the server closed a connection"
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
        if (!Answered(connection, connection.next_answer_id++, now)) {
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
      if (idle && connection.answered == 1 &&
          shared_.held.fetch_add(1) + 1 == shared_.settings->connections) {
        // The script measures the server once every connection is idle after its request.
        std::printf("held=%d\n", shared_.settings->connections);
        std::fflush(stdout);
      }
      if (sending) {
        Queue(connection, now);
      }
    }
    connection.input.erase(0, at);
    return true;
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
  int epoll_fd_ = -1;
  std::string frame_;
  // The size of a fixed answer; for a listing, the least an answer may take (the header),
  // then the size of the last one, which the next is likely to have too.
  std::size_t answer_size_ = 0;
  bool list_ = false;
  bool http_ = false;
  SteadyClock::time_point end_;
  uint64_t answered_ = 0;
  uint64_t bytes_ = 0;
  uint32_t sample_size_ = 0;
  std::vector<uint32_t> latencies_ns_;
};

int Usage() {
  std::fprintf(
      stderr,
      "Usage: rpc_load --port <port> [--host 127.0.0.1] [--connections 1] [--depth 1]\n"
      "                [--threads 1] [--seconds 2] [--payload 12] [--path <path>] [--sub <sub>]\n"
      "                [--request echo|size|read|list|create|append|delete|cycle|idle|\n"
      "                           http|http-get|http-put]\n"
      "                [--offset 0] [--size <bytes>] [--prefix <prefix>]\n"
      "                [--bytes <n>] [--sample <bytes>] [--message 65536]\n"
      "                [--tls <1.0|1.1|1.2|1.3> --certificate <file> --key <file>\n"
      "                 [--ciphers <list>] [--suites <list>]]\n");
  return 2;
}

// A whole decimal number, or -1.
long Number(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return text.empty() || *end != '\0' ? -1 : value;
}

std::optional<Settings> ReadSettings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--host") {
      settings.host = value;
    } else if (name == "--port") {
      const long port = Number(value);
      settings.port = port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
    } else if (name == "--connections") {
      settings.connections = static_cast<int>(Number(value));
    } else if (name == "--depth") {
      settings.depth = static_cast<int>(Number(value));
    } else if (name == "--threads") {
      settings.threads = static_cast<int>(Number(value));
    } else if (name == "--seconds") {
      char* end = nullptr;
      settings.seconds = std::strtod(value.c_str(), &end);
      if (*end != '\0') {
        return std::nullopt;
      }
      settings.seconds_set = true;
    } else if (name == "--offset" || name == "--size") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0) {
        return std::nullopt;
      }
      (name == "--offset" ? settings.offset : settings.size) = number;
      (name == "--offset" ? settings.offset_set : settings.size_set) = true;
    } else if (name == "--payload") {
      const long payload = Number(value);
      if (payload < 0) {
        return std::nullopt;
      }
      settings.payload = static_cast<std::size_t>(payload);
      settings.payload_set = true;
    } else if (name == "--request") {
      if (value != "echo" && value != "size" && value != "read" && value != "list" &&
          value != "create" && value != "append" && value != "delete" && value != "cycle" &&
          value != "idle" && value != "http" && value != "http-get" && value != "http-put") {
        return std::nullopt;
      }
      // The idle mode's one request per connection is a GetFileSize.
      settings.file_size = value == "size" || value == "idle";
      settings.idle = value == "idle";
      settings.delete_file = value == "delete";
      settings.cycle = value == "cycle";
      settings.http_get = value == "http-get";
      settings.http_put = value == "http-put";
      settings.read = value == "read";
      settings.list = value == "list";
      settings.create = value == "create";
      settings.append = value == "append";
      settings.http = value == "http";
    } else if (name == "--bytes") {
      const long bytes = Number(value);
      if (bytes < 0) {
        return std::nullopt;
      }
      settings.bytes = static_cast<uint64_t>(bytes);
      settings.bytes_set = true;
    } else if (name == "--sample") {
      const long sample = Number(value);
      if (sample < 1) {
        return std::nullopt;
      }
      settings.sample = static_cast<std::size_t>(sample);
    } else if (name == "--message") {
      const long message = Number(value);
      if (message <= 0 || message > (1L << 30)) {
        return std::nullopt;
      }
      settings.message = static_cast<std::size_t>(message);
    } else if (name == "--path") {
      settings.path = value;
      settings.path_set = true;
    } else if (name == "--prefix") {
      settings.prefix = value;
      settings.prefix_set = true;
    } else if (name == "--sub") {
      settings.sub = value;
      settings.sub_set = true;
    } else if (name == "--tls") {
      settings.tls = true;
      const char* const names[] = {"1.0", "1.1", "1.2", "1.3"};
      const int versions[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
      settings.version = 0;
      for (int k = 0; k < 4; ++k) {
        if (value == names[k]) {
          settings.version = versions[k];
        }
      }
      if (settings.version == 0) {
        return std::nullopt;
      }
    } else if (name == "--certificate") {
      settings.certificate = value;
    } else if (name == "--key") {
      settings.key = value;
    } else if (name == "--ciphers") {
      settings.ciphers = value;
    } else if (name == "--suites") {
      settings.suites = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || settings.port == 0 || settings.connections < 1 || settings.depth < 1 ||
      settings.threads < 1 || settings.seconds <= 0) {
    return std::nullopt;
  }
  if (settings.append) {
    if (settings.bytes == 0 || !settings.path_set || settings.payload_set) {
      return std::nullopt;
    }
    return settings;
  }
  const bool sized = settings.offset_set || settings.size_set;
  if (settings.http_put) {
    // A PUT takes a URL path: no sub.
    if (settings.bytes == 0 || !settings.path_set || settings.sub_set || settings.payload_set ||
        settings.prefix_set || sized) {
      return std::nullopt;
    }
    return settings;
  }
  if (settings.cycle) {
    if (!settings.path_set || settings.payload_set || settings.prefix_set || sized) {
      return std::nullopt;
    }
    if (!settings.bytes_set) {
      settings.bytes = 4096;
    }
    return settings;
  }
  if (settings.http) {
    if (settings.payload_set || settings.sub_set || settings.prefix_set || settings.offset_set ||
        settings.size_set) {
      return std::nullopt;
    }
    if (!settings.path_set) {
      settings.path = "/";
    }
    return settings;
  }
  // Options of the other request are mistakes, not something to ignore.
  const bool file_request = settings.file_size || settings.read || settings.create ||
                            settings.delete_file || settings.http_get;
  if (settings.list
          ? settings.payload_set || settings.path_set || settings.sub_set || !settings.prefix_set
      : file_request ? settings.payload_set || !settings.path_set || settings.prefix_set
                     : settings.path_set || settings.sub_set || settings.prefix_set) {
    return std::nullopt;
  }
  const bool ranged = settings.read || settings.http_get;
  if (ranged ? !settings.size_set || settings.depth != 1 : sized) {
    return std::nullopt;
  }
  if (settings.http_get && settings.sub_set) {
    return std::nullopt;
  }
  if (ranged && !settings.seconds_set) {
    settings.seconds = 60;
  }
  return settings;
}

// The one client context of the run; nullptr with a message when it cannot be made.
SSL_CTX* MakeContext(const Settings& settings) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // Security level 0: OpenSSL 3 offers TLS 1.0 and its SHA-1 suites at no other.
  const std::string ciphers =
      (settings.ciphers.empty() ? "DEFAULT" : settings.ciphers) + std::string(":@SECLEVEL=0");
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, settings.version) != 1 ||
      SSL_CTX_set_max_proto_version(context, settings.version) != 1 ||
      SSL_CTX_set_cipher_list(context, ciphers.c_str()) != 1 ||
      (!settings.suites.empty() &&
       SSL_CTX_set_ciphersuites(context, settings.suites.c_str()) != 1) ||
      (!settings.certificate.empty() &&
       (SSL_CTX_use_certificate_chain_file(context, settings.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, settings.key.c_str(), SSL_FILETYPE_PEM) != 1))) {
    std::fprintf(stderr, "rpc_load: the TLS settings: %s\n", OpenSslErrors().c_str());
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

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

void PutString(std::string& bytes, const std::string& text) {
  PutLittleEndian(bytes, text.size(), 4);
  bytes += text;
}

struct CreateResult {
  bool ok = false;
  uint64_t samples = 0;
  std::string protocol;
  std::string cipher;
};

// Locks "<path>.<index>" and writes `bytes` to it with one CreateFile.
CreateResult CreateOne(const Settings& settings, SSL_CTX* context, int index, uint64_t bytes) {
  CreateResult result;
  BlockingConnection connection;
  const std::string path = settings.path + "." + std::to_string(index);
  const auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "rpc_load: connection %d: %s: %s\n", index, what.c_str(),
                 connection.Error().c_str());
    return result;
  };
  if (!connection.Open(settings, context)) {
    return fail("connect");
  }
  result.protocol = connection.Protocol();
  result.cipher = connection.Cipher();
  std::string lock_request;
  PutLittleEndian(lock_request, kLockFileRequestId, 8);
  PutLittleEndian(lock_request, 1, 8);
  PutString(lock_request, path);
  PutString(lock_request, settings.sub);
  PutLittleEndian(lock_request, 0, 8);
  PutLittleEndian(lock_request, 2, 1);  // exclusive
  if (!connection.Write(lock_request.data(), lock_request.size())) {
    return fail("LockFile");
  }
  const std::optional<uint64_t> lock_code = connection.ReadNumber(4);
  const std::optional<uint64_t> invoke_id = connection.ReadNumber(8);
  if (!lock_code || !invoke_id || *lock_code != 0) {
    std::fprintf(stderr, "rpc_load: connection %d: LockFile answered 0x%llX\n", index,
                 static_cast<unsigned long long>(lock_code.value_or(0)));
    return result;
  }
  const std::optional<uint64_t> lock = connection.ReadNumber(8);
  if (!lock) {
    return fail("LockFile's lock id");
  }
  std::string create;
  PutLittleEndian(create, kCreateFileRequestId, 8);
  PutString(create, path);
  PutString(create, settings.sub);
  PutLittleEndian(create, *lock, 8);
  if (!connection.Write(create.data(), create.size())) {
    return fail("CreateFile");
  }
  const std::optional<uint64_t> code = connection.ReadNumber(4);
  if (!code || *code != 0) {
    std::fprintf(stderr, "rpc_load: connection %d: CreateFile answered 0x%llX\n", index,
                 static_cast<unsigned long long>(code.value_or(0)));
    return result;
  }
  // Sample size twice, the start offset, the quota left.
  char answer[24];
  if (!connection.Read(answer, sizeof answer)) {
    return fail("CreateFile's answer");
  }
  const std::size_t sample = std::min<std::size_t>(settings.sample, GetLittleEndian(answer, 4));
  // One frame buffer: the header in front of the payload, one write per sample.
  std::string frame(4 + sample, '\0');
  for (std::size_t k = 0; k < sample; ++k) {
    frame[4 + k] = static_cast<char>((k * 131 + 7) & 0xFF);
  }
  uint64_t left = bytes;
  do {
    const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(left, sample));
    left -= size;
    uint32_t header = static_cast<uint32_t>(size) | (left == 0 ? 0x80000000U : 0);
    for (int b = 0; b < 4; ++b) {
      frame[static_cast<std::size_t>(b)] = static_cast<char>((header >> (8 * b)) & 0xFF);
    }
    if (!connection.Write(frame.data(), 4 + size)) {
      return fail("sample");
    }
    ++result.samples;
  } while (left > 0);
  const std::optional<uint64_t> final_code = connection.ReadNumber(4);
  if (!final_code || *final_code != 0) {
    std::fprintf(stderr, "rpc_load: connection %d: the write ended with 0x%llX\n", index,
                 static_cast<unsigned long long>(final_code.value_or(0)));
    return result;
  }
  result.ok = true;
  return result;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The share of `bytes` that connection `index` of `count` takes: an even part, the first ones
// one byte more while a remainder is left.
uint64_t ShareOf(uint64_t bytes, int count, int index) {
  const auto all = static_cast<uint64_t>(count);
  return bytes / all + (static_cast<uint64_t>(index) < bytes % all ? 1 : 0);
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

// One short request on a blocking connection: writes `request` (its invoke id `invoke_id`),
// then reads the answer's code and invoke id and, when the code is 0, `body_size` bytes of
// body into `body`. "" on success, else the reason.
std::string Call(BlockingConnection& connection, const std::string& request, uint64_t invoke_id,
                 std::size_t body_size, std::string& body) {
  if (!connection.Write(request.data(), request.size())) {
    return connection.Error();
  }
  const std::optional<uint64_t> code = connection.ReadNumber(4);
  const std::optional<uint64_t> answered = connection.ReadNumber(8);
  if (!code || !answered) {
    return connection.Error();
  }
  if (*code != 0) {
    return "answered " + Hex(*code);
  }
  if (*answered != invoke_id) {
    return "an answer to invoke id " + std::to_string(*answered) + " instead of " +
           std::to_string(invoke_id);
  }
  body.assign(body_size, '\0');
  if (body_size > 0 && !connection.Read(body.data(), body_size)) {
    return connection.Error();
  }
  return "";
}

// One CreateFile of `bytes` under `lock` in samples of at most `sample` bytes (and of the
// server's sample size), the long request's whole exchange to its final code. "" or the reason.
std::string CreateStream(BlockingConnection& connection, const std::string& path,
                         const std::string& sub, uint64_t lock, uint64_t bytes, std::size_t sample,
                         std::string& frame) {
  std::string create;
  PutLittleEndian(create, kCreateFileRequestId, 8);
  PutString(create, path);
  PutString(create, sub);
  PutLittleEndian(create, lock, 8);
  if (!connection.Write(create.data(), create.size())) {
    return connection.Error();
  }
  const std::optional<uint64_t> code = connection.ReadNumber(4);
  if (!code || *code != 0) {
    return code ? "CreateFile answered " + Hex(*code) : connection.Error();
  }
  // Sample size twice, the start offset, the quota left.
  char answer[24];
  if (!connection.Read(answer, sizeof answer)) {
    return connection.Error();
  }
  const std::size_t size = std::min<std::size_t>(sample, GetLittleEndian(answer, 4));
  if (frame.size() < 4 + size) {
    frame.resize(4 + size);
    for (std::size_t k = 4; k < frame.size(); ++k) {
      frame[k] = static_cast<char>((k * 131 + 7) & 0xFF);
    }
  }
  uint64_t left = bytes;
  do {
    const auto part = static_cast<std::size_t>(std::min<uint64_t>(left, size));
    left -= part;
    const uint32_t header = static_cast<uint32_t>(part) | (left == 0 ? 0x80000000U : 0);
    for (std::size_t b = 0; b < 4; ++b) {
      frame[b] = static_cast<char>((header >> (8 * b)) & 0xFF);
    }
    if (!connection.Write(frame.data(), 4 + part)) {
      return connection.Error();
    }
  } while (left > 0);
  const std::optional<uint64_t> final_code = connection.ReadNumber(4);
  if (!final_code || *final_code != 0) {
    return final_code ? "the write ended with " + Hex(*final_code) : connection.Error();
  }
  return "";
}

struct CycleResult {
  std::string error;
  uint64_t cycles = 0;
  std::vector<uint32_t> latencies_ns;
  std::string protocol;
  std::string cipher;
};

// Cycles of LockFile (exclusive) on "<path>.<index>", CreateFile of --bytes under that lock and
// UnlockFile, one after another on one connection, until `end`.
CycleResult CycleOne(const Settings& settings, SSL_CTX* context, int index,
                     SteadyClock::time_point end) {
  CycleResult result;
  BlockingConnection connection;
  if (!connection.Open(settings, context)) {
    result.error = "connect: " + connection.Error();
    return result;
  }
  result.protocol = connection.Protocol();
  result.cipher = connection.Cipher();
  const std::string path = settings.path + "." + std::to_string(index);
  std::string frame;
  std::string body;
  uint64_t invoke_id = 0;
  while (SteadyClock::now() < end) {
    const auto start = SteadyClock::now();
    std::string lock_request;
    PutLittleEndian(lock_request, kLockFileRequestId, 8);
    PutLittleEndian(lock_request, ++invoke_id, 8);
    PutString(lock_request, path);
    PutString(lock_request, settings.sub);
    PutLittleEndian(lock_request, 0, 8);
    PutLittleEndian(lock_request, 2, 1);  // exclusive
    result.error = Call(connection, lock_request, invoke_id, 8, body);
    if (!result.error.empty()) {
      result.error = "LockFile: " + result.error;
      return result;
    }
    const uint64_t lock = GetLittleEndian(body.data(), 8);
    result.error =
        CreateStream(connection, path, settings.sub, lock, settings.bytes, settings.sample, frame);
    if (!result.error.empty()) {
      return result;
    }
    std::string unlock_request;
    PutLittleEndian(unlock_request, kUnlockFileRequestId, 8);
    PutLittleEndian(unlock_request, ++invoke_id, 8);
    PutString(unlock_request, path);
    PutString(unlock_request, settings.sub);
    PutLittleEndian(unlock_request, lock, 8);
    result.error = Call(connection, unlock_request, invoke_id, 0, body);
    if (!result.error.empty()) {
      result.error = "UnlockFile: " + result.error;
      return result;
    }
    ++result.cycles;
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
    result.latencies_ns.push_back(static_cast<uint32_t>(
        std::min<int64_t>(nanoseconds, std::numeric_limits<uint32_t>::max())));
  }
  return result;
}

// The nearest-rank percentile of `latencies` (nanoseconds), in microseconds; 0 when empty.
double PercentileMicroseconds(std::vector<uint32_t>& latencies, double fraction) {
  if (latencies.empty()) {
    return 0.0;
  }
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(latencies.size())));
  const std::size_t index = std::min(latencies.size(), std::max<std::size_t>(rank, 1)) - 1;
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(index),
                   latencies.end());
  return static_cast<double>(latencies[index]) / 1000.0;
}

int RunCycle(const Settings& settings, SSL_CTX* context) {
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(settings.seconds));
  const std::vector<CycleResult> results = OnThreads<CycleResult>(
      settings.connections, [&](int c) { return CycleOne(settings, context, c, end); });
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  bool ok = true;
  uint64_t cycles = 0;
  std::vector<uint32_t> latencies;
  for (std::size_t c = 0; c < results.size(); ++c) {
    if (!results[c].error.empty()) {
      std::fprintf(stderr, "rpc_load: connection %zu: %s\n", c, results[c].error.c_str());
      ok = false;
    }
    cycles += results[c].cycles;
    latencies.insert(latencies.end(), results[c].latencies_ns.begin(),
                     results[c].latencies_ns.end());
  }
  const double p50 = PercentileMicroseconds(latencies, 0.50);
  const double p99 = PercentileMicroseconds(latencies, 0.99);
  std::printf(
      "cycles=%llu seconds=%.3f cycles_per_s=%.0f connections=%d bytes=%llu protocol=%s "
      "cipher=%s p50_us=%.1f p99_us=%.1f\n",
      static_cast<unsigned long long>(cycles), elapsed, static_cast<double>(cycles) / elapsed,
      settings.connections, static_cast<unsigned long long>(settings.bytes),
      results[0].protocol.c_str(), results[0].cipher.c_str(), p50, p99);
  return ok ? 0 : 1;
}

// The head of an HTTP/1.1 answer: its status and Content-Length (0 when there is none), and
// in `rest` the body bytes that arrived with it. "" or the reason.
std::string ReadHttpHead(BlockingConnection& connection, int& status, uint64_t& length,
                         std::string& rest) {
  std::string head;
  std::size_t end = std::string::npos;
  char buffer[4096];
  while (end == std::string::npos) {
    std::size_t got = 0;
    if (head.size() > 65536 || !connection.ReadSome(buffer, sizeof buffer, got)) {
      return head.size() > 65536 ? "an answer head beyond 64 KiB" : connection.Error();
    }
    head.append(buffer, got);
    end = head.find("\r\n\r\n");
  }
  rest = head.substr(end + 4);
  head.resize(end + 2);
  if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) {
    return "not an HTTP answer: " + head.substr(0, head.find("\r\n"));
  }
  status = std::atoi(head.c_str() + 9);
  length = 0;
  for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
    const std::size_t next = head.find("\r\n", line);
    std::string field = head.substr(line, next - line);
    std::transform(field.begin(), field.end(), field.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (field.compare(0, 15, "content-length:") == 0) {
      length = std::strtoull(field.c_str() + 15, nullptr, 10);
    }
    line = next + 2;
  }
  return "";
}

struct HttpResult {
  std::string error;
  uint64_t bytes = 0;
  std::string protocol;
  std::string cipher;
};

// A GET of the byte range [offset, offset + size) of --path on a connection of its own: the
// answer must be 206 with exactly that many bytes, which are counted, not kept.
HttpResult HttpGetOne(const Settings& settings, SSL_CTX* context, uint64_t offset, uint64_t size) {
  HttpResult result;
  if (size == 0) {
    return result;
  }
  BlockingConnection connection;
  if (!connection.Open(settings, context)) {
    result.error = "connect: " + connection.Error();
    return result;
  }
  result.protocol = connection.Protocol();
  result.cipher = connection.Cipher();
  const std::string request = "GET " + settings.path + " HTTP/1.1\r\nHost: " + settings.host +
                              "\r\nRange: bytes=" + std::to_string(offset) + "-" +
                              std::to_string(offset + size - 1) + "\r\nConnection: close\r\n\r\n";
  int status = 0;
  uint64_t length = 0;
  std::string rest;
  if (!connection.Write(request.data(), request.size())) {
    result.error = connection.Error();
    return result;
  }
  result.error = ReadHttpHead(connection, status, length, rest);
  if (!result.error.empty()) {
    return result;
  }
  if (status != 206 || length != size) {
    result.error = "GET answered " + std::to_string(status) + " with " + std::to_string(length) +
                   " bytes for a range of " + std::to_string(size);
    return result;
  }
  result.bytes = rest.size();
  std::vector<char> buffer(262144);
  while (result.bytes < length) {
    std::size_t got = 0;
    if (!connection.ReadSome(buffer.data(), buffer.size(), got)) {
      result.error = "after " + std::to_string(result.bytes) + " bytes: " + connection.Error();
      return result;
    }
    result.bytes += got;
  }
  if (result.bytes != length) {
    result.error = "more bytes than the Content-Length";
  }
  return result;
}

// A PUT of `bytes` to "<path>.<index>" on a connection of its own, the body written in pieces
// of --sample bytes; the answer must be 201 or 204.
HttpResult HttpPutOne(const Settings& settings, SSL_CTX* context, int index, uint64_t bytes) {
  HttpResult result;
  BlockingConnection connection;
  if (!connection.Open(settings, context)) {
    result.error = "connect: " + connection.Error();
    return result;
  }
  result.protocol = connection.Protocol();
  result.cipher = connection.Cipher();
  const std::string request =
      "PUT " + settings.path + "." + std::to_string(index) + " HTTP/1.1\r\nHost: " + settings.host +
      "\r\nContent-Length: " + std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
  if (!connection.Write(request.data(), request.size())) {
    result.error = connection.Error();
    return result;
  }
  std::string piece(static_cast<std::size_t>(std::min<uint64_t>(settings.sample, bytes)), '\0');
  for (std::size_t k = 0; k < piece.size(); ++k) {
    piece[k] = static_cast<char>((k * 131 + 7) & 0xFF);
  }
  for (uint64_t left = bytes; left > 0;) {
    const auto part = static_cast<std::size_t>(std::min<uint64_t>(left, piece.size()));
    if (!connection.Write(piece.data(), part)) {
      result.error = "after " + std::to_string(bytes - left) + " bytes: " + connection.Error();
      return result;
    }
    left -= part;
  }
  int status = 0;
  uint64_t length = 0;
  std::string rest;
  result.error = ReadHttpHead(connection, status, length, rest);
  if (result.error.empty() && status != 201 && status != 204) {
    result.error = "PUT answered " + std::to_string(status);
  }
  result.bytes = result.error.empty() ? bytes : 0;
  return result;
}

int RunHttp(const Settings& settings, SSL_CTX* context) {
  const auto start = SteadyClock::now();
  const std::vector<HttpResult> results = OnThreads<HttpResult>(settings.connections, [&](int c) {
    if (settings.http_put) {
      return HttpPutOne(settings, context, c, ShareOf(settings.bytes, settings.connections, c));
    }
    // As the read mode: an even share, the last connection also takes the remainder.
    const auto all = static_cast<uint64_t>(settings.connections);
    const auto index = static_cast<uint64_t>(c);
    const uint64_t share = settings.size / all;
    return HttpGetOne(settings, context, settings.offset + index * share,
                      index + 1 == all ? settings.size - share * index : share);
  });
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  bool ok = true;
  uint64_t bytes = 0;
  std::string protocol = "-";
  std::string cipher = "-";
  for (std::size_t c = 0; c < results.size(); ++c) {
    if (!results[c].error.empty()) {
      std::fprintf(stderr, "rpc_load: connection %zu: %s\n", c, results[c].error.c_str());
      ok = false;
    }
    bytes += results[c].bytes;
    if (!results[c].protocol.empty()) {
      protocol = results[c].protocol;
      cipher = results[c].cipher;
    }
  }
  const uint64_t expected = settings.http_put ? settings.bytes : settings.size;
  if (ok && bytes != expected) {
    std::fprintf(stderr, "rpc_load: %llu bytes instead of %llu\n",
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(expected));
    ok = false;
  }
  std::printf(
      "bytes=%llu seconds=%.3f MB_per_s=%.1f connections=%d sample=%zu protocol=%s "
      "cipher=%s\n",
      static_cast<unsigned long long>(bytes), elapsed, static_cast<double>(bytes) / elapsed / 1e6,
      settings.connections, settings.sample, protocol.c_str(), cipher.c_str());
  return ok ? 0 : 1;
}

int RunCreate(const Settings& settings, SSL_CTX* context) {
  std::vector<CreateResult> results(static_cast<std::size_t>(settings.connections));
  std::vector<std::thread> threads;
  const auto start = SteadyClock::now();
  for (int c = 0; c < settings.connections; ++c) {
    const uint64_t share =
        settings.bytes / static_cast<uint64_t>(settings.connections) +
        (static_cast<uint64_t>(c) < settings.bytes % static_cast<uint64_t>(settings.connections)
             ? 1
             : 0);
    threads.emplace_back([&settings, context, &results, c, share] {
      results[static_cast<std::size_t>(c)] = CreateOne(settings, context, c, share);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  bool ok = true;
  uint64_t samples = 0;
  for (const CreateResult& result : results) {
    ok = ok && result.ok;
    samples += result.samples;
  }
  std::printf(
      "bytes=%llu seconds=%.3f MB_per_s=%.1f samples=%llu connections=%d sample=%zu "
      "protocol=%s cipher=%s\n",
      static_cast<unsigned long long>(settings.bytes), elapsed,
      static_cast<double>(settings.bytes) / elapsed / 1e6, static_cast<unsigned long long>(samples),
      settings.connections, settings.sample, results[0].protocol.c_str(),
      results[0].cipher.c_str());
  return ok ? 0 : 1;
}

// One blocking connection of the append mode.
class AppendConnection {
 public:
  AppendConnection(const Settings& settings, SSL_CTX* context)
      : settings_(settings), context_(context) {}

  AppendConnection(const AppendConnection&) = delete;
  AppendConnection& operator=(const AppendConnection&) = delete;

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
    if (!Write(start) || !Read(4, &answer)) {
      return error_;
    }
    if (GetLittleEndian(answer.data(), 4) != 0) {
      return "refused with code " + std::to_string(GetLittleEndian(answer.data(), 4));
    }
    if (!Read(16, &answer)) {
      return error_;
    }
    const uint64_t end = GetLittleEndian(answer.data() + 8, 8) + bytes;
    std::string message;
    const std::string payload(settings_.message, 'a');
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
      if (size > 8 || !Read(size, &body)) {
        return size > 8 ? "an answer of " + std::to_string(size) + " bytes" : error_;
      }
      if (header[0] != 1 || size != 8) {
        return "an error answer, code " + std::to_string(GetLittleEndian(body.data(), size));
      }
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

int RunAppend(const Settings& settings, SSL_CTX* context) {
  std::vector<std::unique_ptr<AppendConnection>> connections;
  std::vector<std::string> errors(static_cast<std::size_t>(settings.connections));
  for (int k = 0; k < settings.connections; ++k) {
    connections.push_back(std::make_unique<AppendConnection>(settings, context));
  }
  const auto start = SteadyClock::now();
  std::vector<std::thread> running;
  for (int k = 0; k < settings.connections; ++k) {
    const uint64_t share =
        settings.bytes / static_cast<uint64_t>(settings.connections) +
        (static_cast<uint64_t>(k) < settings.bytes % static_cast<uint64_t>(settings.connections)
             ? 1
             : 0);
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
  std::printf("bytes=%llu seconds=%.3f mb_per_s=%.1f connections=%d protocol=%s cipher=%s\n",
              static_cast<unsigned long long>(settings.bytes), elapsed,
              static_cast<double>(settings.bytes) / 1e6 / elapsed, settings.connections,
              connections[0]->Protocol().c_str(), connections[0]->Cipher().c_str());
  SSL_CTX_free(context);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Settings> settings = ReadSettings(argc, argv);
  if (!settings) {
    return Usage();
  }
  // A server that resets a connection must not kill the load with SIGPIPE (OpenSSL writes
  // with write()).
  ::signal(SIGPIPE, SIG_IGN);
  if (settings->idle) {
    // Thousands of idle connections take as many descriptors.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  Shared shared;
  shared.settings = &*settings;
  if (settings->tls) {
    shared.context = MakeContext(*settings);
    if (shared.context == nullptr) {
      return 1;
    }
  }
  if (settings->create) {
    const int status = RunCreate(*settings, shared.context);
    SSL_CTX_free(shared.context);
    return status;
  }
  if (settings->append) {
    return RunAppend(*settings, shared.context);
  }
  if (settings->cycle || settings->http_get || settings->http_put) {
    const int status =
        settings->cycle ? RunCycle(*settings, shared.context) : RunHttp(*settings, shared.context);
    SSL_CTX_free(shared.context);
    return status;
  }
  const int threads = std::min(settings->threads, settings->connections);
  std::vector<std::unique_ptr<Worker>> workers;
  int first = 0;
  for (int t = 0; t < threads; ++t) {
    const int share =
        settings->connections / threads + (t < settings->connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(shared, share, first));
    first += share;
  }
  const auto start = SteadyClock::now();
  shared.end = start + std::chrono::duration_cast<SteadyClock::duration>(
                           std::chrono::duration<double>(settings->seconds));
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
  std::vector<uint32_t> latencies;
  for (const auto& worker : workers) {
    answered += worker->Answered();
    latencies.insert(latencies.end(), worker->Latencies().begin(), worker->Latencies().end());
  }
  // The nearest-rank percentile, in microseconds; 0 without answers.
  const auto percentile_us = [&latencies](double fraction) {
    if (latencies.empty()) {
      return 0.0;
    }
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(latencies.size())));
    const std::size_t index = std::min(latencies.size(), std::max<std::size_t>(rank, 1)) - 1;
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(index),
                     latencies.end());
    return static_cast<double>(latencies[index]) / 1000.0;
  };
  if (settings->read) {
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
        settings->connections, workers[0]->Protocol().c_str(), workers[0]->Cipher().c_str(),
        sample_size);
    SSL_CTX_free(shared.context);
    return shared.failed.load() || bytes != settings->size ? 1 : 0;
  }
  const double p50 = percentile_us(0.50);
  const double p99 = percentile_us(0.99);
  std::printf(
      "requests=%llu seconds=%.3f requests_per_s=%.0f connections=%d depth=%d protocol=%s "
      "cipher=%s p50_us=%.1f p99_us=%.1f\n",
      static_cast<unsigned long long>(answered), elapsed, static_cast<double>(answered) / elapsed,
      settings->connections, settings->depth, workers[0]->Protocol().c_str(),
      workers[0]->Cipher().c_str(), p50, p99);
  SSL_CTX_free(shared.context);
  return shared.failed.load() ? 1 : 0;
}
