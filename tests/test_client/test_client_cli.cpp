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
//   test_client_cli [TLS options] put [--replace] <host:port> <path> <input|-> [sub]
//       takes an exclusive lock on the file, writes the file `input` (or the standard input for
//       "-") to it with CreateFile, after what it holds, or with --replace, ReplaceFile in its
//       place, in samples of the server's sample size, then releases the lock. Prints one line:
//       bytes=N samples=M start_offset=O quota_left=Q; a refusal or a failed write prints
//       code=0x... (status 3).
//   test_client_cli [TLS options] sparse <host:port> <path> <lock> [offset ...]
//       punches the regions given as consecutive pairs of offsets (the lock 0 for none;
//       sub empty) and prints done.
//   test_client_cli [TLS options] lock <host:port> <path> <lock> <type> [sub]
//       takes (lock 0) or keeps a lock of type 0 shared, 1 normal or 2 exclusive and prints the
//       lock's id: lock=0x1122334400000001.
//   test_client_cli [TLS options] unlock <host:port> <path> <lock> [sub]
//       releases a lock; prints done.
//   test_client_cli [TLS options] truncate <host:port> <path> <lock> <size> [sub]
//       sets the file's size (under the lock, or lock 0 for none); prints done.
//   test_client_cli [TLS options] delete <host:port> <path> [sub [lock]]
//       deletes the file (under the client lock `lock`, default 0: none); prints done.
//   test_client_cli [TLS options] rename <host:port> <source> <destination>
//                                        [source sub [destination sub [lock]]]
//       renames the file; prints done.
//   test_client_cli [TLS options] open <host:port> <path> <flags> <lock type> [lock [sub]]
//       an extended open/create (flags 0x01 create, 0x02 truncate, 0x04 new file only, 0x08
//       replace locks; lock type 0 shared, 1 normal, 2 exclusive; lock 0 asks for a new one);
//       prints lock=0x1122334400000001 time_ms=T size=N second_size=M.
//   test_client_cli [TLS options] alloc <host:port> <path> <offset> [sub]
//       prints the file's allocation information from `offset` on:
//       first=A second=B count=N entries=E1 E2 ... (decimal).
//   test_client_cli [TLS options] clone <host:port> <source> <destination> [lock [source sub
//       [destination sub]]]
//       clones the file; prints done.
//   test_client_cli [TLS options] swap <host:port> <path1> <path2> [lock1 lock2 [sub1 sub2]]
//       swaps the two files; prints done. A lock of 0 (the default) names no lock.
//   Numbers are decimal or 0x hexadecimal.
//   test_client_cli [TLS options] list <host:port> [prefix]
//       lists the directory of the prefix ("::" form, empty when left out): count=N, then one
//       line per entry in the server's order: name='a' time_ms=T size=N second_size=M.
//   test_client_cli [TLS options] quota <host:port> [prefix]
//       prints quota=Q half_quota=H used=U reserved1=R reserved2=R count=C (unsigned decimal).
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

// A whole unsigned 64-bit number, decimal or with 0x hexadecimal.
std::optional<uint64_t> ParseU64(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

// Prints "done" for code 0, else the code (status 3).
int ReportCode(Client& client, const std::optional<uint32_t>& code) {
  if (!code) {
    std::fprintf(stderr, "no answer: %s\n", client.LastError().c_str());
    return 1;
  }
  if (*code != 0) {
    std::printf("code=0x%X\n", *code);
    return kRefused;
  }
  std::printf("done\n");
  client.Close();
  return 0;
}

int Lock(const std::string& endpoint, const std::string& path, const std::string& sub,
         uint64_t lock, uint8_t type) {
  return Ask<uint64_t>(
      endpoint,
      [&](Client& client) { return Kestrova::TestClient::LockFile(client, path, sub, lock, type); },
      [](uint64_t id) { std::printf("lock=0x%llX\n", static_cast<unsigned long long>(id)); });
}

int Unlock(const std::string& endpoint, const std::string& path, const std::string& sub,
           uint64_t lock) {
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    return 1;
  }
  return ReportCode(client, Kestrova::TestClient::UnlockFile(client, path, sub, lock));
}

int Truncate(const std::string& endpoint, const std::string& path, const std::string& sub,
             uint64_t lock, uint64_t size) {
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    return 1;
  }
  return ReportCode(client, Kestrova::TestClient::TruncateFile(client, path, sub, lock, size));
}

int List(const std::string& endpoint, const std::string& prefix) {
  return Ask<Kestrova::TestClient::FileInfoList>(
      endpoint,
      [&](Client& client) { return Kestrova::TestClient::GetFileInfoList(client, prefix); },
      [](const Kestrova::TestClient::FileInfoList& list) {
        std::printf("count=%zu\n", list.size());
        for (const auto& [name, info] : list) {
          std::printf("name='%s' time_ms=%llu size=%llu second_size=%llu\n", name.c_str(),
                      static_cast<unsigned long long>(info.time_ms),
                      static_cast<unsigned long long>(info.size),
                      static_cast<unsigned long long>(info.second_size));
        }
      });
}

int Quota(const std::string& endpoint, const std::string& prefix) {
  return Ask<Kestrova::TestClient::QuotaAnswer>(
      endpoint, [&](Client& client) { return Kestrova::TestClient::GetQuota(client, prefix); },
      [](const Kestrova::TestClient::QuotaAnswer& answer) {
        std::printf(
            "quota=%llu half_quota=%llu used=%llu reserved1=%llu reserved2=%llu count=%llu\n",
            static_cast<unsigned long long>(answer.quota),
            static_cast<unsigned long long>(answer.half_quota),
            static_cast<unsigned long long>(answer.used),
            static_cast<unsigned long long>(answer.reserved1),
            static_cast<unsigned long long>(answer.reserved2),
            static_cast<unsigned long long>(answer.count));
      });
}

int Delete(const std::string& endpoint, const std::string& path, const std::string& sub,
           uint64_t lock) {
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    return 1;
  }
  return ReportCode(client, Kestrova::TestClient::DeleteFile(client, path, sub, lock));
}

int Rename(const std::string& endpoint, const std::string& source, const std::string& destination,
           const std::string& source_sub, const std::string& destination_sub, uint64_t lock) {
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    return 1;
  }
  return ReportCode(client, Kestrova::TestClient::RenameFile(client, source, destination,
                                                             source_sub, destination_sub, lock));
}

int Open(const std::string& endpoint, const Kestrova::TestClient::ExtendedOpenRequest& request) {
  return Ask<Kestrova::TestClient::ExtendedOpenAnswer>(
      endpoint, [&](Client& client) { return Kestrova::TestClient::ExtendedOpen(client, request); },
      [](const Kestrova::TestClient::ExtendedOpenAnswer& answer) {
        std::printf("lock=0x%llX time_ms=%llu size=%llu second_size=%llu\n",
                    static_cast<unsigned long long>(answer.lock),
                    static_cast<unsigned long long>(answer.time_ms),
                    static_cast<unsigned long long>(answer.size),
                    static_cast<unsigned long long>(answer.second_size));
      });
}

int Alloc(const std::string& endpoint, const std::string& path, const std::string& sub,
          uint64_t offset) {
  return Ask<Kestrova::TestClient::AllocationInfoAnswer>(
      endpoint,
      [&](Client& client) {
        return Kestrova::TestClient::GetAllocationInfo(client, path, sub, offset);
      },
      [](const Kestrova::TestClient::AllocationInfoAnswer& answer) {
        std::printf("first=%u second=%u count=%zu entries=", answer.first, answer.second,
                    answer.entries.size());
        for (std::size_t i = 0; i < answer.entries.size(); ++i) {
          std::printf(i == 0 ? "%u" : " %u", answer.entries[i]);
        }
        std::printf("\n");
      });
}

// A request answered by its code alone: prints done, or the code when refused.
template <typename Request>
int AskCode(const std::string& endpoint, const Request& request) {
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    return 1;
  }
  return ReportCode(client, request(client));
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

// The whole write of `input` under a lock of its own.
int Put(const std::string& endpoint, const std::string& path, const std::string& sub,
        const std::string& input, bool replace) {
  const bool from_stdin = input == "-";
  std::FILE* file = from_stdin ? stdin : std::fopen(input.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s\n", input.c_str(), std::strerror(errno));
    return 1;
  }
  const auto close_input = [&] {
    if (!from_stdin) {
      std::fclose(file);
    }
  };
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    close_input();
    return 1;
  }
  const std::optional<Kestrova::TestClient::Answer<uint64_t>> lock =
      Kestrova::TestClient::LockFile(client, path, sub, 0, 2);
  if (!lock || (lock->code == 0 && !lock->value)) {
    std::fprintf(stderr, "no answer: %s\n", client.LastError().c_str());
    close_input();
    return 1;
  }
  if (lock->code != 0) {
    std::printf("code=0x%X\n", lock->code);
    close_input();
    return kRefused;
  }
  const uint64_t id = *lock->value;
  const int status = [&] {
    if (!Kestrova::TestClient::StartLongRequest(
            client,
            replace ? Kestrova::TestClient::kReplaceFileRequestId
                    : Kestrova::TestClient::kCreateFileRequestId,
            Kestrova::TestClient::FileLockParameters(path, sub, id))) {
      std::fprintf(stderr, "no answer: %s\n", client.LastError().c_str());
      return 1;
    }
    const std::optional<Kestrova::TestClient::WriteFileStart> start =
        Kestrova::TestClient::ReceiveWriteFileStart(client, replace);
    if (!start) {
      std::fprintf(stderr, "no answer: %s\n", client.LastError().c_str());
      return 1;
    }
    if (start->code != 0) {
      std::printf("code=0x%X\n", start->code);
      return kRefused;
    }
    if (start->sample_size == 0) {
      std::fprintf(stderr, "the server announced samples of 0 bytes\n");
      return 1;
    }
    // One sample read ahead, so that the last one goes flagged (an empty input: one empty
    // flagged sample).
    std::string chunk(start->sample_size, '\0');
    std::string next(start->sample_size, '\0');
    chunk.resize(std::fread(chunk.data(), 1, chunk.size(), file));
    uint64_t bytes = 0;
    uint64_t samples = 0;
    for (;;) {
      next.resize(start->sample_size);
      next.resize(
          chunk.size() < start->sample_size ? 0 : std::fread(next.data(), 1, next.size(), file));
      if (std::ferror(file) != 0) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 1;
      }
      const bool last = next.empty();
      if (!client.SendRaw(Kestrova::TestClient::SampleFrame(chunk, last))) {
        break;  // the server may have answered already: read its code
      }
      bytes += chunk.size();
      ++samples;
      if (last) {
        break;
      }
      chunk.swap(next);
    }
    const std::optional<uint32_t> code = client.ReadU32();
    if (!code) {
      std::fprintf(stderr, "no answer: %s\n", client.LastError().c_str());
      return 1;
    }
    if (*code != 0) {
      std::printf("code=0x%X\n", *code);
      return kRefused;
    }
    std::printf("bytes=%llu samples=%llu start_offset=%llu quota_left=%llu\n",
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(samples),
                static_cast<unsigned long long>(start->start_offset),
                static_cast<unsigned long long>(start->quota_left));
    return 0;
  }();
  close_input();
  // The lock goes in every case where the connection still serves requests.
  if (status != 1) {
    const std::optional<uint32_t> unlocked =
        Kestrova::TestClient::UnlockFile(client, path, sub, id);
    if (!unlocked || *unlocked != 0) {
      std::fprintf(stderr, "unlock failed\n");
      return status == 0 ? 1 : status;
    }
    client.Close();
  }
  return status;
}

// SparseFile of the regions that the offsets pair up.
int Sparse(const std::string& endpoint, const std::string& path, uint64_t lock,
           const std::vector<uint64_t>& offsets) {
  Client client;
  if (!ConnectOrSay(client, endpoint)) {
    return 1;
  }
  return ReportCode(client, Kestrova::TestClient::SparseFile(client, path, "", lock, offsets));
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
               "       %s [TLS options] put [--replace] <host:port> <path> <input|-> [sub]\n"
               "       %s [TLS options] sparse <host:port> <path> <lock> [offset ...]\n"
               "       %s [TLS options] lock <host:port> <path> <lock> <type> [sub]\n"
               "       %s [TLS options] unlock <host:port> <path> <lock> [sub]\n"
               "       %s [TLS options] truncate <host:port> <path> <lock> <size> [sub]\n"
               "       %s [TLS options] list|quota <host:port> [prefix]\n"
               "       %s [TLS options] delete <host:port> <path> [sub [lock]]\n"
               "       %s [TLS options] rename <host:port> <source> <destination> [source sub "
               "[destination sub [lock]]]\n"
               "       %s [TLS options] open <host:port> <path> <flags> <lock type> [lock [sub]]\n"
               "       %s [TLS options] alloc <host:port> <path> <offset> [sub]\n"
               "       %s [TLS options] clone <host:port> <source> <destination> [lock "
               "[source sub [destination sub]]]\n"
               "       %s [TLS options] swap <host:port> <path1> <path2> [lock1 lock2 "
               "[sub1 sub2]]\n"
               "       %s [TLS options] append <host:port> <path> <input|-> [flush every N bytes "
               "[sub [lock [pad byte]]]]\n"
               "       %s [TLS options] echo <host:port> <text>\n"
               "       %s [TLS options] load <host:port> <connections> <depth> [seconds] "
               "[payload bytes]\n"
               "       %s [TLS options] samples <host:port> <connections> <bytes> <sample bytes>\n"
               "TLS options: --tls <1.0|1.1|1.2|1.3> [--certificate <file> --key <file>]\n"
               "             [--ciphers <list>] [--suites <list>]\n",
               program, program, program, program, program, program, program, program, program,
               program, program, program, program, program, program, program, program, program,
               program);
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
  if (argc >= 5 && command == "sparse") {
    const std::optional<uint64_t> lock = ParseU64(argv[4]);
    std::vector<uint64_t> offsets;
    for (int k = 5; k < argc; ++k) {
      const std::optional<uint64_t> offset = ParseU64(argv[k]);
      if (!offset) {
        return Usage(program);
      }
      offsets.push_back(*offset);
    }
    if (!lock) {
      return Usage(program);
    }
    return Sparse(argv[2], argv[3], *lock, offsets);
  }
  if (command == "put") {
    const bool replace = argc > 2 && std::strcmp(argv[2], "--replace") == 0;
    const int first = replace ? 3 : 2;
    if (argc != first + 3 && argc != first + 4) {
      return Usage(program);
    }
    return Put(argv[first], argv[first + 1], argc == first + 4 ? argv[first + 3] : "",
               argv[first + 2], replace);
  }
  if ((argc == 6 || argc == 7) && command == "lock") {
    const std::optional<uint64_t> lock = ParseU64(argv[4]);
    const std::optional<uint64_t> type = ParseU64(argv[5]);
    if (!lock || !type || *type > 0xFF) {
      return Usage(program);
    }
    return Lock(argv[2], argv[3], argc == 7 ? argv[6] : "", *lock, static_cast<uint8_t>(*type));
  }
  if ((argc == 5 || argc == 6) && command == "unlock") {
    const std::optional<uint64_t> lock = ParseU64(argv[4]);
    if (!lock) {
      return Usage(program);
    }
    return Unlock(argv[2], argv[3], argc == 6 ? argv[5] : "", *lock);
  }
  if ((argc == 6 || argc == 7) && command == "truncate") {
    const std::optional<uint64_t> lock = ParseU64(argv[4]);
    const std::optional<uint64_t> size = ParseU64(argv[5]);
    if (!lock || !size) {
      return Usage(program);
    }
    return Truncate(argv[2], argv[3], argc == 7 ? argv[6] : "", *lock, *size);
  }
  if ((argc == 3 || argc == 4) && (command == "list" || command == "quota")) {
    const std::string prefix = argc == 4 ? argv[3] : "";
    return command == "list" ? List(argv[2], prefix) : Quota(argv[2], prefix);
  }
  if (argc >= 4 && argc <= 6 && command == "delete") {
    const std::optional<uint64_t> lock = ParseU64(argc == 6 ? argv[5] : "0");
    if (!lock) {
      return Usage(program);
    }
    return Delete(argv[2], argv[3], argc >= 5 ? argv[4] : "", *lock);
  }
  if (argc >= 5 && argc <= 8 && command == "rename") {
    const std::optional<uint64_t> lock = ParseU64(argc == 8 ? argv[7] : "0");
    if (!lock) {
      return Usage(program);
    }
    return Rename(argv[2], argv[3], argv[4], argc >= 6 ? argv[5] : "", argc >= 7 ? argv[6] : "",
                  *lock);
  }
  if (argc >= 6 && argc <= 8 && command == "open") {
    const std::optional<uint64_t> flags = ParseU64(argv[4]);
    const std::optional<uint64_t> lock_type = ParseU64(argv[5]);
    const std::optional<uint64_t> lock = ParseU64(argc >= 7 ? argv[6] : "0");
    if (!flags || !lock_type || !lock || *flags > 0xFF || *lock_type > 0xFF) {
      return Usage(program);
    }
    Kestrova::TestClient::ExtendedOpenRequest request;
    request.path = argv[3];
    request.sub = argc == 8 ? argv[7] : "";
    request.flags = static_cast<uint8_t>(*flags);
    request.lock = *lock;
    request.lock_type = static_cast<uint8_t>(*lock_type);
    return Open(argv[2], request);
  }
  if ((argc == 5 || argc == 6) && command == "alloc") {
    const std::optional<uint64_t> offset = ParseU64(argv[4]);
    if (!offset) {
      return Usage(program);
    }
    return Alloc(argv[2], argv[3], argc == 6 ? argv[5] : "", *offset);
  }
  if (argc >= 5 && argc <= 8 && command == "clone") {
    Kestrova::TestClient::LockedName source{argv[3], argc > 6 ? argv[6] : "", 0};
    if (argc > 5) {
      const std::optional<uint64_t> lock = ParseU64(argv[5]);
      if (!lock) {
        return Usage(program);
      }
      source.lock = *lock;
    }
    const std::string destination = argv[4];
    const std::string destination_sub = argc > 7 ? argv[7] : "";
    return AskCode(argv[2], [&](Client& client) {
      return Kestrova::TestClient::CloneFile(client, source, destination, destination_sub);
    });
  }
  if ((argc == 5 || argc == 7 || argc == 9) && command == "swap") {
    Kestrova::TestClient::LockedName first{argv[3], argc == 9 ? argv[7] : "", 0};
    Kestrova::TestClient::LockedName second{argv[4], argc == 9 ? argv[8] : "", 0};
    if (argc >= 7) {
      const std::optional<uint64_t> lock1 = ParseU64(argv[5]);
      const std::optional<uint64_t> lock2 = ParseU64(argv[6]);
      if (!lock1 || !lock2) {
        return Usage(program);
      }
      first.lock = *lock1;
      second.lock = *lock2;
    }
    return AskCode(argv[2], [&](Client& client) {
      return Kestrova::TestClient::SwapFiles(client, first, second);
    });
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
