// The file-writing modes over blocking connections, one thread each: create (one CreateFile
// under an exclusive lock per connection) and cycle (LockFile, CreateFile, UnlockFile, over
// and over).
#include <algorithm>

#include "common.h"

namespace Kestrova::RpcLoad {
namespace {

// The outcome of one CreateOne call, filled in as the exchange advances. `ok` turns true only once
// the final code has been read as 0; after an early return `samples` still holds the frames
// written so far.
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
  // Returns a copy of `result` as it stands, so a failure after the connect still carries the
  // protocol and cipher. An answer with a code other than 0 is printed by its own branch instead,
  // with that code.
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
  // The order of the fields is the wire format. CreateFile's request further down has no invoke
  // id, and its answer brings none back.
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
  // The server's sample size is the first u32 of the answer, and the smaller size wins: --sample
  // 65536 against a server size of 4096 gives frames of at most 4096 payload bytes.
  const std::size_t sample = std::min<std::size_t>(settings.sample, GetLittleEndian(answer, 4));
  // One frame buffer: the header in front of the payload, one write per sample.
  std::string frame(4 + sample, '\0');
  for (std::size_t k = 0; k < sample; ++k) {
    frame[4 + k] = static_cast<char>((k * 131 + 7) & 0xFF);
  }
  uint64_t left = bytes;
  // The body runs at least once, so a share of 0 bytes still sends one empty frame with the last
  // flag, 0x80000000. For 10 bytes in samples of 4 the frames hold 4, 4 and 2 bytes.
  do {
    const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(left, sample));
    left -= size;
    // `left` must already be reduced here, because the top bit marks the frame that brings it to
    // 0. A last frame of 2 bytes gets the header 0x80000002, which goes out as 02 00 00 80.
    uint32_t header = static_cast<uint32_t>(size) | (left == 0 ? 0x80000000U : 0);
    for (int b = 0; b < 4; ++b) {
      frame[static_cast<std::size_t>(b)] = static_cast<char>((header >> (8 * b)) & 0xFF);
    }
    if (!connection.Write(frame.data(), 4 + size)) {
      return fail("sample");
    }
    ++result.samples;
  } while (left > 0);
  // The verdict on the whole write comes after the flagged frame, so success can't be told from
  // the writes alone.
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
  // The longest text is 0x and 16 digits, 19 characters with the terminator, so it fits the
  // buffer.
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// One short request on a blocking connection: writes `request` (its invoke id `invoke_id`),
// then reads the answer's code and invoke id and, when the code is 0, `body_size` bytes of
// body into `body`. "" on success, else the reason.
std::string Call(BlockingConnection& connection, const std::string& request, uint64_t invoke_id,
                 std::size_t body_size, std::string& body) {
  if (!connection.Write(request.data(), request.size())) {
    return connection.Error();
  }
  // The code and the invoke id are both taken off the stream before either is judged. A refusal is
  // reported first, and the body is read only after a code of 0 with the right id.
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
  // The old contents go even for a `body_size` of 0, so a caller that reuses `body` must decode
  // what it needs before its next Call, as CycleOne does with the lock id.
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
  // No invoke id follows the code in this answer, which is why the exchange can't go through Call.
  if (!code || *code != 0) {
    return code ? "CreateFile answered " + Hex(*code) : connection.Error();
  }
  // Sample size twice, the start offset, the quota left.
  char answer[24];
  if (!connection.Read(answer, sizeof answer)) {
    return connection.Error();
  }
  const std::size_t size = std::min<std::size_t>(sample, GetLittleEndian(answer, 4));
  // The buffer belongs to the caller and only grows, so cycles with an unchanged sample size skip
  // the fill. A smaller size later reuses the larger buffer, as each write sends just 4 + `part`
  // bytes.
  if (frame.size() < 4 + size) {
    frame.resize(4 + size);
    for (std::size_t k = 4; k < frame.size(); ++k) {
      frame[k] = static_cast<char>((k * 131 + 7) & 0xFF);
    }
  }
  uint64_t left = bytes;
  // 4096 bytes in samples of 1000 give four full frames and one of 96 bytes, whose header is
  // 0x80000060.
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
  // This code has to be consumed although the data is all sent: left unread, it would be taken for
  // the code of the UnlockFile answer that comes next on the same connection.
  const std::optional<uint64_t> final_code = connection.ReadNumber(4);
  if (!final_code || *final_code != 0) {
    return final_code ? "the write ended with " + Hex(*final_code) : connection.Error();
  }
  return "";
}

// One connection's cycles, with one latency for each completed cycle. After a failure `error`
// holds the reason and the cycles finished before it stay in, so RunCycle still adds them up.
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
  if (!OpenForResult(connection, settings, context, result)) {
    return result;
  }
  const std::string path = settings.path + "." + std::to_string(index);
  std::string frame;
  std::string body;
  uint64_t invoke_id = 0;
  // The deadline is tested only between cycles: one begun before `end` is carried through to its
  // UnlockFile, so the run may last longer than --seconds.
  while (SteadyClock::now() < end) {
    const auto start = SteadyClock::now();
    std::string lock_request;
    PutLittleEndian(lock_request, kLockFileRequestId, 8);
    // The counter rises before use and LockFile and UnlockFile share it, so cycle n has the ids 2n
    // - 1 and 2n; Call checks the answer against the same value.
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
    // A u32 of nanoseconds reaches about 4.29 s, so a longer cycle is recorded as 4294967295
    // instead of wrapping to a small figure.
    result.latencies_ns.push_back(static_cast<uint32_t>(
        std::min<int64_t>(nanoseconds, std::numeric_limits<uint32_t>::max())));
  }
  return result;
}

}  // namespace

int RunCycle(const Settings& settings, SSL_CTX* context) {
  const auto start = SteadyClock::now();
  // One deadline is fixed before the connections open and shared by all of them, so connecting and
  // handshaking use up part of --seconds.
  const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(settings.seconds));
  const std::vector<CycleResult> results = OnThreads<CycleResult>(
      settings.connections, [&](int c) { return CycleOne(settings, context, c, end); });
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const bool ok = ReportFailures(results);
  uint64_t cycles = 0;
  std::vector<uint32_t> latencies;
  for (const CycleResult& result : results) {
    cycles += result.cycles;
    latencies.insert(latencies.end(), result.latencies_ns.begin(), result.latencies_ns.end());
  }
  const double p50 = PercentileMicroseconds(latencies, 0.50);
  const double p99 = PercentileMicroseconds(latencies, 0.99);
  std::printf(
      "cycles=%llu seconds=%.3f cycles_per_s=%.0f connections=%d bytes=%llu protocol=%s "
      "cipher=%s p50_us=%.1f p99_us=%.1f\n",
      static_cast<unsigned long long>(cycles), elapsed, static_cast<double>(cycles) / elapsed,
      settings.connections, static_cast<unsigned long long>(settings.bytes),
      results[0].protocol.c_str(), results[0].cipher.c_str(), p50, p99);
  // The figures are printed for a failed run too, so a caller has to check this status before
  // using them.
  return ok ? 0 : 1;
}

int RunCreate(const Settings& settings, SSL_CTX* context) {
  // One slot per connection, sized before the threads start and not resized while they run: each
  // thread writes its own element alone, so the results need no mutex.
  std::vector<CreateResult> results(static_cast<std::size_t>(settings.connections));
  std::vector<std::thread> threads;
  const auto start = SteadyClock::now();
  for (int c = 0; c < settings.connections; ++c) {
    const uint64_t share = ShareOf(settings.bytes, settings.connections, c);
    // `c` and `share` are captured by value since they change with each turn of the loop, while
    // `settings` and `results` outlive the threads through the joins below.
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

}  // namespace Kestrova::RpcLoad
