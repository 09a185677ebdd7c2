// The test client from the command line. Against the file server (front_end_server, over TLS
// with a client certificate):
//
//   test_client_cli [TLS options] hello <host:port> [token [version text [n1 n2 n3]]]
//       sends a handshake and prints the server's answer on one line:
//       name='Front end server' version=1.7.23 features=1C redirect_format=0 redirect=''
//       (features: the bitmap's bytes in hexadecimal, first byte first).
//   test_client_cli [TLS options] stat <host:port> <path> [sub]
//       prints the file's size: size=N.
//   test_client_cli [TLS options] info <host:port> <path> [sub]
//       prints time_ms=T size=N second_size=M.
//   test_client_cli [TLS options] xinfo <host:port> <path> [sub]
//       prints the file's extended information text as it came, nothing added.
//   test_client_cli [TLS options] get <host:port> <path> <output> [offset [size [sub]]]
//       streams the byte range (offset 0 and the whole file when left out) to the file
//       `output`, or to the standard output for "-", and prints one line (on the standard
//       error for "-"): bytes=N samples=M sample_size=S seconds=T MB_per_s=R. A failure after
//       the first samples (the final code not 0) prints code=0x... with what arrived.
//   The file's name is the pair (path, sub); sub is empty when left out. A request the server
//   refuses prints its code, code=0x980028, and exits with status 3.
//
// Against a server that registers the demo request types (tests/connection_manager/
// rpc_demo_server over TCP, tests/ssl/front_end_server_demo over TLS):
//
//   test_client_cli [TLS options] echo <host:port> <text>
//       sends one echo request and prints the text that comes back.
//   test_client_cli [TLS options] load <host:port> <connections> <depth> [seconds] [payload bytes]
//       keeps `depth` echo requests in flight on each of `connections` connections for
//       `seconds` (default 2) with a `payload bytes` string (default 12: a 16-byte body) and
//       prints one line: requests=N requests_per_s=R p50_us=A p99_us=B.
//   test_client_cli samples <host:port> <connections> <bytes> <sample bytes>
//       streams `bytes` (shared among the connections) as sample frames of `sample bytes` on
//       the demo sample type without echo, one long request per connection, and prints one
//       line: bytes=N seconds=S MB_per_s=R.
//
// TLS options, all before the command; --tls alone switches TLS on:
//   --tls <1.0|1.1|1.2|1.3>   the one protocol version offered
//   --certificate <file>      the client certificate (PEM), with --key <file>, its key
//   --ciphers <list>          TLS 1.0 to 1.2: the cipher list, such as AES128-SHA
//   --suites <list>           TLS 1.3: the cipher suites, such as TLS_AES_128_GCM_SHA256
//
// Exit status: 0 done, 1 no connection or no answer, 2 bad arguments, 3 the server refused.
//
// One blocking test client per connection, each on a thread of its own: the driver itself caps
// the rate, so compare servers by their CPU per request rather than by requests per second.
// Addresses are numeric; no name is ever looked up.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using Kestrova::TestClient::Client;
using Kestrova::TestClient::Field;
using Kestrova::TestClient::Response;
using Kestrova::TestClient::TlsOptions;
using Kestrova::TestClient::Writer;

// The TLS settings of every connection; no value: plain TCP.
std::optional<TlsOptions> tls;

// The demo server's echo type: request and response bodies are one string.
constexpr uint64_t kEchoRequestId = 0x00000000DE300001;

std::string EchoBody(const std::string& text) {
  Writer writer;
  writer.String(text);
  return writer.Bytes();
}

// "host:port"; the host is everything before the last ':'.
bool Connect(Client& client, const std::string& endpoint) {
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  const std::string host = endpoint.substr(0, colon);
  const auto port = static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1));
  return tls ? client.ConnectTls(host, port, *tls) : client.Connect(host, port);
}

int Echo(const std::string& endpoint, const std::string& text) {
  Client client;
  if (!Connect(client, endpoint)) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", endpoint.c_str(),
                 client.LastError().c_str());
    return 1;
  }
  std::optional<Response> response;
  if (client.Send(kEchoRequestId, EchoBody(text), {Field::String})) {
    response = client.Receive();
  }
  if (!response || response->code != 0) {
    std::fprintf(stderr, "no answer: %s\n", client.LastError().c_str());
    return 1;
  }
  Kestrova::TestClient::Reader reader(response->body);
  std::string answer;
  reader.String(&answer);
  std::printf("%s\n", answer.c_str());
  return 0;
}

// The status of an answered request whose code is not 0.
constexpr int kRefused = 3;

// Connects, or says why not.
bool ConnectOrSay(Client& client, const std::string& endpoint) {
  if (Connect(client, endpoint)) {
    return true;
  }
  std::fprintf(stderr, "cannot connect to %s: %s\n", endpoint.c_str(), client.LastError().c_str());
  return false;
}

// Runs one blocking request and prints its value with `print`, or its code when refused.
template <typename T, typename Request, typename Print>
int Ask(const std::string& endpoint, const Request& request, const Print& print) {
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    return 1;
  }
  const std::optional<Kestrova::TestClient::Answer<T>> answer = request(client);
  if (!answer) {
    std::fprintf(stderr, "no answer: %s\n", client.LastError().c_str());
    return 1;
  }
  if (answer->code != 0) {
    std::printf("code=0x%X\n", answer->code);
    return kRefused;
  }
  print(*answer->value);
  client.Close();
  return 0;
}

int Hello(const std::string& endpoint, const Kestrova::TestClient::HandshakeRequest& request) {
  return Ask<Kestrova::TestClient::HandshakeAnswer>(
      endpoint, [&](Client& client) { return Kestrova::TestClient::Handshake(client, request); },
      [](const Kestrova::TestClient::HandshakeAnswer& answer) {
        std::string features;
        for (const uint8_t byte : answer.features) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02X", byte);
          features += hex;
        }
        std::printf("name='%s' version=%u.%u.%u features=%s redirect_format=%u redirect='%s'\n",
                    answer.name.c_str(), answer.major, answer.minor, answer.build, features.c_str(),
                    static_cast<unsigned>(answer.redirect_format), answer.redirect.c_str());
      });
}

int Stat(const std::string& endpoint, const std::string& path, const std::string& sub) {
  return Ask<uint64_t>(
      endpoint,
      [&](Client& client) { return Kestrova::TestClient::GetFileSize(client, path, sub); },
      [](uint64_t size) { std::printf("size=%llu\n", static_cast<unsigned long long>(size)); });
}

int Info(const std::string& endpoint, const std::string& path, const std::string& sub) {
  return Ask<Kestrova::TestClient::FileInfoAnswer>(
      endpoint,
      [&](Client& client) { return Kestrova::TestClient::GetFileInfo(client, path, sub); },
      [](const Kestrova::TestClient::FileInfoAnswer& info) {
        std::printf("time_ms=%llu size=%llu second_size=%llu\n",
                    static_cast<unsigned long long>(info.time_ms),
                    static_cast<unsigned long long>(info.size),
                    static_cast<unsigned long long>(info.second_size));
      });
}

int XInfo(const std::string& endpoint, const std::string& path, const std::string& sub) {
  return Ask<std::string>(
      endpoint,
      [&](Client& client) { return Kestrova::TestClient::GetFileXInfo(client, path, sub); },
      [](const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); });
}

// A whole unsigned 32-bit decimal number.
std::optional<uint32_t> ParseU32(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || value > 0xFFFFFFFFULL) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// A whole unsigned 64-bit decimal number.
std::optional<uint64_t> ParseU64(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

// ReadFile of one range into `output` ("-": the standard output).
int Get(const std::string& endpoint, const std::string& path, const std::string& sub,
        uint64_t offset, uint64_t size, const std::string& output) {
  const bool to_stdout = output == "-";
  std::FILE* file = to_stdout ? stdout : std::fopen(output.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    if (!to_stdout) {
      std::fclose(file);
    }
    return 1;
  }
  const SteadyClock::time_point start = SteadyClock::now();
  uint64_t bytes = 0;
  bool written = true;
  const std::optional<Kestrova::TestClient::ReadFileAnswer> answer = Kestrova::TestClient::ReadFile(
      client, path, sub, offset, size, [&](Kestrova::TestClient::Sample& sample) {
        bytes += sample.payload.size();
        written = std::fwrite(sample.payload.data(), 1, sample.payload.size(), file) ==
                  sample.payload.size();
        return written;
      });
  const double elapsed =
      std::max(std::chrono::duration<double>(SteadyClock::now() - start).count(), 1e-9);
  const bool closed = to_stdout ? std::fflush(file) == 0 : std::fclose(file) == 0;
  if (!written || !closed) {
    std::fprintf(stderr, "cannot write %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  if (!answer) {
    std::fprintf(stderr, "no answer: %s\n", client.LastError().c_str());
    return 1;
  }
  std::FILE* report = to_stdout ? stderr : stdout;
  if (answer->code != 0) {
    std::fprintf(report, "code=0x%X\n", answer->code);
    return kRefused;
  }
  std::fprintf(report, "bytes=%llu samples=%zu sample_size=%u seconds=%.3f MB_per_s=%.1f\n",
               static_cast<unsigned long long>(bytes), answer->samples.size(), answer->sample_size,
               elapsed, static_cast<double>(bytes) / elapsed / 1e6);
  if (*answer->final_code != 0) {
    std::fprintf(report, "code=0x%X\n", *answer->final_code);
    return kRefused;
  }
  return 0;
}

struct ConnectionResult {
  bool ok = true;
  uint64_t requests = 0;
  std::vector<uint32_t> latencies_us;
};

// Keeps `depth` requests in flight until `end`, then collects what is outstanding.
void Drive(const std::string& endpoint, int depth, const std::string& body,
           SteadyClock::time_point end, ConnectionResult& result) {
  Client client;
  if (!Connect(client, endpoint)) {
    result.ok = false;
    return;
  }
  std::unordered_map<uint64_t, SteadyClock::time_point> sent_at;
  const auto send = [&] {
    const auto now = SteadyClock::now();
    const std::optional<uint64_t> invoke_id = client.Send(kEchoRequestId, body, {Field::String});
    if (!invoke_id) {
      return false;
    }
    sent_at[*invoke_id] = now;
    return true;
  };
  for (int k = 0; k < depth && result.ok; ++k) {
    result.ok = send();
  }
  while (result.ok && !sent_at.empty()) {
    const std::optional<Response> response = client.Receive();
    if (!response || response->code != 0 || sent_at.count(response->invoke_id) == 0) {
      result.ok = false;
      break;
    }
    const auto now = SteadyClock::now();
    result.latencies_us.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at[response->invoke_id])
            .count()));
    sent_at.erase(response->invoke_id);
    ++result.requests;
    if (now < end) {
      result.ok = send();
    }
  }
  if (!result.ok) {
    std::fprintf(stderr, "connection failed: %s\n", client.LastError().c_str());
  }
}

int Load(const std::string& endpoint, int connections, int depth, double seconds,
         std::size_t payload_size) {
  const std::string body = EchoBody(std::string(payload_size, 'p'));
  std::vector<ConnectionResult> results(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(seconds));
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back(Drive, endpoint, depth, body, end,
                         std::ref(results[static_cast<std::size_t>(c)]));
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  uint64_t requests = 0;
  std::vector<uint32_t> latencies;
  bool ok = true;
  for (ConnectionResult& result : results) {
    ok = ok && result.ok;
    requests += result.requests;
    latencies.insert(latencies.end(), result.latencies_us.begin(), result.latencies_us.end());
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) -> uint32_t {
    if (latencies.empty()) {
      return 0;
    }
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  };
  std::printf("requests=%llu requests_per_s=%.0f p50_us=%u p99_us=%u\n",
              static_cast<unsigned long long>(requests), static_cast<double>(requests) / elapsed,
              percentile(0.50), percentile(0.99));
  if (!ok) {
    std::fprintf(stderr, "some connections failed\n");
    return 1;
  }
  return 0;
}

// The demo server's sample type: parameters u32 capacity, echo flag, zero-suppression flag.
constexpr uint64_t kSampleStreamRequestId = 0x00000000DE300011;

// One long request that streams `bytes` in frames of `sample` bytes; false on any failure.
bool StreamSamples(const std::string& endpoint, uint64_t bytes, uint32_t sample) {
  Client client;
  if (!Connect(client, endpoint)) {
    std::fprintf(stderr, "cannot connect: %s\n", client.LastError().c_str());
    return false;
  }
  const std::string parameters = Writer().U32(sample).Bool(false).Bool(false).Bytes();
  // Not all zeros, so that nothing on the way can take a short cut.
  std::string payload(sample, '\0');
  for (std::size_t k = 0; k < payload.size(); ++k) {
    payload[k] = static_cast<char>(k * 131 + 7);
  }
  bool ok =
      client.SendRaw(Kestrova::TestClient::LongRequestStart(kSampleStreamRequestId, parameters)) &&
      client.ReadU32() == std::optional<uint32_t>(0);
  uint64_t left = bytes;
  while (ok && left > 0) {
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(left, sample));
    const std::string header = Writer().U32(size).Bytes();
    ok = client.SendRaw(header) &&
         client.SendRaw(size == sample ? payload : payload.substr(0, size));
    left -= size;
  }
  ok = ok && client.SendRaw(Kestrova::TestClient::SampleFrame("")) &&
       client.ReadU32() == std::optional<uint32_t>(0);
  if (!ok) {
    std::fprintf(stderr, "stream failed: %s\n", client.LastError().c_str());
  }
  return ok;
}

int Samples(const std::string& endpoint, int connections, uint64_t bytes, uint32_t sample) {
  std::vector<char> results(static_cast<std::size_t>(connections), 0);
  std::vector<std::thread> threads;
  const uint64_t share = bytes / static_cast<uint64_t>(connections);
  const auto start = SteadyClock::now();
  for (int c = 0; c < connections; ++c) {
    const uint64_t mine = c + 1 < connections ? share : bytes - share * (connections - 1);
    threads.emplace_back([&, c, mine] {
      results[static_cast<std::size_t>(c)] = StreamSamples(endpoint, mine, sample) ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::printf("bytes=%llu seconds=%.3f MB_per_s=%.1f\n", static_cast<unsigned long long>(bytes),
              elapsed, static_cast<double>(bytes) / elapsed / 1e6);
  for (const char result : results) {
    if (result == 0) {
      return 1;
    }
  }
  return 0;
}

// Appends `input` ("-" for the standard input) to `path` in data messages of 64 KiB, with a
// flush after every `flush_every` bytes when it is not 0 and one at the end; prints the start
// offset and every answer as it comes, then waits for the last flush's offset.
int Append(const std::string& endpoint, const std::string& path, const std::string& input,
           uint64_t flush_every, const std::string& sub, uint64_t lock, uint8_t pad) {
  const bool from_stdin = input == "-";
  std::FILE* file = from_stdin ? stdin : std::fopen(input.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s\n", input.c_str(), std::strerror(errno));
    return 1;
  }
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    if (!from_stdin) {
      std::fclose(file);
    }
    return 1;
  }
  const std::optional<Kestrova::TestClient::AppendStart> start =
      Kestrova::TestClient::BeginAppendFile(client, sub, path, lock, pad);
  if (!start || start->code != 0) {
    if (!from_stdin) {
      std::fclose(file);
    }
    if (!start) {
      std::fprintf(stderr, "no answer: %s\n", client.LastError().c_str());
      return 1;
    }
    std::printf("code=0x%X\n", start->code);
    return kRefused;
  }
  std::printf("pad=%llu start=%llu\n", static_cast<unsigned long long>(start->pad_value),
              static_cast<unsigned long long>(start->start_offset));
  uint64_t sent = 0;
  bool good = true;
  {
    Kestrova::TestClient::AppendStream stream(client);
    std::string chunk(64 * 1024, '\0');
    uint64_t since_flush = 0;
    for (;;) {
      const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
      if (n == 0) {
        break;
      }
      good = stream.Data(chunk.substr(0, n));
      sent += n;
      since_flush += n;
      if (good && flush_every != 0 && since_flush >= flush_every) {
        good = stream.Flush();
        since_flush = 0;
      }
      if (!good) {
        break;
      }
    }
    good = good && stream.Flush() && stream.WaitForOffset(start->start_offset + sent);
    for (const Kestrova::TestClient::AppendAnswer& answer : stream.Answers()) {
      if (answer.type == 1) {
        std::printf("offset=%llu\n", static_cast<unsigned long long>(answer.value));
      } else {
        std::printf("error=0x%llX\n", static_cast<unsigned long long>(answer.value));
        good = false;
      }
    }
  }
  if (!from_stdin) {
    std::fclose(file);
  }
  std::printf("sent=%llu\n", static_cast<unsigned long long>(sent));
  return good ? 0 : 1;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "Usage: %s [TLS options] hello <host:port> [token [version text [n1 n2 n3]]]\n"
               "       %s [TLS options] stat|info|xinfo <host:port> <path> [sub]\n"
               "       %s [TLS options] get <host:port> <path> <output|-> [offset [size [sub]]]\n"
               "       %s [TLS options] echo <host:port> <text>\n"
               "       %s [TLS options] append <host:port> <path> <input|-> [flush every N bytes "
               "[sub [lock [pad byte]]]]\n"
               "       %s [TLS options] load <host:port> <connections> <depth> [seconds] "
               "[payload bytes]\n"
               "       %s [TLS options] samples <host:port> <connections> <bytes> <sample bytes>\n"
               "TLS options: --tls <1.0|1.1|1.2|1.3> [--certificate <file> --key <file>]\n"
               "             [--ciphers <list>] [--suites <list>]\n",
               program, program, program, program, program, program, program);
  return 2;
}

// Reads the TLS options in front of the command; the number of arguments they took, or -1
// for a bad one.
int ReadTlsOptions(int argc, char** argv) {
  int used = 0;
  TlsOptions options;
  bool wanted = false;
  while (1 + used + 1 < argc && std::strncmp(argv[1 + used], "--", 2) == 0) {
    const std::string name = argv[1 + used];
    const std::string value = argv[1 + used + 1];
    if (name == "--tls") {
      const auto version = Kestrova::TestClient::ParseTlsVersion(value);
      if (!version) {
        return -1;
      }
      options.version = *version;
      wanted = true;
    } else if (name == "--certificate") {
      options.certificate_file = value;
    } else if (name == "--key") {
      options.key_file = value;
    } else if (name == "--ciphers") {
      options.cipher_list = value;
    } else if (name == "--suites") {
      options.cipher_suites = value;
    } else {
      return -1;
    }
    used += 2;
  }
  if (!wanted && used > 0) {
    // Certificate or ciphers without --tls: surely a forgotten --tls, not plain TCP.
    return -1;
  }
  if (wanted) {
    tls = options;
  }
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  const int used = ReadTlsOptions(argc, argv);
  if (used < 0) {
    return Usage(argv[0]);
  }
  char* const program = argv[0];
  argc -= used;
  argv += used;
  argv[0] = program;
  const std::string command = argc >= 2 ? argv[1] : "";
  if (argc >= 3 && argc <= 8 && argc != 6 && argc != 7 && command == "hello") {
    Kestrova::TestClient::HandshakeRequest request;
    request.token = argc > 3 ? argv[3] : "";
    request.version_text = argc > 4 ? argv[4] : "";
    if (argc == 8) {
      const std::optional<uint32_t> n1 = ParseU32(argv[5]);
      const std::optional<uint32_t> n2 = ParseU32(argv[6]);
      const std::optional<uint32_t> n3 = ParseU32(argv[7]);
      if (!n1 || !n2 || !n3) {
        return Usage(program);
      }
      request.version1 = *n1;
      request.version2 = *n2;
      request.version3 = *n3;
    }
    return Hello(argv[2], request);
  }
  if ((argc == 4 || argc == 5) && (command == "stat" || command == "info" || command == "xinfo")) {
    const std::string sub = argc == 5 ? argv[4] : "";
    if (command == "stat") {
      return Stat(argv[2], argv[3], sub);
    }
    if (command == "info") {
      return Info(argv[2], argv[3], sub);
    }
    return XInfo(argv[2], argv[3], sub);
  }
  if (argc >= 5 && argc <= 8 && command == "get") {
    const std::optional<uint64_t> offset =
        argc > 5 ? ParseU64(argv[5]) : std::optional<uint64_t>(0);
    const std::optional<uint64_t> size =
        argc > 6 ? ParseU64(argv[6]) : std::optional<uint64_t>(UINT64_MAX);
    if (!offset || !size) {
      return Usage(program);
    }
    return Get(argv[2], argv[3], argc > 7 ? argv[7] : "", *offset, *size, argv[4]);
  }
  if (argc >= 5 && argc <= 9 && command == "append") {
    const std::optional<uint64_t> every = argc > 5 ? ParseU64(argv[5]) : std::optional<uint64_t>(0);
    const std::optional<uint64_t> lock = argc > 7 ? ParseU64(argv[7]) : std::optional<uint64_t>(0);
    const std::optional<uint64_t> pad = argc > 8 ? ParseU64(argv[8]) : std::optional<uint64_t>(0);
    if (!every || !lock || !pad || *pad > 255) {
      return Usage(program);
    }
    return Append(argv[2], argv[3], argv[4], *every, argc > 6 ? argv[6] : "", *lock,
                  static_cast<uint8_t>(*pad));
  }
  if (argc >= 4 && std::strcmp(argv[1], "echo") == 0) {
    return Echo(argv[2], argv[3]);
  }
  if (argc >= 5 && std::strcmp(argv[1], "load") == 0) {
    const int connections = std::atoi(argv[3]);
    const int depth = std::atoi(argv[4]);
    const double seconds = argc > 5 ? std::atof(argv[5]) : 2.0;
    const long payload = argc > 6 ? std::atol(argv[6]) : 12;
    if (connections < 1 || depth < 1 || seconds <= 0 || payload < 0) {
      return Usage(program);
    }
    return Load(argv[2], connections, depth, seconds, static_cast<std::size_t>(payload));
  }
  if (argc >= 6 && std::strcmp(argv[1], "samples") == 0) {
    const int connections = std::atoi(argv[3]);
    const long long bytes = std::atoll(argv[4]);
    const long long sample = std::atoll(argv[5]);
    // The demo type refuses samples above 64 MiB.
    if (connections < 1 || bytes < 0 || sample < 1 || sample > (64LL << 20)) {
      return Usage(program);
    }
    return Samples(argv[2], connections, static_cast<uint64_t>(bytes),
                   static_cast<uint32_t>(sample));
  }
  return Usage(program);
}
