// The cost of moving one short request or response through the request tasks, against a
// hand-written memcpy and std::string codec of the same bytes (the floor no task tree can go
// below). Rows:
//   - a typical request (two 40-byte strings and a u64): encoding (request task, one gathered
//     write) and decoding (the server's request task, after the type id);
//   - a response holding a 1,000-entry map (24-byte names to three u64 each): encoding (the
//     server's response task) and decoding (the client's own header reader, then the client's
//     response task).
// Every row reports ns per message and allocations per message (the global operator new
// below counts them). The task rows run over an in-memory stream and a pool that runs every
// posted completion on the benchmark thread, so they measure the tasks' own work: no socket,
// no thread hand-off. Run with --benchmark_repetitions=5 and read the medians.

#include "connection_manager/request.h"

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/completion.h"
#include "common/exception.h"
#include "common/thread.h"
#include "connection_manager/request_task.h"
#include "connection_manager/ties.h"
#include "network/async_stream.h"
#include "network/buffers.h"
#include "network/end_point.h"

namespace {

std::atomic<uint64_t> allocations{0};

void* CountedAllocation(std::size_t size) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every allocation of the program is counted; the aligned forms are left to the library
// (nothing measured here asks for over-aligned memory). Kept out of line: inlined, the
// compiler pairs the malloc inside with the caller's delete and warns of a mismatch.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (void* memory = CountedAllocation(size)) {
    return memory;
  }
  throw std::bad_alloc();
}

__attribute__((noinline)) void* operator new[](std::size_t size) {
  return operator new(size);
}

__attribute__((noinline)) void* operator new(std::size_t size,
                                             const std::nothrow_t& /*tag*/) noexcept {
  return CountedAllocation(size);
}

__attribute__((noinline)) void* operator new[](std::size_t size,
                                               const std::nothrow_t& /*tag*/) noexcept {
  return CountedAllocation(size);
}

__attribute__((noinline)) void operator delete(void* memory) noexcept {
  std::free(memory);
}

__attribute__((noinline)) void operator delete[](void* memory) noexcept {
  std::free(memory);
}

__attribute__((noinline)) void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

__attribute__((noinline)) void operator delete[](void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

__attribute__((noinline)) void operator delete(void* memory,
                                               const std::nothrow_t& /*tag*/) noexcept {
  std::free(memory);
}

__attribute__((noinline)) void operator delete[](void* memory,
                                                 const std::nothrow_t& /*tag*/) noexcept {
  std::free(memory);
}

namespace Kestrova {
namespace {

using FileInfo = std::tuple<uint64_t, uint64_t, uint64_t>;
using Listing = std::map<std::string, FileInfo>;

constexpr uint64_t kInvokeId = 0x0102030405060708;
constexpr std::size_t kListingEntries = 1000;

// The process-wide pool, running every posted task on the benchmark thread when Drain is
// called. Never started: its workers would take the completions away from the thread.
class InlinePool : public ThreadPool {
 public:
  void Post(std::function<void()>&& task) override { tasks_.push_back(std::move(task)); }

  void Post(std::vector<std::function<void()>>&& tasks) override {
    for (std::function<void()>& task : tasks) {
      tasks_.push_back(std::move(task));
    }
  }

  void Drain() {
    while (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }

 private:
  std::deque<std::function<void()>> tasks_;
};

// A stream over one string: writes append to it, reads take from it in order. Completions
// are posted, as a real stream's are.
class MemoryStream : public Network::AsyncStream {
 public:
  MemoryStream() { wire_.reserve(64 << 10); }

  // Forgets what was written and read; keeps the memory.
  void Clear() {
    wire_.clear();
    read_offset_ = 0;
  }

  // Reads start over from `bytes`.
  void Load(const std::string& bytes) {
    wire_.assign(bytes);
    read_offset_ = 0;
  }

  const std::string& Wire() const { return wire_; }

  void Write(const std::shared_ptr<Network::Buffers>& buffers,
             std::function<void(const Error&)>&& callback,
             const Clock::time_point& /*deadline*/) override {
    uint64_t total = 0;
    for (uint64_t i = 0; i < buffers->Size(); ++i) {
      const iovec* chunk = (*buffers)[i];
      wire_.append(static_cast<const char*>(chunk->iov_base), chunk->iov_len);
      total += chunk->iov_len;
    }
    buffers->Cut(total);
    PostCompletion(std::move(callback));
  }

  void Read(const std::shared_ptr<Network::Buffers>& buffers,
            std::function<void(const Error&)>&& callback,
            const Clock::time_point& /*deadline*/) override {
    uint64_t total = 0;
    for (uint64_t i = 0; i < buffers->Size(); ++i) {
      const iovec* chunk = (*buffers)[i];
      if (read_offset_ + chunk->iov_len > wire_.size()) {
        PostCompletion(std::move(callback), KESTROVA_ERROR(0x980190, "Peer disconnected."));
        return;
      }
      std::memcpy(chunk->iov_base, wire_.data() + read_offset_, chunk->iov_len);
      read_offset_ += chunk->iov_len;
      total += chunk->iov_len;
    }
    buffers->Cut(total);
    PostCompletion(std::move(callback));
  }

  void WatchRead(std::function<void(const Error&)>&& callback,
                 const Clock::time_point& /*deadline*/) override {
    PostCompletion(std::move(callback), Unsupported());
  }

  void WatchWrite(std::function<void(const Error&)>&& callback,
                  const Clock::time_point& /*deadline*/) override {
    PostCompletion(std::move(callback), Unsupported());
  }

  void SendFile(const FileRange& /*range*/, std::function<void(const Error&)>&& callback,
                const Clock::time_point& /*deadline*/) override {
    PostCompletion(std::move(callback), Unsupported());
  }

  void ReadFile(const FileRange& /*range*/, std::function<void(const Error&)>&& callback,
                const Clock::time_point& /*deadline*/) override {
    PostCompletion(std::move(callback), Unsupported());
  }

  Network::EndPoint GetPeer() override { return {}; }

  int GetHandle() override { return -1; }

  void Shutdown(const Error& /*reason*/) override {}

  void SetSendBufferSize(int /*size*/) override {}

  void SetReceiveBufferSize(int /*size*/) override {}

 private:
  static Error Unsupported() { return KESTROVA_ERROR(0x980009, "Canceled."); }

  std::string wire_;
  std::size_t read_offset_ = 0;
};

// Two 40-byte strings and a u64: the shape of most requests (a path, a second name, a size).
class TypicalRequest : public BasicRequestT<0x0000000000012345> {
 public:
  std::string path;
  std::string target;
  uint64_t size = 0;

  void SerializeRequestBody(RequestTaskBase& task) override {
    SerializeFields(task, path, target, size);
  }
};

// A listing answer.
class ListingRequest : public BasicRequestT<0x0000000000012346> {
 public:
  Listing listing;

  void SerializeResponseBody(RequestTaskBase& task) override { SerializeFields(task, listing); }
};

std::string Name(char fill) {
  // Not braced: {40, fill} would be the two characters 40 and `fill`.
  return std::string(40, fill);  // NOLINT(modernize-return-braced-init-list)
}

Listing MakeListing() {
  Listing listing;
  for (std::size_t i = 0; i < kListingEntries; ++i) {
    std::string name = "listing/entry-" + std::to_string(1000000 + i) + ".bin";
    name.resize(24, '_');
    listing.emplace(std::move(name), FileInfo{i, i * 4096, 0x5F000000 + i});
  }
  return listing;
}

// Runs `task` on `stream` to its end; the completion must report success.
void RunToEnd(InlinePool& pool, const std::shared_ptr<RootTask>& task,
              const std::shared_ptr<MemoryStream>& stream) {
  bool ok = false;
  task->BeginExecute(stream, [&ok](const Error& error) { ok = error.GetCode() == 0; });
  pool.Drain();
  if (!ok) {
    std::abort();
  }
}

// The floor: the same bytes with memcpy into and out of a std::string.
namespace FloorCodec {

template <class T>
void Put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PutString(std::string& out, const std::string& text) {
  Put(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  template <class T>
  T Get() {
    T value;
    std::memcpy(&value, bytes_.data() + offset_, sizeof value);
    offset_ += sizeof value;
    return value;
  }

  std::string GetString() {
    const auto size = Get<uint32_t>();
    std::string text(bytes_.data() + offset_, size);
    offset_ += size;
    return text;
  }

 private:
  const std::string& bytes_;
  std::size_t offset_ = 0;
};

struct Request {
  uint64_t invoke_id = 0;
  std::string path;
  std::string target;
  uint64_t size = 0;
};

void EncodeRequest(std::string& out, uint64_t type_id, const Request& request) {
  out.clear();
  Put(out, type_id);
  Put(out, request.invoke_id);
  PutString(out, request.path);
  PutString(out, request.target);
  Put(out, request.size);
}

Request DecodeRequest(const std::string& bytes) {
  Reader reader(bytes);
  Request request;
  reader.Get<uint64_t>();
  request.invoke_id = reader.Get<uint64_t>();
  request.path = reader.GetString();
  request.target = reader.GetString();
  request.size = reader.Get<uint64_t>();
  return request;
}

void EncodeListing(std::string& out, uint32_t code, uint64_t invoke_id, const Listing& listing) {
  out.clear();
  Put(out, code);
  Put(out, invoke_id);
  Put(out, static_cast<uint32_t>(listing.size()));
  for (const auto& [name, info] : listing) {
    PutString(out, name);
    Put(out, std::get<0>(info));
    Put(out, std::get<1>(info));
    Put(out, std::get<2>(info));
  }
}

Listing DecodeListing(const std::string& bytes, uint32_t& code, uint64_t& invoke_id) {
  Reader reader(bytes);
  code = reader.Get<uint32_t>();
  invoke_id = reader.Get<uint64_t>();
  Listing listing;
  const auto count = reader.Get<uint32_t>();
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = reader.GetString();
    const auto a = reader.Get<uint64_t>();
    const auto b = reader.Get<uint64_t>();
    const auto c = reader.Get<uint64_t>();
    listing.try_emplace(std::move(name), a, b, c);
  }
  return listing;
}

}  // namespace FloorCodec

// Runs the timed loop of `message` and reports allocations per message.
template <class Message>
void Measure(benchmark::State& state, std::size_t bytes, Message&& message) {
  const uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    message();
  }
  const uint64_t counted = allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

std::shared_ptr<TypicalRequest> MakeTypicalRequest() {
  auto request = std::make_shared<TypicalRequest>();
  request->SetInvokeId(kInvokeId);
  request->path = Name('p');
  request->target = Name('t');
  request->size = 0x123456789;
  return request;
}

void RequestEncodeTasks(benchmark::State& state) {
  InlinePool pool;
  auto stream = std::make_shared<MemoryStream>();
  const std::shared_ptr<TypicalRequest> request = MakeTypicalRequest();
  std::size_t bytes = 0;
  Measure(state, 112, [&] {
    stream->Clear();
    RunToEnd(pool, RequestTaskT<false, false>::Make(request), stream);
    bytes = stream->Wire().size();
  });
  if (bytes != 112) {
    state.SkipWithError("wrong request size");
  }
}

void RequestEncodeFloor(benchmark::State& state) {
  FloorCodec::Request request{kInvokeId, Name('p'), Name('t'), 0x123456789};
  std::string out;
  out.reserve(64 << 10);
  Measure(state, 112, [&] {
    FloorCodec::EncodeRequest(out, 0x12345, request);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  });
}

void RequestDecodeTasks(benchmark::State& state) {
  InlinePool pool;
  auto stream = std::make_shared<MemoryStream>();
  RunToEnd(pool, RequestTaskT<false, false>::Make(MakeTypicalRequest()), stream);
  // The connection manager has read the type id already.
  const std::string after_type_id = stream->Wire().substr(8);
  Measure(state, 112, [&] {
    stream->Load(after_type_id);
    auto served = std::make_shared<TypicalRequest>();
    RunToEnd(pool, RequestTaskT<true, false>::Make(served), stream);
    benchmark::DoNotOptimize(served->size);
  });
}

void RequestDecodeFloor(benchmark::State& state) {
  std::string bytes;
  FloorCodec::EncodeRequest(bytes, 0x12345, {kInvokeId, Name('p'), Name('t'), 0x123456789});
  Measure(state, 112, [&] {
    FloorCodec::Request request = FloorCodec::DecodeRequest(bytes);
    benchmark::DoNotOptimize(request.size);
    benchmark::DoNotOptimize(request.path.data());
  });
}

// 12 header bytes, a 4-byte count, then per entry a 4-byte length, 24 name bytes, 24 value bytes.
constexpr std::size_t kListingBytes = 12 + 4 + kListingEntries * (4 + 24 + 24);

void ListingEncodeTasks(benchmark::State& state) {
  InlinePool pool;
  auto stream = std::make_shared<MemoryStream>();
  auto request = std::make_shared<ListingRequest>();
  request->SetInvokeId(kInvokeId);
  request->listing = MakeListing();
  request->GetResult() = 0;
  std::size_t bytes = 0;
  Measure(state, kListingBytes, [&] {
    stream->Clear();
    RunToEnd(pool, RequestTaskT<true, true>::Make(request), stream);
    bytes = stream->Wire().size();
  });
  if (bytes != kListingBytes) {
    state.SkipWithError("wrong response size");
  }
}

void ListingEncodeFloor(benchmark::State& state) {
  const Listing listing = MakeListing();
  std::string out;
  out.reserve(128 << 10);
  Measure(state, kListingBytes, [&] {
    FloorCodec::EncodeListing(out, 0, kInvokeId, listing);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  });
}

void ListingDecodeTasks(benchmark::State& state) {
  InlinePool pool;
  auto stream = std::make_shared<MemoryStream>();
  std::string wire;
  FloorCodec::EncodeListing(wire, 0, kInvokeId, MakeListing());
  std::size_t entries = 0;
  Measure(state, kListingBytes, [&] {
    stream->Load(wire);
    auto asked = std::make_shared<ListingRequest>();
    // The client's own header reader, then the body.
    uint32_t code = 0;
    uint64_t invoke_id = 0;
    const std::shared_ptr<TieReceiver> header = TieReceiver::Make();
    header->AddReceive(code);
    header->AddReceive(invoke_id);
    RunToEnd(pool, header, stream);
    asked->GetResult() = code;
    RunToEnd(pool, RequestTaskT<false, true>::Make(asked), stream);
    entries = asked->listing.size();
  });
  if (entries != kListingEntries) {
    state.SkipWithError("wrong listing size");
  }
}

void ListingDecodeFloor(benchmark::State& state) {
  std::string wire;
  FloorCodec::EncodeListing(wire, 0, kInvokeId, MakeListing());
  Measure(state, kListingBytes, [&] {
    uint32_t code = 0;
    uint64_t invoke_id = 0;
    Listing listing = FloorCodec::DecodeListing(wire, code, invoke_id);
    benchmark::DoNotOptimize(listing.size());
  });
}

BENCHMARK(RequestEncodeTasks);
BENCHMARK(RequestEncodeFloor);
BENCHMARK(RequestDecodeTasks);
BENCHMARK(RequestDecodeFloor);
BENCHMARK(ListingEncodeTasks);
BENCHMARK(ListingEncodeFloor);
BENCHMARK(ListingDecodeTasks);
BENCHMARK(ListingDecodeFloor);

}  // namespace
}  // namespace Kestrova
