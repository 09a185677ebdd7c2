#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "common/file_lx.h"
#include "common/scratch_dir_helper.h"
#include "common/thread_pool_helper.h"
#include "network/buffers.h"
#include "network/multiplexer.h"
#include "ssl/socket_ssl.h"
#include "statistics/dump_directory_helper.h"
#include "statistics/filter_config_helper.h"
#include "statistics/flow.h"
#include "test_pki_helper.h"
#include "tls_pair_helper.h"
#include "tls_stream_helper.h"

namespace Kestrova::Ssl {
namespace {

using Testing::Completion;
using Testing::MakeTestContext;
using Testing::MessageOf;
using Testing::TlsSockets;

constexpr uint64_t kDefaultTimeout = 30'000'000'000;

std::shared_ptr<SSL_CTX> ServerContext() {
  return MakeTestContext("server.pem", "server.pem", {{"ca1.crt", "ca1.crl"}});
}

// A client with the certificate of "owner1", pinned to `version` (0: the whole range).
std::shared_ptr<SSL_CTX> ClientContext(int version = 0) {
  std::shared_ptr<SSL_CTX> context =
      MakeTestContext("client_owner1.crt", "client_owner1.key", {{"ca1.crt", "ca1.crl"}}, true);
  if (version != 0) {
    SSL_CTX_set_min_proto_version(context.get(), version);
    SSL_CTX_set_max_proto_version(context.get(), version);
  }
  return context;
}

std::shared_ptr<Network::Buffers> MakeBuffers(const std::vector<ConstBuffer>& chunks) {
  return std::make_shared<Network::BuffersImpl>(chunks.data(), chunks.size());
}

// The data steps' seam: each call's address and length are recorded; what it returns comes
// from a script of (accepted bytes, or -1 with a classification), then "all of it".
class ScriptedIo : public TlsIoForTest {
 public:
  struct Call {
    const void* data;
    int size;
  };

  struct Outcome {
    int result;          // bytes accepted (clamped to the call's size), or -1
    int classification;  // for -1
  };

  explicit ScriptedIo(std::vector<Outcome> script = {}) : script_(std::move(script)) {}

  // Fills what each call returns with the next bytes of the source, when one is set.
  int Read(SSL* /*connection*/, void* data, int size) override {
    const int result = Next(data, size);
    if (result > 0 && !source_.empty()) {
      std::memcpy(data, source_.data() + taken_, static_cast<std::size_t>(result));
      taken_ += static_cast<std::size_t>(result);
    }
    return result;
  }

  int Write(SSL* /*connection*/, const void* data, int size) override {
    const int result = Next(data, size);
    // Touches only what it accepted, so a reservation that is never touched stays untouched.
    if (result > 0 && copy_) {
      written_.append(static_cast<const char*>(data), static_cast<std::size_t>(result));
    }
    return result;
  }

  int Classify(SSL* /*connection*/, int /*result*/) override { return last_classification_; }

  const std::vector<Call>& Calls() const { return calls_; }

  const std::string& Written() const { return written_; }

  void SetCopy(bool copy) { copy_ = copy; }

  void SetSource(std::string source) { source_ = std::move(source); }

 private:
  int Next(const void* data, int size) {
    calls_.push_back({data, size});
    if (script_.empty()) {
      return size;
    }
    const Outcome outcome = script_.front();
    script_.erase(script_.begin());
    last_classification_ = outcome.classification;
    return outcome.result < 0 ? outcome.result : std::min(outcome.result, size);
  }

  std::vector<Outcome> script_;
  std::vector<Call> calls_;
  std::string written_;
  int last_classification_ = SSL_ERROR_NONE;
  bool copy_ = true;
  std::string source_;
  std::size_t taken_ = 0;
};

// Sockets over socket pairs whose steps are called directly: no multiplexer, no handshake.
class SocketStepTest : public ::testing::Test {
 protected:
  std::shared_ptr<Socket> MakeSocket() {
    const auto [ours, theirs] = Testing::MakeUnixPair();
    peer_fds_.push_back(theirs);
    return std::make_shared<Socket>(std::make_shared<Testing::DescriptorStream>(ours),
                                    ClientContext());
  }

  ~SocketStepTest() override {
    for (const int fd : peer_fds_) {
      close(fd);
    }
  }

 private:
  std::vector<int> peer_fds_;
};

// Bytes with a pattern, so that a piece that moved or doubled shows.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

TEST_F(SocketStepTest, WritesGatherSmallChunksAndSendLargeOnesInPlace) {
  struct Row {
    const char* name;
    std::vector<std::size_t> chunks;
    // Per call: its length, and the chunk it is read from in place (-1: the gather buffer).
    std::vector<std::pair<int, int>> calls;
  };

  const Row rows[] = {
      {"small ones gathered into one", {100, 200, 300}, {{600, -1}}},
      {"gathered while they fit, then the rest in place",
       {4000, 4000, 4000, 8000},
       {{12000, -1}, {8000, 3}}},
      {"no room for the next: both in place", {16000, 1000}, {{16000, 0}, {1000, 1}}},
      {"two halves in place", {10000, 10000}, {{10000, 0}, {10000, 1}}},
      {"a large one in place", {20000}, {{20000, 0}}},
      {"exactly the gather size in place", {16384}, {{16384, 0}}},
      {"a chunk that fits behind gathered ones joins them", {300, 16000}, {{16300, -1}}},
      {"empty chunks change nothing",
       {0, 100, 0, 200, 0, 17000, 0, 1000, 0},
       {{300, -1}, {17000, 5}, {1000, 7}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string all;
    std::vector<std::string> storage;
    std::vector<ConstBuffer> chunks;
    storage.reserve(row.chunks.size());
    for (std::size_t size : row.chunks) {
      storage.push_back(Pattern(size, static_cast<unsigned>(storage.size() + 1)));
      all += storage.back();
    }
    chunks.reserve(storage.size());
    for (const std::string& chunk : storage) {
      chunks.emplace_back(chunk.data(), chunk.size());
    }
    std::shared_ptr<Socket> socket = MakeSocket();
    auto io = std::make_shared<ScriptedIo>();
    socket->SetIoForTest(io);
    std::shared_ptr<Network::Buffers> buffers = MakeBuffers(chunks);
    bool want_write = true;
    EXPECT_TRUE(socket->TryWrite(want_write, buffers));
    EXPECT_EQ(buffers->Size(), 0U);
    EXPECT_EQ(io->Written(), all);
    ASSERT_EQ(io->Calls().size(), row.calls.size());
    for (std::size_t i = 0; i < row.calls.size(); ++i) {
      EXPECT_EQ(io->Calls()[i].size, row.calls[i].first) << "call " << i;
      const int from = row.calls[i].second;
      const void* data = io->Calls()[i].data;
      if (from >= 0) {
        EXPECT_EQ(data, storage[static_cast<std::size_t>(from)].data()) << "call " << i;
      } else {
        for (const std::string& chunk : storage) {
          EXPECT_FALSE(data >= chunk.data() && data < chunk.data() + chunk.size())
              << "call " << i << " reads a caller's chunk instead of the gathered copy";
        }
      }
    }
  }
}

TEST_F(SocketStepTest, WriteRefusedPartWayResumesWithWhatWasNotAccepted) {
  const std::string a = Pattern(4000, 1);
  const std::string b = Pattern(4000, 2);
  const std::string c = Pattern(4000, 3);
  std::shared_ptr<Socket> socket = MakeSocket();
  auto io = std::make_shared<ScriptedIo>(std::vector<ScriptedIo::Outcome>{
      {5000, 0}, {-1, SSL_ERROR_WANT_WRITE}, {-1, SSL_ERROR_WANT_READ}});
  socket->SetIoForTest(io);
  std::shared_ptr<Network::Buffers> buffers =
      MakeBuffers({{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}});
  bool want_write = false;
  EXPECT_FALSE(socket->TryWrite(want_write, buffers));
  EXPECT_TRUE(want_write);
  // 5,000 accepted: the first chunk is gone and 1,000 bytes of the second.
  ASSERT_EQ(buffers->Size(), 2U);
  EXPECT_EQ((*buffers)[0]->iov_base, b.data() + 1000);
  EXPECT_EQ((*buffers)[0]->iov_len, 3000U);

  // Refused again, now waiting to read: the cursor stays.
  EXPECT_FALSE(socket->TryWrite(want_write, buffers));
  EXPECT_FALSE(want_write);
  EXPECT_EQ((*buffers)[0]->iov_len, 3000U);

  EXPECT_TRUE(socket->TryWrite(want_write, buffers));
  EXPECT_EQ(buffers->Size(), 0U);
  // The refused piece is rebuilt from the new front each time, with the same 7,000 bytes.
  ASSERT_EQ(io->Calls().size(), 4U);
  EXPECT_EQ(io->Calls()[0].size, 12000);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(io->Calls()[i].size, 7000) << "call " << i;
  }
  EXPECT_EQ(io->Written(), a + b + c);
}

TEST_F(SocketStepTest, NothingToMoveMakesNoCall) {
  std::shared_ptr<Socket> socket = MakeSocket();
  auto io = std::make_shared<ScriptedIo>();
  socket->SetIoForTest(io);
  const char byte = 'x';
  bool want_write = false;
  EXPECT_TRUE(socket->TryWrite(want_write, MakeBuffers({})));
  EXPECT_TRUE(socket->TryRead(want_write, MakeBuffers({})));
  EXPECT_TRUE(socket->TryWrite(want_write, MakeBuffers({{&byte, 0}, {&byte, 0}})));
  EXPECT_TRUE(socket->TryRead(want_write, MakeBuffers({{&byte, 0}})));
  EXPECT_TRUE(io->Calls().empty());
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(SocketStepTest, ChunksBeyondIntRangeGoInSeveralCalls) {
  constexpr uint64_t kSize = 3ULL << 30;
  // Address space only: nothing ever touches it.
  void* reserved =
      mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "write" : "read");
    std::shared_ptr<Socket> socket = MakeSocket();
    auto io = std::make_shared<ScriptedIo>();
    io->SetCopy(false);
    socket->SetIoForTest(io);
    std::shared_ptr<Network::Buffers> buffers = MakeBuffers({{reserved, kSize}});
    bool want_write = false;
    EXPECT_TRUE(write ? socket->TryWrite(want_write, buffers)
                      : socket->TryRead(want_write, buffers));
    ASSERT_EQ(io->Calls().size(), 2U);
    EXPECT_EQ(io->Calls()[0].data, reserved);
    EXPECT_EQ(io->Calls()[0].size, INT_MAX);
    EXPECT_EQ(io->Calls()[1].data, static_cast<char*>(reserved) + INT_MAX);
    EXPECT_EQ(static_cast<uint64_t>(io->Calls()[1].size), kSize - INT_MAX);
  }
  munmap(reserved, kSize);
}

// A small read asks the library for a record's worth into the socket's own buffer, waits for
// what the library asks for, and keeps what it did not need for the next read. A read larger
// than the buffer takes what was kept, then reads straight into its own memory.
TEST_F(SocketStepTest, SmallReadsTakeARecordAheadAndWaitForWhatTheLibraryAsksFor) {
  std::shared_ptr<Socket> socket = MakeSocket();
  auto io = std::make_shared<ScriptedIo>(std::vector<ScriptedIo::Outcome>{
      {10, 0}, {-1, SSL_ERROR_WANT_WRITE}, {-1, SSL_ERROR_WANT_READ}, {100, 0}});
  const std::string source = Pattern(100000, 9);
  io->SetSource(source);
  socket->SetIoForTest(io);
  std::vector<char> memory(30);
  std::shared_ptr<Network::Buffers> buffers =
      MakeBuffers({{memory.data(), 20}, {memory.data() + 20, 10}});
  bool want_write = false;
  EXPECT_FALSE(socket->TryRead(want_write, buffers));
  EXPECT_TRUE(want_write);
  EXPECT_EQ((*buffers)[0]->iov_base, memory.data() + 10);
  EXPECT_FALSE(socket->TryRead(want_write, buffers));
  EXPECT_FALSE(want_write);
  EXPECT_TRUE(socket->TryRead(want_write, buffers));
  EXPECT_EQ(buffers->Size(), 0U);
  EXPECT_EQ(std::string(memory.data(), memory.size()), source.substr(0, 30));
  ASSERT_EQ(io->Calls().size(), 4U);
  for (const ScriptedIo::Call& call : io->Calls()) {
    EXPECT_EQ(static_cast<uint64_t>(call.size), Socket::kReadAheadBytes);
    EXPECT_FALSE(call.data >= memory.data() && call.data < memory.data() + memory.size());
  }

  // 80 bytes were kept: a read of 50 makes no call.
  std::vector<char> next(50);
  EXPECT_TRUE(socket->TryRead(want_write, MakeBuffers({{next.data(), next.size()}})));
  EXPECT_EQ(io->Calls().size(), 4U);
  EXPECT_EQ(std::string(next.data(), next.size()), source.substr(30, 50));

  // The script is spent: each call now gives all it asks for.
  std::vector<char> large(20000);
  EXPECT_TRUE(socket->TryRead(want_write, MakeBuffers({{large.data(), large.size()}})));
  ASSERT_EQ(io->Calls().size(), 5U);
  EXPECT_EQ(io->Calls()[4].data, large.data() + 30);
  EXPECT_EQ(io->Calls()[4].size, 19970);
  EXPECT_EQ(std::string(large.data(), large.size()), source.substr(80, 20000));
}

// The read-ahead buffer lives for a burst: kept while it still holds bytes or the next read
// finds more, released when a read has to wait for the peer, made again by the next burst.
// Each step checks the bytes, so a released buffer that was still read from, or one handed
// back with stale bytes, shows (and ASan catches a touch after the release).
TEST_F(SocketStepTest, AReadThatWaitsReleasesTheEmptyReadAheadBuffer) {
  std::shared_ptr<Socket> socket = MakeSocket();
  auto io = std::make_shared<ScriptedIo>(std::vector<ScriptedIo::Outcome>{
      {100, 0}, {40, 0}, {-1, SSL_ERROR_WANT_READ}, {60, 0}, {-1, SSL_ERROR_WANT_READ}});
  const std::string source = Pattern(1000, 4);
  io->SetSource(source);
  socket->SetIoForTest(io);
  std::size_t offset = 0;
  bool want_write = false;

  struct Step {
    const char* name;
    std::size_t size;
    bool finished;      // false: the read waits for the peer
    bool holds_buffer;  // after the step
    std::size_t calls;  // into the library so far
  };

  const Step steps[] = {
      {"a small read leaves bytes over", 8, true, true, 1},
      {"taken from what was kept", 92, true, true, 1},
      {"the next record into the kept buffer", 8, true, true, 2},
      {"the rest of it", 32, true, true, 2},
      {"the burst has ended: released", 8, false, false, 3},
      {"the next burst makes one again", 8, true, true, 4},
      {"its rest", 52, true, true, 4},
      {"and releases it when it ends", 8, false, false, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<char> memory(step.size);
    std::shared_ptr<Network::Buffers> buffers = MakeBuffers({{memory.data(), memory.size()}});
    EXPECT_EQ(socket->TryRead(want_write, buffers), step.finished);
    EXPECT_FALSE(want_write);
    EXPECT_EQ(socket->HoldsReadAheadForTest(), step.holds_buffer);
    EXPECT_EQ(io->Calls().size(), step.calls);
    if (step.finished) {
      EXPECT_EQ(std::string(memory.data(), memory.size()), source.substr(offset, step.size));
      offset += step.size;
    }
  }

  // A file transfer that drains the kept bytes and has to wait releases the buffer too.
  auto file_io = std::make_shared<ScriptedIo>(
      std::vector<ScriptedIo::Outcome>{{30, 0}, {-1, SSL_ERROR_WANT_READ}});
  file_io->SetSource(source.substr(offset));
  socket->SetIoForTest(file_io);
  std::vector<char> head(10);
  EXPECT_TRUE(socket->TryRead(want_write, MakeBuffers({{head.data(), head.size()}})));
  EXPECT_TRUE(socket->HoldsReadAheadForTest());
  ScratchDir scratch;
  const std::string target_path = scratch.PathOf("target");
  auto target = std::make_shared<LinuxFile>(target_path, O_RDWR | O_CREAT);
  ASSERT_EQ(truncate(target_path.c_str(), 100), 0);
  auto writer = std::make_shared<FileMemoryMapWriter>(FileRange{target, 0, 100});
  EXPECT_FALSE(socket->TryReadFile(want_write, writer));
  EXPECT_FALSE(socket->HoldsReadAheadForTest());
  writer.reset();
  std::string landed(20, '\0');
  const int fd = open(target_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(pread(fd, landed.data(), landed.size(), 0), 20);
  close(fd);
  EXPECT_EQ(landed, source.substr(offset + 10, 20));
}

// The kept buffer is as large as what was left over: a later read that leaves more behind
// (the burst's next record is larger) gets a larger one, never writes past the smaller one
// (ASan), and every read gets its own bytes once, in order.
TEST_F(SocketStepTest, AKeptBufferGrowsWhenARecordLeavesMoreOver) {
  std::shared_ptr<Socket> socket = MakeSocket();
  auto io = std::make_shared<ScriptedIo>(std::vector<ScriptedIo::Outcome>{{20, 0}, {3000, 0}});
  const std::string source = Pattern(4000, 12);
  io->SetSource(source);
  socket->SetIoForTest(io);
  bool want_write = false;
  std::size_t offset = 0;
  // 12 kept, taken whole; then 2992 kept from the next record, taken in two reads.
  for (const std::size_t size : {8, 12, 8, 1000, 1992}) {
    SCOPED_TRACE(size);
    std::vector<char> memory(size);
    EXPECT_TRUE(socket->TryRead(want_write, MakeBuffers({{memory.data(), memory.size()}})));
    EXPECT_EQ(std::string(memory.data(), memory.size()), source.substr(offset, size));
    offset += size;
  }
  EXPECT_EQ(io->Calls().size(), 2U);
}

TEST_F(SocketStepTest, RequestsOfAConnectionShareOneRecordWhileAnyHoldsIt) {
  const std::shared_ptr<Socket> socket = MakeSocket();
  const std::shared_ptr<Socket> other = MakeSocket();
  int made = 0;
  const auto make = [&made] {
    ++made;
    return std::make_shared<int>(made);
  };
  std::shared_ptr<void> first = socket->SharedRecord(make);
  std::shared_ptr<void> second = socket->SharedRecord(make);
  EXPECT_EQ(first, second);
  EXPECT_EQ(made, 1);
  // Another connection's requests never see this one's record.
  const std::shared_ptr<void> elsewhere = other->SharedRecord(make);
  EXPECT_NE(elsewhere, first);
  EXPECT_EQ(made, 2);
  // Its last holder let it go: the next request starts a new record, not the old one.
  first.reset();
  second.reset();
  const std::shared_ptr<void> next = socket->SharedRecord(make);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(*std::static_pointer_cast<int>(next), 3);
}

TEST_F(SocketStepTest, AnIdentityRecordIsBuiltOnceAndKeptButAFailedBuildIsNot) {
  const std::shared_ptr<Socket> socket = MakeSocket();
  int made = 0;
  EXPECT_THROW(socket->IdentityRecord([&made]() -> std::shared_ptr<void> {
    ++made;
    KESTROVA_THROW(0x9800C8, "refused");
  }),
               Error);
  const auto make = [&made] {
    ++made;
    return std::make_shared<int>(made);
  };
  std::weak_ptr<void> first = socket->IdentityRecord(make);
  // Unlike the shared record, nobody needs to hold it: the socket keeps it.
  const std::shared_ptr<void> again = socket->IdentityRecord(make);
  EXPECT_EQ(again, first.lock());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(*std::static_pointer_cast<int>(again), 2);
  // It is apart from the shared record of the same socket.
  EXPECT_NE(socket->SharedRecord(make), again);
}

TEST_F(SocketStepTest, RequestsRacingForANewRecordAllGetTheSameOne) {
  const std::shared_ptr<Socket> socket = MakeSocket();
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<void>> got(kThreads);
  std::vector<std::shared_ptr<void>> identities(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[static_cast<std::size_t>(i)] =
          socket->SharedRecord([] { return std::make_shared<std::string>("record"); });
      identities[static_cast<std::size_t>(i)] =
          socket->IdentityRecord([] { return std::make_shared<std::string>("identity"); });
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Every taker holds its record, so a maker that lost the race must have been handed the
  // winner's: two records would split one connection's count of failed answers. The same
  // holds for the identity that the connection's requests share.
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)], got.front());
    EXPECT_EQ(identities[static_cast<std::size_t>(i)], identities.front());
  }
  EXPECT_EQ(socket->IdentityRecord([] { return std::make_shared<int>(0); }), identities.front());
}

TEST(SocketConstructionTest, RefusesWhatCannotMakeAConnection) {
  const auto [ours, theirs] = Testing::MakeUnixPair();
  close(theirs);
  auto inner = std::make_shared<Testing::DescriptorStream>(ours);
  try {
    Socket socket(inner, nullptr);
    ADD_FAILURE() << "a socket without a context";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x9800C8U);
    EXPECT_EQ(MessageOf(error), "No context is given to socket!");
  }
  // Nothing is left in the thread's error queue to be folded into a later, unrelated error.
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

// Sockets with a running pool and multiplexer.
class TlsSocketTest : public ::testing::Test {
 protected:
  TlsSocketTest() { Network::AsyncStream::SetDefaultTimeout(kDefaultTimeout); }

  Testing::StartedNetwork network_{2};
};

TEST_F(TlsSocketTest, OperationsNeedAnOwner) {
  const auto [ours, theirs] = Testing::MakeUnixPair();
  Socket socket(std::make_shared<Testing::DescriptorStream>(ours), ServerContext());
  const char byte = 0;
  EXPECT_THROW(socket.Write(
                   MakeBuffers({{&byte, 1}}), [](const Error&) {}, Clock::time_point::min()),
               std::bad_weak_ptr);
  EXPECT_THROW(socket.Accept([](const Error&) {}), std::bad_weak_ptr);
  close(theirs);
}

TEST_F(TlsSocketTest, EmptyTransfersFinishWithoutTouchingTheConnection) {
  const auto [ours, theirs] = Testing::MakeUnixPair();
  auto socket =
      std::make_shared<Socket>(std::make_shared<Testing::DescriptorStream>(ours), ServerContext());
  auto io = std::make_shared<Testing::OverlapCountingIo>();
  socket->SetIoForTest(io);
  ScratchDir scratch;
  auto file = std::make_shared<LinuxFile>(scratch.PathOf("empty"), O_RDWR | O_CREAT);
  const Completion write;
  const Completion read;
  socket->Write(MakeBuffers({}), write.Callback(), Clock::time_point::min());
  socket->Read(MakeBuffers({}), read.Callback(), Clock::time_point::min());
  EXPECT_EQ(write.Wait().GetCode(), 0U);
  EXPECT_EQ(read.Wait().GetCode(), 0U);
  const Completion send;
  const Completion receive;
  socket->SendFile({file, 0, 0}, send.Callback(), Clock::time_point::min());
  socket->ReadFile({file, 0, 0}, receive.Callback(), Clock::time_point::min());
  EXPECT_EQ(send.Wait().GetCode(), 0U);
  EXPECT_EQ(receive.Wait().GetCode(), 0U);
  EXPECT_EQ(io->Calls(), 0U);
  // No handshake ran either.
  EXPECT_TRUE(socket->IsOpen());
  close(theirs);
}

// Moves `sent` through `from` into `received` (already sized) of `to`, in Writes and Reads
// of random lists of chunks of 0 to 100 KiB, reading in small steps.
class Transfer {
 public:
  Transfer(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to, const std::string& sent,
           std::string& received, unsigned seed)
      : from_(std::move(from)),
        to_(std::move(to)),
        sent_(sent),
        received_(received),
        random_(seed) {}

  void Start() {
    NextWrite();
    NextRead();
  }

  // Waits for both sides; returns the first error or success.
  Error Wait() {
    const Error written = written_.Wait();
    const Error read = read_.Wait();
    return written.GetCode() != 0 ? written : read;
  }

 private:
  std::vector<ConstBuffer> Chunks(std::size_t& offset, std::size_t end, const char* base,
                                  std::size_t max_chunk) {
    std::vector<ConstBuffer> chunks;
    const std::size_t count = 1 + random_() % 12;
    for (std::size_t i = 0; i < count && offset < end; ++i) {
      std::size_t size = 0;
      switch (random_() % 4) {
        case 0:
          size = 0;
          break;
        case 1:
          size = 1 + random_() % 64;
          break;
        case 2:
          size = 1 + random_() % 4096;
          break;
        default:
          size = 1 + random_() % max_chunk;
      }
      size = std::min(size, end - offset);
      chunks.emplace_back(base + offset, size);
      offset += size;
    }
    return chunks;
  }

  void NextWrite() {
    if (write_offset_ == sent_.size()) {
      written_.Callback()(Error());
      return;
    }
    std::vector<ConstBuffer> chunks;
    {
      const std::lock_guard<std::mutex> lock(random_lock_);
      chunks = Chunks(write_offset_, sent_.size(), sent_.data(), std::size_t{100} << 10);
    }
    from_->Write(
        MakeBuffers(chunks),
        [this](const Error& error) {
          if (error.GetCode() != 0) {
            written_.Callback()(error);
          } else {
            NextWrite();
          }
        },
        Clock::time_point::min());
  }

  void NextRead() {
    if (read_offset_ == received_.size()) {
      read_.Callback()(Error());
      return;
    }
    std::vector<ConstBuffer> chunks;
    {
      const std::lock_guard<std::mutex> lock(random_lock_);
      // A slow reader: small reads, each a pool hop, while the writer fills the buffers.
      chunks = Chunks(read_offset_, received_.size(), received_.data(), std::size_t{8} << 10);
    }
    to_->Read(
        MakeBuffers(chunks),
        [this](const Error& error) {
          if (error.GetCode() != 0) {
            read_.Callback()(error);
          } else {
            NextRead();
          }
        },
        Clock::time_point::min());
  }

  std::shared_ptr<Socket> from_;
  std::shared_ptr<Socket> to_;
  const std::string& sent_;
  std::string& received_;
  std::mutex random_lock_;
  std::mt19937 random_;
  std::size_t write_offset_ = 0;
  std::size_t read_offset_ = 0;
  Completion written_;
  Completion read_;
};

struct VersionRow {
  const char* name;
  int version;
  const char* cipher;  // for the client, or nullptr
};

const VersionRow kVersions[] = {
    {"TLS 1.0", TLS1_VERSION, "AES128-SHA:@SECLEVEL=0"},
    {"TLS 1.2", TLS1_2_VERSION, nullptr},
    {"TLS 1.3", TLS1_3_VERSION, nullptr},
};

std::shared_ptr<SSL_CTX> ClientContextFor(const VersionRow& row) {
  std::shared_ptr<SSL_CTX> context = ClientContext(row.version);
  if (row.cipher != nullptr) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(context.get(), row.cipher), 1);
  }
  return context;
}

TEST_F(TlsSocketTest, MixedChunksCrossBothWaysExactly) {
  constexpr std::size_t kBytes = 10 << 20;
  for (const VersionRow& row : kVersions) {
    SCOPED_TRACE(row.name);
    // A socket pair: TCP over loopback with buffers far below its segment size crawls on the
    // zero-window probes of the sender.
    TlsSockets sockets =
        Testing::MakeTlsSockets(Testing::MakeUnixPair(), ServerContext(), ClientContextFor(row));
    for (const auto& inner : {sockets.server_inner, sockets.client_inner}) {
      inner->SetSendBufferSize(4096);
      inner->SetReceiveBufferSize(4096);
    }
    const auto [accepted, connected] = Testing::Handshake(sockets);
    ASSERT_EQ(accepted.GetCode(), 0U) << accepted.ToString();
    ASSERT_EQ(connected.GetCode(), 0U) << connected.ToString();
    EXPECT_TRUE(sockets.server->IsOpen());
    EXPECT_EQ(sockets.server->GetUserData().commonName, "owner1");
    // Every OpenSSL call of the data steps is counted; reads and writes of one socket run on
    // different threads at once, and none of them may overlap.
    auto server_io = std::make_shared<Testing::OverlapCountingIo>();
    auto client_io = std::make_shared<Testing::OverlapCountingIo>();
    sockets.server->SetIoForTest(server_io);
    sockets.client->SetIoForTest(client_io);

    const std::string upstream = Pattern(kBytes, 7);
    const std::string downstream = Pattern(kBytes, 8);
    std::string got_upstream(kBytes, '\0');
    std::string got_downstream(kBytes, '\0');
    Transfer up(sockets.client, sockets.server, upstream, got_upstream, 1);
    Transfer down(sockets.server, sockets.client, downstream, got_downstream, 2);
    up.Start();
    down.Start();
    const Error up_result = up.Wait();
    const Error down_result = down.Wait();
    EXPECT_EQ(up_result.GetCode(), 0U) << up_result.ToString();
    EXPECT_EQ(down_result.GetCode(), 0U) << down_result.ToString();
    EXPECT_TRUE(got_upstream == upstream);
    EXPECT_TRUE(got_downstream == downstream);
    EXPECT_GT(server_io->Calls(), 0U);
    EXPECT_EQ(server_io->Overlaps(), 0U);
    EXPECT_EQ(client_io->Overlaps(), 0U);
  }
}

TEST_F(TlsSocketTest, FileRangesCrossThroughWindows) {
  const uint64_t window = FileMemoryMapBase::GetWindowSize();
  ScratchDir scratch;
  const std::string content = Pattern(6 * window, 9);
  for (const VersionRow& row : kVersions) {
    SCOPED_TRACE(row.name);
    auto source = std::make_shared<LinuxFile>(scratch.PathOf("source"), O_RDWR | O_CREAT);
    ASSERT_EQ(pwrite(open(scratch.PathOf("source").c_str(), O_WRONLY | O_CLOEXEC), content.data(),
                     content.size(), 0),
              static_cast<ssize_t>(content.size()));
    const std::string target_path = scratch.PathOf(std::string("target_") + row.name);
    auto target = std::make_shared<LinuxFile>(target_path, O_RDWR | O_CREAT);
    ASSERT_EQ(truncate(target_path.c_str(), static_cast<off_t>(6 * window)), 0);

    TlsSockets sockets =
        Testing::MakeTlsSockets(Testing::MakeTcpPair(), ServerContext(), ClientContextFor(row));
    const auto [accepted, connected] = Testing::Handshake(sockets);
    ASSERT_EQ(accepted.GetCode(), 0U) << accepted.ToString();
    ASSERT_EQ(connected.GetCode(), 0U) << connected.ToString();

    // Starts inside a window, spans several, ends inside one; lands at another offset.
    const uint64_t offset = window / 2 + 7;
    const uint64_t length = 3 * window + 100;
    const uint64_t at = window + 3;
    const Completion sent;
    const Completion received;
    sockets.client->SendFile({source, offset, length}, sent.Callback(), Clock::time_point::min());
    sockets.server->ReadFile({target, at, length}, received.Callback(), Clock::time_point::min());
    EXPECT_EQ(sent.Wait().GetCode(), 0U);
    EXPECT_EQ(received.Wait().GetCode(), 0U);
    std::string landed(length, '\0');
    const int fd = open(target_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(pread(fd, landed.data(), length, static_cast<off_t>(at)),
              static_cast<ssize_t>(length));
    close(fd);
    EXPECT_TRUE(landed == content.substr(offset, length));
  }
}

// Small records and a large one, all sent before the reads start: the small reads take a
// record ahead, and the reads, the file read and the large read after them get every byte
// once, in order.
TEST_F(TlsSocketTest, ReadsAfterASmallOneGetEveryByteOnceInOrder) {
  ScratchDir scratch;
  const std::string target_path = scratch.PathOf("target");
  auto target = std::make_shared<LinuxFile>(target_path, O_RDWR | O_CREAT);
  ASSERT_EQ(truncate(target_path.c_str(), 1 << 16), 0);
  const std::string burst = Pattern(40000, 11);
  for (const VersionRow& row : kVersions) {
    SCOPED_TRACE(row.name);
    TlsSockets sockets =
        Testing::MakeTlsSockets(Testing::MakeTcpPair(), ServerContext(), ClientContextFor(row));
    const auto [accepted, connected] = Testing::Handshake(sockets);
    ASSERT_EQ(accepted.GetCode(), 0U) << accepted.ToString();
    ASSERT_EQ(connected.GetCode(), 0U) << connected.ToString();
    // Ten records of 100 bytes, then one write of the rest.
    for (std::size_t offset = 0; offset < burst.size();) {
      const std::size_t size = offset < 1000 ? 100 : burst.size() - offset;
      const Completion sent;
      sockets.client->Write(MakeBuffers({{burst.data() + offset, size}}), sent.Callback(),
                            Clock::time_point::min());
      ASSERT_EQ(sent.Wait().GetCode(), 0U);
      offset += size;
    }
    std::string received;
    for (const std::size_t size : {8, 16, 76, 0, 30000, 9000}) {
      const Completion done;
      if (size == 0) {
        // 900 bytes into the file: 800 of the small records and 100 of the large one.
        sockets.server->ReadFile({target, 0, 900}, done.Callback(), Clock::time_point::min());
        ASSERT_EQ(done.Wait().GetCode(), 0U);
        std::string landed(900, '\0');
        target->Read(0, MutableBuffer(landed.data(), landed.size()));
        received += landed;
        continue;
      }
      std::string piece(size, '\0');
      sockets.server->Read(MakeBuffers({{piece.data(), size}}), done.Callback(),
                           Clock::time_point::min());
      ASSERT_EQ(done.Wait().GetCode(), 0U);
      received += piece;
    }
    EXPECT_TRUE(received == burst);
  }
}

// A read that follows a receive which came back short waits for the descriptor without
// asking the library again: one call per record in a ping-pong, unless something was written
// in between. What the library still holds is read at once all the same (were it waited for,
// the descriptor would never show it and the read would end by its deadline), and a record
// sent after the read began is read when it arrives.
TEST_F(TlsSocketTest, AReadAfterTheBurstEndedWaitsWithoutAskingAndMissesNothing) {
  for (const VersionRow& row : kVersions) {
    SCOPED_TRACE(row.name);
    TlsSockets sockets =
        Testing::MakeTlsSockets(Testing::MakeTcpPair(), ServerContext(), ClientContextFor(row));
    const auto [accepted, connected] = Testing::Handshake(sockets);
    ASSERT_EQ(accepted.GetCode(), 0U) << accepted.ToString();
    ASSERT_EQ(connected.GetCode(), 0U) << connected.ToString();
    auto io = std::make_shared<Testing::OverlapCountingIo>();
    sockets.server->SetIoForTest(io);

    constexpr unsigned kRounds = 20;
    // The server reads while the client sends one 100-byte record.
    const auto exchange = [&sockets](unsigned round) {
      const std::string sent = Pattern(100, round);
      std::string got(sent.size(), '\0');
      const Completion read;
      const Completion written;
      sockets.server->Read(MakeBuffers({{got.data(), got.size()}}), read.Callback(),
                           Clock::time_point::min());
      sockets.client->Write(MakeBuffers({{sent.data(), sent.size()}}), written.Callback(),
                            Clock::time_point::min());
      ASSERT_EQ(written.Wait().GetCode(), 0U);
      ASSERT_EQ(read.Wait().GetCode(), 0U);
      EXPECT_TRUE(got == sent) << "round " << round;
    };
    for (unsigned round = 0; round < kRounds; ++round) {
      exchange(round);
      if (HasFatalFailure()) {
        return;
      }
    }
    // Asking before each wait would make two calls a round.
    EXPECT_LE(io->Calls(), kRounds + 1);

    // After a write the peer may have more to send (a pipelining client's next requests): the
    // next read asks first. The write, the read that finds nothing, the read of the record.
    const uint64_t before = io->Calls();
    const char answer = 'a';
    const Completion answered;
    sockets.server->Write(MakeBuffers({{&answer, 1}}), answered.Callback(),
                          Clock::time_point::min());
    ASSERT_EQ(answered.Wait().GetCode(), 0U);
    exchange(kRounds);
    if (HasFatalFailure()) {
      return;
    }
    EXPECT_GE(io->Calls() - before, 3U);

    // A large read straight into the caller's memory, then a small record behind it, all sent
    // before the reads: the last receive comes back short while the small record is still
    // in the library.
    const std::string large = Pattern(20000, 50);
    const std::string small = Pattern(100, 51);
    const Completion written;
    sockets.client->Write(MakeBuffers({{large.data(), large.size()}, {small.data(), small.size()}}),
                          written.Callback(), Clock::time_point::min());
    ASSERT_EQ(written.Wait().GetCode(), 0U);
    for (const std::string* expected : {&large, &small}) {
      std::string got(expected->size(), '\0');
      const Completion read;
      sockets.server->Read(MakeBuffers({{got.data(), got.size()}}), read.Callback(),
                           Clock::time_point::min());
      const Error result = read.Wait();
      ASSERT_EQ(result.GetCode(), 0U) << result.ToString();
      EXPECT_TRUE(got == *expected);
    }
  }
}

// A loopback connection whose server side takes in a fixed 512 KiB (twice what is asked) at
// most: what the server does not read of a larger burst keeps the client's end out of its
// kernel. The client's side holds a whole burst.
TlsSockets NarrowConnection() {
  const std::pair<int, int> descriptors = Testing::MakeTcpPair();
  const int narrow = 256 << 10;
  const int wide = 4 << 20;
  EXPECT_EQ(::setsockopt(descriptors.first, SOL_SOCKET, SO_RCVBUF, &narrow, sizeof narrow), 0);
  EXPECT_EQ(::setsockopt(descriptors.second, SOL_SOCKET, SO_SNDBUF, &wide, sizeof wide), 0);
  return Testing::MakeTlsSockets(descriptors, ServerContext(), ClientContext());
}

// Sends `bytes` from the client, then ends its sending side without a close notification
// (a half-close).
void SendAndHalfClose(const TlsSockets& sockets, const std::string& bytes) {
  const Completion written;
  sockets.client->Write(MakeBuffers({{bytes.data(), bytes.size()}}), written.Callback(),
                        Clock::time_point::min());
  ASSERT_EQ(written.Wait().GetCode(), 0U);
  ASSERT_EQ(::shutdown(sockets.client->GetHandle(), SHUT_WR), 0);
}

// A reader that holds back still takes in what its peer sends, up to its bound, so that the
// peer's end behind those bytes reaches it; the next read gets every byte once, in order.
TEST_F(TlsSocketTest, AReadAheadWhileIdleLetsThePeersEndInBehindWhatItTakes) {
  struct Row {
    const char* name;
    uint64_t bound;
    // Whether the end comes in before a read takes over.
    bool end_seen;
  };

  const std::string sent = Pattern(std::size_t{2} << 20, 7);
  const Row rows[] = {
      {"the burst fits in the bound", uint64_t{4} << 20, true},
      {"past the bound the end waits for the next read", uint64_t{256} << 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsSockets sockets = NarrowConnection();
    const auto [accepted, connected] = Testing::Handshake(sockets);
    ASSERT_EQ(accepted.GetCode(), 0U) << accepted.ToString();
    ASSERT_EQ(connected.GetCode(), 0U) << connected.ToString();
    const Completion idle;
    sockets.server->ReadAheadWhileIdle(row.bound, idle.Callback(), Clock::time_point::max());
    SendAndHalfClose(sockets, sent);
    if (HasFatalFailure()) {
      return;
    }
    if (row.end_seen) {
      // Unread, the burst would keep the end out for good: this wait would run out.
      EXPECT_EQ(idle.Wait().GetCode(), 0x9800C9U);
      EXPECT_EQ(sockets.server->HeldAheadForTest(), sent.size());
    } else {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (sockets.server->HeldAheadForTest() < row.bound &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      // Full, it takes no more, and the end stays behind what the kernel holds.
      EXPECT_EQ(sockets.server->HeldAheadForTest(), row.bound);
      EXPECT_FALSE(idle.IsDone());
    }
    std::string got(sent.size(), '\0');
    const Completion read;
    sockets.server->Read(MakeBuffers({{got.data(), got.size()}}), read.Callback(),
                         Clock::time_point::min());
    ASSERT_EQ(read.Wait().GetCode(), 0U);
    EXPECT_TRUE(got == sent);
    if (!row.end_seen) {
      // A read that had to wait took the watch's place; one that finished at once left it
      // watching, and it met the end that the read let in.
      const uint32_t code = idle.Wait().GetCode();
      EXPECT_TRUE(code == 0U || code == 0x9800C9U) << std::hex << code;
    }
    char more = 0;
    const Completion after;
    sockets.server->Read(MakeBuffers({{&more, 1}}), after.Callback(), Clock::time_point::min());
    // The end (or, once it was met, the closed connection).
    EXPECT_NE(after.Wait().GetCode(), 0U);
  }
}

// A read that leaves plaintext over (a pipelining client) goes on taking in what the
// descriptor holds, up to its bound, so that the peer's end behind a burst comes in while the
// burst's requests wait their turn. An end met on the way is the next read's, after every byte
// held before it.
TEST_F(TlsSocketTest, AReadThatLeavesBytesOverTakesInWhatArrivedBehindThem) {
  struct Row {
    const char* name;
    std::size_t sent;
    // What the first read of 100 bytes leaves held.
    uint64_t held;
  };

  const Row rows[] = {
      {"a burst larger than the bound", std::size_t{2} << 20, Socket::kTakeInBytes},
      {"a burst and its end within the bound", std::size_t{200} << 10,
       (std::size_t{200} << 10) - 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsSockets sockets = NarrowConnection();
    const auto [accepted, connected] = Testing::Handshake(sockets);
    ASSERT_EQ(accepted.GetCode(), 0U) << accepted.ToString();
    ASSERT_EQ(connected.GetCode(), 0U) << connected.ToString();
    const std::string sent = Pattern(row.sent, 9);
    SendAndHalfClose(sockets, sent);
    if (HasFatalFailure()) {
      return;
    }
    std::string got(sent.size(), '\0');
    const Completion first;
    sockets.server->Read(MakeBuffers({{got.data(), 100}}), first.Callback(),
                         Clock::time_point::min());
    ASSERT_EQ(first.Wait().GetCode(), 0U);
    EXPECT_EQ(sockets.server->HeldAheadForTest(), row.held);
    const Completion rest;
    sockets.server->Read(MakeBuffers({{got.data() + 100, got.size() - 100}}), rest.Callback(),
                         Clock::time_point::min());
    ASSERT_EQ(rest.Wait().GetCode(), 0U);
    EXPECT_TRUE(got == sent);
    char more = 0;
    const Completion after;
    sockets.server->Read(MakeBuffers({{&more, 1}}), after.Callback(), Clock::time_point::min());
    EXPECT_EQ(after.Wait().GetCode(), 0x9800C9U);
  }
}

// A read waiting on the descriptor keeps what comes for itself: a read ahead armed meanwhile is
// refused, and takes nothing from it.
TEST_F(TlsSocketTest, AReadAheadArmedBehindAWaitingReadIsRefused) {
  TlsSockets sockets =
      Testing::MakeTlsSockets(Testing::MakeTcpPair(), ServerContext(), ClientContext());
  const auto [accepted, connected] = Testing::Handshake(sockets);
  ASSERT_EQ(accepted.GetCode(), 0U) << accepted.ToString();
  ASSERT_EQ(connected.GetCode(), 0U) << connected.ToString();
  const std::string sent = Pattern(1000, 8);
  std::string got(sent.size(), '\0');
  const Completion read;
  sockets.server->Read(MakeBuffers({{got.data(), got.size()}}), read.Callback(),
                       Clock::time_point::min());
  const Completion idle;
  sockets.server->ReadAheadWhileIdle(uint64_t{64} << 10, idle.Callback(), Clock::time_point::max());
  EXPECT_EQ(idle.Wait().GetCode(), 0x9800FAU);
  const Completion written;
  sockets.client->Write(MakeBuffers({{sent.data(), sent.size()}}), written.Callback(),
                        Clock::time_point::min());
  ASSERT_EQ(written.Wait().GetCode(), 0U);
  ASSERT_EQ(read.Wait().GetCode(), 0U);
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(sockets.server->HeldAheadForTest(), 0U);
}

// Counts the close notifications that connections of a context send.
struct AlertCounter {
  std::atomic<int> close_notify_sent{0};

  static void Callback(int write_p, int /*version*/, int content_type, const void* buf, size_t len,
                       SSL* /*ssl*/, void* arg) {
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (write_p == 1 && content_type == SSL3_RT_ALERT && len >= 2 &&
        bytes[1] == SSL_AD_CLOSE_NOTIFY) {
      static_cast<AlertCounter*>(arg)->close_notify_sent.fetch_add(1);
    }
  }

  void Watch(SSL_CTX* context) {
    SSL_CTX_set_msg_callback(context, &AlertCounter::Callback);
    SSL_CTX_set_msg_callback_arg(context, this);
  }
};

Error ReadOne(const std::shared_ptr<Socket>& socket) {
  static char byte;
  const Completion read;
  socket->Read(MakeBuffers({{&byte, 1}}), read.Callback(), Clock::time_point::min());
  return read.Wait();
}

TEST_F(TlsSocketTest, CloseNotificationEndsTheConnectionOnce) {
  AlertCounter alerts;
  std::shared_ptr<SSL_CTX> server_context = ServerContext();
  alerts.Watch(server_context.get());
  TlsSockets sockets =
      Testing::MakeTlsSockets(Testing::MakeUnixPair(), server_context, ClientContext());
  EXPECT_TRUE(sockets.server->IsOpen());
  EXPECT_TRUE(sockets.client->IsOpen());
  const Completion accepted;
  sockets.server->Accept(accepted.Callback());
  // The server waits for the client's hello: handshaking, still open.
  EXPECT_TRUE(sockets.server->IsOpen());
  const Completion connected;
  sockets.client->Connect(connected.Callback());
  ASSERT_EQ(accepted.Wait().GetCode(), 0U);
  ASSERT_EQ(connected.Wait().GetCode(), 0U);
  EXPECT_TRUE(sockets.server->IsOpen());
  EXPECT_TRUE(sockets.client->IsOpen());

  const Error reason = KESTROVA_ERROR(0x980191, "Test shutdown.");
  sockets.server->Shutdown(reason);
  sockets.server->Shutdown(reason);
  EXPECT_EQ(sockets.server_inner->WaitForShutdowns(1), 1);
  EXPECT_EQ(sockets.server_inner->FirstShutdownCode(), 0x980009U);
  EXPECT_FALSE(sockets.server->IsOpen());

  const Error end = ReadOne(sockets.client);
  EXPECT_EQ(end.GetCode(), 0x9800CFU) << end.ToString();
  EXPECT_NE(end.ToString().find("SSL_read"), std::string::npos);
  EXPECT_FALSE(sockets.client->IsOpen());
  EXPECT_EQ(alerts.close_notify_sent.load(), 1);
  EXPECT_EQ(sockets.server_inner->WaitForShutdowns(1), 1);
}

TEST_F(TlsSocketTest, ShutdownFinishesAPendingWriteWithItsReason) {
  TlsSockets sockets =
      Testing::MakeTlsSockets(Testing::MakeUnixPair(), ServerContext(), ClientContext());
  const auto [accepted, connected] = Testing::Handshake(sockets);
  ASSERT_EQ(accepted.GetCode(), 0U);
  ASSERT_EQ(connected.GetCode(), 0U);
  // More than the socket pair holds, and nobody reads.
  const std::string bytes = Pattern(8 << 20, 3);
  const Completion written;
  sockets.client->Write(MakeBuffers({{bytes.data(), bytes.size()}}), written.Callback(),
                        Clock::time_point::min());
  const Error reason = KESTROVA_ERROR(0x980191, "Test shutdown.");
  sockets.client->Shutdown(reason);
  const Error result = written.Wait();
  EXPECT_EQ(result.GetCode(), 0x980191U);
  EXPECT_EQ(MessageOf(result), "Test shutdown.");
  // The close step may be refused or wait; the inner stream is shut when it ends. Here it is
  // ended by unblocking the peer's side.
  sockets.server_inner->Shutdown(KESTROVA_ERROR(0x980191, "Test shutdown."));
}

TEST_F(TlsSocketTest, AfterATlsErrorShutdownSendsNoCloseNotification) {
  AlertCounter alerts;
  std::shared_ptr<SSL_CTX> server_context = ServerContext();
  alerts.Watch(server_context.get());
  TlsSockets sockets =
      Testing::MakeTlsSockets(Testing::MakeUnixPair(), server_context, ClientContext());
  const auto [accepted, connected] = Testing::Handshake(sockets);
  ASSERT_EQ(accepted.GetCode(), 0U);
  ASSERT_EQ(connected.GetCode(), 0U);
  // The client's TCP side ends without a close notification: a TLS error for the server.
  ::shutdown(sockets.client_inner->GetHandle(), SHUT_WR);
  const Error failed = ReadOne(sockets.server);
  EXPECT_EQ(failed.GetCode(), 0x9800C9U) << failed.ToString();
  EXPECT_FALSE(sockets.server->IsOpen());

  sockets.server->Shutdown(KESTROVA_ERROR(0x980191, "Test shutdown."));
  EXPECT_EQ(sockets.server_inner->WaitForShutdowns(1), 1);
  EXPECT_EQ(sockets.server_inner->FirstShutdownCode(), 0x980009U);
  // The library answered the broken connection with an alert of its own; what matters is
  // that no close notification follows it, so the peer cannot take the end for a clean one.
  const Error end = ReadOne(sockets.client);
  EXPECT_NE(end.GetCode(), 0U);
  EXPECT_NE(end.GetCode(), 0x9800CFU) << end.ToString();
  EXPECT_EQ(alerts.close_notify_sent.load(), 0);
}

TEST_F(TlsSocketTest, FailedCloseIsPrintedAndStillShutsTheInnerStream) {
  TlsSockets sockets =
      Testing::MakeTlsSockets(Testing::MakeUnixPair(), ServerContext(), ClientContext());
  const auto [accepted, connected] = Testing::Handshake(sockets);
  ASSERT_EQ(accepted.GetCode(), 0U);
  ASSERT_EQ(connected.GetCode(), 0U);
  Testing::CapturedErrors errors;
  // The peer's descriptor goes away entirely: sending the close notification fails (EPIPE).
  const int peer = sockets.client_inner->GetHandle();
  sockets.client.reset();
  sockets.client_inner.reset();
  ASSERT_EQ(fcntl(peer, F_GETFD), -1);
  sockets.server->Shutdown(KESTROVA_ERROR(0x980191, "Test shutdown."));
  EXPECT_EQ(sockets.server_inner->WaitForShutdowns(1), 1);
  const std::vector<std::string> lines = errors.WaitForLines(1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("Error: E:9800D1", 0), 0U) << lines[0];
  EXPECT_NE(lines[0].find("SSL_shutdown"), std::string::npos) << lines[0];
}

// Counts the handshakes that the connections of a context begin: the library reports the
// start at the first call of a connection's handshake step, before it reads anything.
struct HandshakeStartCounter {
  std::atomic<int> started{0};

  static void Callback(const SSL* connection, int where, int /*result*/) {
    if ((where & SSL_CB_HANDSHAKE_START) != 0) {
      static_cast<HandshakeStartCounter*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(connection)))
          ->started.fetch_add(1);
    }
  }

  void Watch(SSL_CTX* context) {
    SSL_CTX_set_app_data(context, this);
    SSL_CTX_set_info_callback(context, &HandshakeStartCounter::Callback);
  }
};

// The accepting step leaves the library alone until the client's first bytes or its close
// can be read (the library's first call sets up tens of KiB of buffers). Whatever the client
// then does reaches the library as before: a handshake completes, a close or bytes that are
// no hello end the handshake with an error instead of leaving it waiting.
TEST_F(TlsSocketTest, TheAcceptingStepWaitsForTheClientToSpeakFirst) {
  enum class Client {
    kHandshakes,
    kCloses,
    kSendsNoHello
  };
  for (const Client client : {Client::kHandshakes, Client::kCloses, Client::kSendsNoHello}) {
    SCOPED_TRACE(static_cast<int>(client));
    HandshakeStartCounter starts;
    const std::shared_ptr<SSL_CTX> server_context = ServerContext();
    starts.Watch(server_context.get());
    const TlsSockets sockets =
        Testing::MakeTlsSockets(Testing::MakeTcpPair(), server_context, ClientContext());
    const Completion accepted;
    // The first attempt runs inside Accept, with nothing from the client yet.
    sockets.server->Accept(accepted.Callback());
    EXPECT_EQ(starts.started.load(), 0);
    EXPECT_FALSE(accepted.IsDone());
    const int client_fd = sockets.client_inner->GetHandle();
    switch (client) {
      case Client::kHandshakes: {
        const Completion connected;
        sockets.client->Connect(connected.Callback());
        EXPECT_EQ(accepted.Wait().GetCode(), 0U) << accepted.Wait().ToString();
        EXPECT_EQ(connected.Wait().GetCode(), 0U) << connected.Wait().ToString();
        EXPECT_EQ(sockets.server->GetUserData().serialNumber, "0123");
        break;
      }
      case Client::kCloses:
        ASSERT_EQ(::shutdown(client_fd, SHUT_WR), 0);
        EXPECT_NE(accepted.Wait().GetCode(), 0U);
        break;
      case Client::kSendsNoHello: {
        const std::string request = "GET / HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::write(client_fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        EXPECT_NE(accepted.Wait().GetCode(), 0U);
        break;
      }
    }
    EXPECT_EQ(starts.started.load(), 1);
  }
}

// Counted TLS sockets work as the plain ones and are counted in their flow while they live.
TEST_F(TlsSocketTest, CountedSocketsRunLikeOthers) {
  StatisticLib::Testing::DumpDirectory directory;
  StatisticLib::Testing::StatisticUnderTest statistic;
  statistic.LoadConfiguration(
      *StatisticLib::Testing::ProgramSection({StatisticLib::Testing::StatisticElement(
          directory.PathOf("dump"), 1,
          {StatisticLib::Filters::Element("Filter", {StatisticLib::Filters::Element("Last")})})}));
  statistic.Start();
  // Made after the configuration: a flow decides at its first count whether it posts.
  const std::shared_ptr<StatisticLib::Flow> flow = StatisticLib::MakeFlow("TLS_CountedTest");
  {
    const auto [server_fd, client_fd] = Testing::MakeUnixPair();
    TlsSockets sockets;
    sockets.server_inner = std::make_shared<Testing::DescriptorStream>(server_fd);
    sockets.client_inner = std::make_shared<Testing::DescriptorStream>(client_fd);
    sockets.server = std::make_shared<StatisticLib::CountedT<Socket>>(
        flow, 1, std::static_pointer_cast<Network::AsyncStream>(sockets.server_inner),
        ServerContext());
    sockets.client = std::make_shared<StatisticLib::CountedT<Socket>>(
        flow, 1, std::static_pointer_cast<Network::AsyncStream>(sockets.client_inner),
        ClientContext());
    const auto [accepted, connected] = Testing::Handshake(sockets);
    EXPECT_EQ(accepted.GetCode(), 0U) << accepted.ToString();
    EXPECT_EQ(connected.GetCode(), 0U) << connected.ToString();
    EXPECT_EQ(sockets.server->GetUserData().serialNumber, "0123");
    directory.WaitForDumpWith("dump", "TLS_CountedTest=2\n");
  }
  directory.WaitForDumpWith("dump", "TLS_CountedTest=0\n");
}

// A socket that outlives the multiplexer (its last holder let go late, after the stop) can
// still be shut: nothing is left to cancel and no close step can run, so the inner stream's
// sending side is ended, as a TCP socket's Shutdown does.
TEST(TlsSocketAfterStopTest, ShutdownAfterTheMultiplexerEndsTheSendingSide) {
  Network::AsyncStream::SetDefaultTimeout(kDefaultTimeout);
  TlsSockets sockets;
  {
    Testing::StartedNetwork network(1);
    sockets = Testing::MakeTlsSockets(Testing::MakeUnixPair(), ServerContext(), ClientContext());
    const auto [accepted, connected] = Testing::Handshake(sockets);
    ASSERT_EQ(accepted.GetCode(), 0U) << accepted.ToString();
    ASSERT_EQ(connected.GetCode(), 0U) << connected.ToString();
  }
  ASSERT_EQ(Module<Network::Multiplexer>::instance.load(), nullptr);
  sockets.server->Shutdown(KESTROVA_ERROR(0x980191, "Test shutdown."));
  EXPECT_EQ(sockets.server_inner->WaitForShutdowns(1), 1);
  // The peer reads the end of the stream.
  char byte = 0;
  EXPECT_EQ(::recv(sockets.client_inner->GetHandle(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace Kestrova::Ssl
