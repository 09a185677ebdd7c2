#include "network/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/file_lx.h"
#include "common/scratch_dir_helper.h"
#include "multiplexer_fixture_helper.h"
#include "network/buffers.h"
#include "tcp_pair_helper.h"

namespace Kestrova::Network {
namespace {

using Testing::CompletionProbe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Testing::LoopbackEndPoint;
using Testing::MakeConnectedPair;
using Testing::MakeProbe;
using Testing::Message;
using Testing::NetworkEnvironment;
using ::testing::StartsWith;
using Testing::TcpPair;
using Testing::Text;

using Completion = std::function<void(const Error&)>;

// Asks for the stream's default deadline: now + the process default timeout.
const Clock::time_point kDefault = Clock::time_point::min();

// Records the chunk count of every sendmsg and recvmsg the sockets make, then makes the call.
class SystemCallLog {
 public:
  SystemCallLog() {
    instance_ = this;
    TcpSocket::SetSendMsgForTest(&SendMsg);
    TcpSocket::SetRecvMsgForTest(&RecvMsg);
  }

  SystemCallLog(const SystemCallLog&) = delete;
  SystemCallLog& operator=(const SystemCallLog&) = delete;

  ~SystemCallLog() {
    TcpSocket::SetSendMsgForTest(nullptr);
    TcpSocket::SetRecvMsgForTest(nullptr);
    instance_ = nullptr;
  }

  // Chunk counts of the calls on `descriptor`, in call order.
  std::vector<std::size_t> Sends(int descriptor) { return Calls(sends_, descriptor); }

  std::vector<std::size_t> Receives(int descriptor) { return Calls(receives_, descriptor); }

 private:
  struct Call {
    int descriptor;
    std::size_t chunks;
  };

  static ssize_t SendMsg(int descriptor, const msghdr* header, int flags) {
    instance_->Record(instance_->sends_, descriptor, header->msg_iovlen);
    return ::sendmsg(descriptor, header, flags);
  }

  static ssize_t RecvMsg(int descriptor, msghdr* header, int flags) {
    instance_->Record(instance_->receives_, descriptor, header->msg_iovlen);
    return ::recvmsg(descriptor, header, flags);
  }

  void Record(std::vector<Call>& calls, int descriptor, std::size_t chunks) {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back({descriptor, chunks});
  }

  std::vector<std::size_t> Calls(const std::vector<Call>& calls, int descriptor) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::size_t> result;
    for (const Call& call : calls) {
      if (call.descriptor == descriptor) {
        result.push_back(call.chunks);
      }
    }
    return result;
  }

  static inline SystemCallLog* instance_ = nullptr;
  std::mutex mutex_;
  std::vector<Call> sends_;
  std::vector<Call> receives_;
};

// Runs one stream operation and waits for its completion; fails the test when none comes, when
// it runs on the calling thread, or when it runs twice.
Error Await(const std::function<void(Completion&&)>& start) {
  auto probe = MakeProbe();
  start(CompletionProbe::Completion(probe));
  const std::optional<Error> result = probe->Wait();
  if (!result) {
    ADD_FAILURE() << "the completion never came";
    return KESTROVA_ERROR(1, "lost");
  }
  EXPECT_FALSE(probe->RanOnMakingThread());
  EXPECT_EQ(probe->Calls(), 1U);
  return *result;
}

Error WriteAll(const std::shared_ptr<TcpSocket>& socket, const std::shared_ptr<Buffers>& buffers,
               const Clock::time_point& deadline = kDefault) {
  return Await([&](Completion&& done) { socket->Write(buffers, std::move(done), deadline); });
}

Error ReadAll(const std::shared_ptr<TcpSocket>& socket, const std::shared_ptr<Buffers>& buffers,
              const Clock::time_point& deadline = kDefault) {
  return Await([&](Completion&& done) { socket->Read(buffers, std::move(done), deadline); });
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  }
  return text;
}

int GetIntOption(int descriptor, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(::getsockopt(descriptor, level, name, &value, &length), 0);
  return value;
}

class TcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = MakeConnectedPair();
    ASSERT_TRUE(pair_.accepted && pair_.connecting);
  }

  NetworkEnvironment environment_{std::chrono::seconds(30)};
  TcpPair pair_;
};

TEST_F(TcpSocketTest, TwoThousandChunksArriveIntactInSendsOfAtMost1024Chunks) {
  SystemCallLog log;
  // Room for everything at once, so the first call sends all of its 1024 chunks.
  pair_.connecting->SetSendBufferSize(1 << 20);
  pair_.accepted->SetReceiveBufferSize(1 << 20);
  const std::string payload = Pattern(20000, 1);
  std::vector<ConstBuffer> chunks;
  for (std::size_t offset = 0; offset < payload.size(); offset += 10) {
    chunks.emplace_back(payload.data() + offset, 10);
  }
  auto out = std::make_shared<BuffersImpl>(chunks.data(), chunks.size());

  std::string received(payload.size(), '\0');
  auto in = std::make_shared<BuffersImpl>(MutableBuffer(received.data(), received.size()));
  auto read = MakeProbe();
  pair_.accepted->Read(in, CompletionProbe::Completion(read), kDefault);

  EXPECT_EQ(Text(WriteAll(pair_.connecting, out)), "Success");
  ASSERT_TRUE(read->Wait().has_value());
  EXPECT_EQ(Text(*read->Wait()), "Success");
  EXPECT_EQ(received, payload);
  EXPECT_EQ(out->Size(), 0U);
  // One sendmsg per attempt: the rest after a full first call waits for writability.
  EXPECT_THAT(log.Sends(pair_.connecting->GetHandle()), ElementsAre(1024U, 976U));
}

TEST_F(TcpSocketTest, ListsWithNothingLeftFinishWithoutASystemCall) {
  SystemCallLog log;
  char byte = 'x';

  struct Row {
    const char* name;
    std::vector<ConstBuffer> chunks;
  };

  const Row rows[] = {
      {"no chunk at all", {}},
      {"only empty chunks", {ConstBuffer(&byte, 0), ConstBuffer(&byte, 0)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = std::make_shared<BuffersImpl>(row.chunks.data(), row.chunks.size());
    EXPECT_EQ(Text(WriteAll(pair_.connecting, out)), "Success");
    auto in = std::make_shared<BuffersImpl>(row.chunks.data(), row.chunks.size());
    EXPECT_EQ(Text(ReadAll(pair_.accepted, in)), "Success");
  }
  EXPECT_TRUE(log.Sends(pair_.connecting->GetHandle()).empty());
  EXPECT_TRUE(log.Receives(pair_.accepted->GetHandle()).empty());
}

TEST_F(TcpSocketTest, EmptyChunksBetweenOthersAreSkippedBothWays) {
  const std::string first = "abcd";
  const std::string second = "efg";
  const ConstBuffer out_chunks[] = {ConstBuffer(first.data(), 4), ConstBuffer(first.data(), 0),
                                    ConstBuffer(first.data(), 0), ConstBuffer(second.data(), 3)};
  char head[4] = {};
  char tail[3] = {};
  const ConstBuffer in_chunks[] = {ConstBuffer(head, 4), ConstBuffer(head, 0), ConstBuffer(head, 0),
                                   ConstBuffer(tail, 3)};
  auto in = std::make_shared<BuffersImpl>(in_chunks, 4);
  auto read = MakeProbe();
  pair_.accepted->Read(in, CompletionProbe::Completion(read), kDefault);

  EXPECT_EQ(Text(WriteAll(pair_.connecting, std::make_shared<BuffersImpl>(out_chunks, 4))),
            "Success");
  ASSERT_TRUE(read->Wait().has_value());
  EXPECT_EQ(Text(*read->Wait()), "Success");
  EXPECT_EQ(std::string(head, 4), "abcd");
  EXPECT_EQ(std::string(tail, 3), "efg");
}

// The file windows are four pages; ranges are chosen around them.
TEST_F(TcpSocketTest, FileRangesTravelBothWays) {
  const uint64_t window = 4 * static_cast<uint64_t>(::getpagesize());
  const std::size_t file_size = 6 * window;
  const std::string content = Pattern(file_size, 3);
  ScratchDir scratch;
  auto source = std::make_shared<LinuxFile>(scratch.PathOf("source"), O_RDWR | O_CREAT);
  ASSERT_EQ(source->Write(0, ConstBuffer(content.data(), content.size())), content.size());

  struct Row {
    const char* name;
    uint64_t offset;
    uint64_t length;
  };

  const Row rows[] = {
      {"length 0", window, 0},
      {"inside one window", window / 2, 100},
      {"from inside a window over several", window / 2, 3 * window},
      {"whole windows", window, 2 * window},
      {"the whole file", 0, file_size},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string expected = content.substr(row.offset, row.length);

    // File to socket.
    std::string received(row.length, '\0');
    auto in = std::make_shared<BuffersImpl>(MutableBuffer(received.data(), received.size()));
    auto read = MakeProbe();
    pair_.accepted->Read(in, CompletionProbe::Completion(read), kDefault);
    EXPECT_EQ(Text(Await([&](Completion&& done) {
                pair_.connecting->SendFile(FileRange{source, row.offset, row.length},
                                           std::move(done), kDefault);
              })),
              "Success");
    ASSERT_TRUE(read->Wait().has_value());
    EXPECT_EQ(Text(*read->Wait()), "Success");
    EXPECT_TRUE(received == expected);

    // Socket to file, into a file of the same size.
    auto target = std::make_shared<LinuxFile>(scratch.PathOf(std::string("target ") + row.name),
                                              O_RDWR | O_CREAT);
    target->Truncate(file_size);
    auto write = MakeProbe();
    pair_.connecting->Write(std::make_shared<BuffersImpl>(ConstBuffer(expected.data(), row.length)),
                            CompletionProbe::Completion(write), kDefault);
    EXPECT_EQ(Text(Await([&](Completion&& done) {
                pair_.accepted->ReadFile(FileRange{target, row.offset, row.length}, std::move(done),
                                         kDefault);
              })),
              "Success");
    ASSERT_TRUE(write->Wait().has_value());
    std::string stored(row.length, '\0');
    if (row.length > 0) {
      target->Read(row.offset, MutableBuffer(stored.data(), stored.size()));
    }
    EXPECT_TRUE(stored == expected);
  }
}

// What the peer sent in one write is taken by the first read: the reads after it are served
// from what it took, in order and whatever their sizes, without another system call while it
// lasts. A read larger than what is left takes that first and the rest from the socket; so
// does a file read.
TEST_F(TcpSocketTest, ReadsAfterTheFirstAreServedFromWhatItTookAhead) {
  struct Read {
    std::size_t size;
    std::size_t chunks = 1;
    bool file = false;
  };

  // The burst is as long as the reads together.
  struct Row {
    const char* name;
    std::vector<Read> reads;
    // The recvmsg calls the reads make in all; 0 when the kernel decides.
    std::size_t receives;
  };

  std::vector<Read> pipelined;
  for (int request = 0; request < 64; ++request) {
    pipelined.insert(pipelined.end(), {{8}, {16}, {4 + static_cast<std::size_t>(request)}});
  }
  const Row rows[] = {
      {"64 requests of a pipelining client", pipelined, 1},
      {"one byte at a time", std::vector<Read>(100, Read{1}), 1},
      {"a read in several chunks", {{10}, {500, 5}, {490}}, 1},
      {"more chunks than are read ahead: they alone", {{400, 40}, {100}}, 2},
      {"a read larger than the buffer", {{100}, {30000}, {9900}}, 0},
      {"a file read after a small one", {{16}, {19984, 1, true}}, 0},
      {"a file read, then small ones", {{8}, {500, 1, true}, {8}, {484}}, 1},
  };
  ScratchDir scratch;
  auto file = std::make_shared<LinuxFile>(scratch.PathOf("target"), O_RDWR | O_CREAT);
  file->Truncate(1 << 16);
  SystemCallLog log;
  pair_.accepted->SetReceiveBufferSize(1 << 20);
  pair_.connecting->SetSendBufferSize(1 << 20);
  unsigned seed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t size = 0;
    for (const Read& read : row.reads) {
      size += read.size;
    }
    const std::string burst = Pattern(size, ++seed);
    const std::size_t receives_before = log.Receives(pair_.accepted->GetHandle()).size();
    ASSERT_EQ(Text(WriteAll(pair_.connecting, std::make_shared<BuffersImpl>(
                                                  ConstBuffer(burst.data(), burst.size())))),
              "Success");
    std::string received;
    for (const Read& read : row.reads) {
      std::string piece(read.size, '\0');
      if (read.file) {
        ASSERT_EQ(
            Text(Await([&](Completion&& done) {
              pair_.accepted->ReadFile(FileRange{file, 0, read.size}, std::move(done), kDefault);
            })),
            "Success");
        file->Read(0, MutableBuffer(piece.data(), piece.size()));
      } else {
        std::vector<ConstBuffer> chunks;
        const std::size_t chunk = read.size / read.chunks;
        for (std::size_t index = 0; index < read.chunks; ++index) {
          const std::size_t offset = index * chunk;
          chunks.emplace_back(piece.data() + offset,
                              index + 1 == read.chunks ? read.size - offset : chunk);
        }
        ASSERT_EQ(Text(ReadAll(pair_.accepted,
                               std::make_shared<BuffersImpl>(chunks.data(), chunks.size()))),
                  "Success");
      }
      received += piece;
    }
    EXPECT_TRUE(received == burst);
    if (row.receives != 0) {
      EXPECT_EQ(log.Receives(pair_.accepted->GetHandle()).size() - receives_before, row.receives);
    }
  }
}

// A large read that waits is woken only once much of what it needs has arrived; the mark it
// leaves must never hold back a later, smaller read. Here the first read leaves the mark at a
// megabyte and the second needs a few hundred kilobytes, the last of which come only after it
// has started waiting: left at a megabyte, it would wait for bytes that never come.
TEST_F(TcpSocketTest, AMarkLeftByALargeReadNeverHoldsBackASmallerOne) {
  constexpr std::size_t kFirst = 1 << 20;
  constexpr std::size_t kSecond = 300 << 10;
  constexpr std::size_t kEarly = 200 << 10;
  const std::string first = Pattern(kFirst, 1);
  const std::string second = Pattern(kSecond, 2);
  const int descriptor = pair_.accepted->GetHandle();

  std::string first_in(kFirst, '\0');
  const auto first_probe = MakeProbe();
  pair_.accepted->Read(std::make_shared<BuffersImpl>(MutableBuffer(first_in.data(), kFirst)),
                       CompletionProbe::Completion(first_probe), kDefault);
  ASSERT_GT(GetIntOption(descriptor, SOL_SOCKET, SO_RCVLOWAT), static_cast<int>(kSecond))
      << "the waiting megabyte read should have raised the mark above the second read's need";
  const std::string early = first + second.substr(0, kEarly);
  ASSERT_EQ(Text(WriteAll(pair_.connecting,
                          std::make_shared<BuffersImpl>(ConstBuffer(early.data(), early.size())))),
            "Success");
  const std::optional<Error> first_result = first_probe->Wait();
  ASSERT_TRUE(first_result.has_value()) << "the first read never completed";
  ASSERT_EQ(Text(*first_result), "Success");
  EXPECT_TRUE(first_in == first);

  // The second read takes what has come and waits for the rest, which is sent only then.
  std::string second_in(kSecond, '\0');
  const auto second_probe = MakeProbe();
  pair_.accepted->Read(std::make_shared<BuffersImpl>(MutableBuffer(second_in.data(), kSecond)),
                       CompletionProbe::Completion(second_probe), kDefault);
  const std::string late = second.substr(kEarly);
  ASSERT_EQ(Text(WriteAll(pair_.connecting,
                          std::make_shared<BuffersImpl>(ConstBuffer(late.data(), late.size())))),
            "Success");
  const std::optional<Error> second_result = second_probe->Wait();
  ASSERT_TRUE(second_result.has_value()) << "the second read never completed";
  ASSERT_EQ(Text(*second_result), "Success");
  EXPECT_TRUE(second_in == second);

  // A one-byte read after them waits for its byte alone.
  char last = 0;
  const auto last_probe = MakeProbe();
  pair_.accepted->Read(std::make_shared<BuffersImpl>(MutableBuffer(&last, 1)),
                       CompletionProbe::Completion(last_probe), kDefault);
  ASSERT_EQ(Text(WriteAll(pair_.connecting, std::make_shared<BuffersImpl>(ConstBuffer("z", 1)))),
            "Success");
  const std::optional<Error> last_result = last_probe->Wait();
  ASSERT_TRUE(last_result.has_value()) << "the one-byte read never completed";
  EXPECT_EQ(Text(*last_result), "Success");
  EXPECT_EQ(last, 'z');
}

TEST_F(TcpSocketTest, APeerThatClosesEndsAPendingReadOrFileRead) {
  ScratchDir scratch;
  auto file = std::make_shared<LinuxFile>(scratch.PathOf("file"), O_RDWR | O_CREAT);
  file->Truncate(1000);
  char buffer[10];
  auto read = MakeProbe();
  pair_.accepted->Read(std::make_shared<BuffersImpl>(MutableBuffer(buffer, sizeof(buffer))),
                       CompletionProbe::Completion(read), kDefault);
  auto file_read = MakeProbe();
  // The other direction: the connecting side reads into the file while the accepted one
  // closes.
  pair_.connecting->ReadFile(FileRange{file, 0, 1000}, CompletionProbe::Completion(file_read),
                             kDefault);
  // Some bytes first, so the close ends a transfer already under way.
  const char some[3] = {'a', 'b', 'c'};
  EXPECT_EQ(Text(WriteAll(pair_.accepted, std::make_shared<BuffersImpl>(ConstBuffer(some, 3)))),
            "Success");
  // Nothing else holds the connecting socket's descriptor: shutting both directions down is
  // the orderly close its peer sees.
  ASSERT_EQ(::shutdown(pair_.connecting->GetHandle(), SHUT_WR), 0);
  ASSERT_EQ(::shutdown(pair_.accepted->GetHandle(), SHUT_WR), 0);

  for (CompletionProbe* probe : {read.get(), file_read.get()}) {
    const std::optional<Error> result = probe->Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->GetCode(), 0x980190U) << Text(*result);
    EXPECT_EQ(Message(*result), "Peer disconnected.");
  }
}

TEST_F(TcpSocketTest, WatchReadTellsAResetFromAnOrderlyClose) {
  struct Row {
    const char* name;
    bool reset;
    std::string message_start;
    std::string nested;
  };

  const Row rows[] = {
      {"reset", true, "socket error: {", std::strerror(ECONNRESET)},
      {"orderly close", false, "socket shutdown from peer", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpPair pair = MakeConnectedPair();
    ASSERT_TRUE(pair.accepted && pair.connecting);
    auto watch = MakeProbe();
    pair.accepted->WatchRead(CompletionProbe::Completion(watch), kDefault);
    if (row.reset) {
      const linger abort_on_close{1, 0};
      ASSERT_EQ(::setsockopt(pair.connecting->GetHandle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                             sizeof(abort_on_close)),
                0);
    }
    pair.connecting.reset();  // the destructor closes the descriptor

    const std::optional<Error> result = watch->Wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->GetCode(), 0x9800D8U) << Text(*result);
    EXPECT_THAT(Message(*result), StartsWith(row.message_start));
    EXPECT_THAT(Message(*result), HasSubstr(row.nested));
  }
}

// The end watch sees the peer's end at once, beside the reads and writes of the socket and
// while bytes the peer sent before it are still unread (they stay readable); it holds the
// socket only weakly, and ends with it.
TEST_F(TcpSocketTest, AnEndWatchSeesThePeersEndBesideAReadWithBytesStillUnread) {
  // Unread bytes first, then a read that waits for more than they are: it sits in the read
  // slot when the peer ends.
  const std::string sent(100, 'q');
  EXPECT_EQ(Text(WriteAll(pair_.connecting,
                          std::make_shared<BuffersImpl>(ConstBuffer(sent.data(), sent.size())))),
            "Success");
  char buffer[200];
  auto read = MakeProbe();
  pair_.accepted->Read(std::make_shared<BuffersImpl>(MutableBuffer(buffer, sizeof(buffer))),
                       CompletionProbe::Completion(read), Clock::NoDeadline());
  auto watch = MakeProbe();
  pair_.accepted->WatchEnd(CompletionProbe::Completion(watch));
  ASSERT_EQ(::shutdown(pair_.connecting->GetHandle(), SHUT_WR), 0);

  const std::optional<Error> ended = watch->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->GetCode(), 0x9800D8U) << Text(*ended);
  EXPECT_EQ(Message(*ended), "socket shutdown from peer");
  // The read gets what came before the end, then the end itself.
  const std::optional<Error> read_result = read->Wait();
  ASSERT_TRUE(read_result.has_value());
  EXPECT_EQ(read_result->GetCode(), 0x980190U) << Text(*read_result);

  // A watch that outlives its socket ends with it instead of keeping it.
  TcpPair pair = MakeConnectedPair();
  ASSERT_TRUE(pair.accepted && pair.connecting);
  auto orphan = MakeProbe();
  pair.accepted->WatchEnd(CompletionProbe::Completion(orphan));
  const std::weak_ptr<TcpSocket> watched = pair.accepted;
  pair.accepted.reset();
  EXPECT_TRUE(watched.expired());
  const std::optional<Error> orphaned = orphan->Wait();
  ASSERT_TRUE(orphaned.has_value());
  EXPECT_EQ(orphaned->GetCode(), 0x980009U) << Text(*orphaned);
}

TEST_F(TcpSocketTest, ShutdownEndsAPendingReadWithItsReasonAndKeepsTheDescriptor) {
  const int descriptor = pair_.accepted->GetHandle();
  EXPECT_TRUE(pair_.accepted->IsOpen());
  char buffer[10];
  auto read = MakeProbe();
  pair_.accepted->Read(std::make_shared<BuffersImpl>(MutableBuffer(buffer, sizeof(buffer))),
                       CompletionProbe::Completion(read), kDefault);

  pair_.accepted->Shutdown(KESTROVA_ERROR(0x980191, "Shutting down connection by reason {%1%}",
                                          KESTROVA_ERROR(0x980009, "Stop.")));
  EXPECT_FALSE(pair_.accepted->IsOpen());
  EXPECT_EQ(pair_.accepted->GetHandle(), descriptor);
  const std::optional<Error> result = read->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->GetCode(), 0x980191U);
  EXPECT_THAT(Message(*result), HasSubstr("Stop."));

  // Only the sending side went down: the peer sees the end of the data, and can still send.
  char peer_buffer[1];
  const Error peer_read =
      ReadAll(pair_.connecting, std::make_shared<BuffersImpl>(MutableBuffer(peer_buffer, 1)));
  EXPECT_EQ(peer_read.GetCode(), 0x980190U) << Text(peer_read);
  const char late[2] = {'o', 'k'};
  EXPECT_EQ(Text(WriteAll(pair_.connecting, std::make_shared<BuffersImpl>(ConstBuffer(late, 2)))),
            "Success");
  char got[2] = {};
  EXPECT_EQ(Text(ReadAll(pair_.accepted, std::make_shared<BuffersImpl>(MutableBuffer(got, 2)))),
            "Success");
  EXPECT_EQ(std::string(got, 2), "ok");
  // A send after the shutdown fails as the system decides.
  const Error sent = WriteAll(pair_.accepted, std::make_shared<BuffersImpl>(ConstBuffer(late, 2)));
  EXPECT_EQ(sent.GetCode(), 0x9800E1U) << Text(sent);
  EXPECT_THAT(Message(sent), HasSubstr(std::strerror(EPIPE)));
}

TEST_F(TcpSocketTest, SynchronousCallsReportTheirErrors) {
  auto fresh = std::make_shared<TcpSocket>(nullptr);
  EXPECT_FALSE(fresh->IsOpen());
  EXPECT_EQ(fresh->GetHandle(), -1);

  struct Row {
    const char* name;
    std::function<void()> call;
    uint32_t code;
    const char* message_start;
  };

  const Row rows[] = {
      {"peer of a socket without descriptor", [&] { fresh->GetPeer(); }, 0x9800E3,
       "getpeername failed with error: {"},
      {"send buffer without descriptor", [&] { fresh->SetSendBufferSize(4096); }, 0x9800DA,
       "setsockopt failed with error: {"},
      {"receive buffer without descriptor", [&] { fresh->SetReceiveBufferSize(4096); }, 0x9800DA,
       "setsockopt failed with error: {"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Error error = InvokeCatchingError(row.call);
    EXPECT_EQ(error.GetCode(), row.code) << Text(error);
    EXPECT_THAT(Message(error), StartsWith(row.message_start));
    EXPECT_THAT(Message(error), HasSubstr(std::strerror(EBADF)));
  }

  // Nothing is registered under a socket without a descriptor: its shutdown only marks it.
  fresh->Shutdown(KESTROVA_ERROR(0x980009, "Stop."));
  EXPECT_FALSE(fresh->IsOpen());
  EXPECT_EQ(fresh->GetHandle(), -1);

  // The kernel doubles what it is asked for.
  pair_.accepted->SetSendBufferSize(65536);
  pair_.accepted->SetReceiveBufferSize(32768);
  EXPECT_EQ(GetIntOption(pair_.accepted->GetHandle(), SOL_SOCKET, SO_SNDBUF), 2 * 65536);
  EXPECT_EQ(GetIntOption(pair_.accepted->GetHandle(), SOL_SOCKET, SO_RCVBUF), 2 * 32768);
}

TEST_F(TcpSocketTest, AFailingCloseIsReportedNotThrown) {
  Kestrova::Testing::CapturedErrors errors;
  {
    TcpPair pair = MakeConnectedPair();
    ASSERT_TRUE(pair.accepted);
    // Closed behind the socket's back; nothing else opens a descriptor before it is destroyed.
    ASSERT_EQ(::close(pair.accepted->GetHandle()), 0);
  }
  const std::vector<std::string> lines = errors.WaitForLines(1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], StartsWith("Error: E:9800E5: "));
  EXPECT_THAT(lines[0], HasSubstr("Close socket failed with error: {"));
  EXPECT_THAT(lines[0], HasSubstr(std::strerror(EBADF)));
}

// A peer that half-closes has nothing more to send; our write, blocked on its full receive
// buffer, must wait quietly until its deadline rather than be woken by the hang-up over and
// over.
TEST_F(TcpSocketTest, AWriteBlockedOnAPeerThatHalfClosedTimesOutWithoutSpinning) {
  pair_.connecting->SetSendBufferSize(4096);
  pair_.accepted->SetReceiveBufferSize(4096);
  ASSERT_EQ(::shutdown(pair_.accepted->GetHandle(), SHUT_WR), 0);
  const std::string payload(8 << 20, 'x');
  const std::chrono::milliseconds timeout(300);
  MultiplexerUnit& unit =
      Testing::UnitOf(environment_.GetMultiplexer(), pair_.connecting->GetHandle());
  const uint64_t passes_before = unit.GetPassCountForTest();

  const Clock::time_point start = Clock::now();
  const Error error = WriteAll(
      pair_.connecting, std::make_shared<BuffersImpl>(ConstBuffer(payload.data(), payload.size())),
      start + timeout);
  const uint64_t passes = unit.GetPassCountForTest() - passes_before;

  EXPECT_EQ(error.GetCode(), 0x980192U) << Text(error);
  EXPECT_GE(Clock::now() - start, timeout);
  // One pass per interrupt timeout and a few for the events: a spinning unit makes thousands.
  EXPECT_LT(passes, 3 * (timeout / Testing::kInterruptTimeout) + 20);
}

class TcpSocketFamilyTest : public ::testing::TestWithParam<int> {
 protected:
  NetworkEnvironment environment_{std::chrono::seconds(30)};
};

TEST_P(TcpSocketFamilyTest, EchoesAndKnowsItsPeer) {
  TcpPair pair = MakeConnectedPair(GetParam());
  ASSERT_TRUE(pair.accepted && pair.connecting);
  EXPECT_TRUE(pair.accepted->IsOpen());
  EXPECT_TRUE(pair.connecting->IsOpen());

  EndPoint local;
  socklen_t length = EndPoint::kCapacity;
  ASSERT_EQ(::getsockname(pair.connecting->GetHandle(), local.GetSockAddr(), &length), 0);
  local.SetLength(length);
  EXPECT_EQ(pair.accepted->GetPeer().ToString(), local.ToString());
  EXPECT_EQ(EndPoint::Compare(pair.accepted->GetPeer(), local), 0);

  const std::string ping = Pattern(5000, 9);
  std::string pong(ping.size(), '\0');
  auto read = MakeProbe();
  pair.accepted->Read(std::make_shared<BuffersImpl>(MutableBuffer(pong.data(), pong.size())),
                      CompletionProbe::Completion(read), kDefault);
  EXPECT_EQ(Text(WriteAll(pair.connecting,
                          std::make_shared<BuffersImpl>(ConstBuffer(ping.data(), ping.size())))),
            "Success");
  ASSERT_TRUE(read->Wait().has_value());
  EXPECT_EQ(Text(*read->Wait()), "Success");
  EXPECT_TRUE(pong == ping);
}

INSTANTIATE_TEST_SUITE_P(LoopbackFamilies, TcpSocketFamilyTest,
                         ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& family) {
                           return family.param == AF_INET ? std::string("IPv4")
                                                          : std::string("IPv6");
                         });

}  // namespace
}  // namespace Kestrova::Network

namespace Kestrova::Network {
namespace {

// A completion that the pool runs after the multiplexer's stop may still shut its socket: the
// shutdown has nothing left to cancel, and the peer still sees the end of the data.
TEST(TcpSocketAfterStopTest, AShutdownAfterTheMultiplexerStoppedStillEndsTheSending) {
  Testing::TcpPair pair;
  {
    Testing::NetworkEnvironment environment;
    pair = Testing::MakeConnectedPair();
    ASSERT_TRUE(pair.accepted && pair.connecting);
  }
  pair.accepted->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
  char byte = 0;
  EXPECT_EQ(::recv(pair.connecting->GetHandle(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace Kestrova::Network
