/*
 * Puts TcpSockets under load from several threads and checks that no completion is lost or
 * repeated and that the data arrives unchanged. One test overlaps a read and a write of the same
 * socket; the other has many clients talk to echo sessions created by an accept loop. Reads fill
 * strings owned by the caller, so these must live until the completion has come. The parallel test
 * winds down in a fixed order: clients finish, sessions end, the listener stops, and only then are
 * the totals compared.
 */
#include <sys/socket.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/thread_pool_helper.h"
#include "multiplexer_fixture_helper.h"
#include "network/buffers.h"
#include "network/listener.h"
#include "network/tcp_socket.h"
#include "tcp_pair_helper.h"

namespace Kestrova::Network {
namespace {

using Testing::CompletionProbe;
using Testing::LoopbackEndPoint;
using Testing::MakeConnectedPair;
using Testing::MakeProbe;
using Testing::NetworkEnvironment;
using Testing::TcpPair;
using Testing::Text;

const Clock::time_point kDefault = Clock::time_point::min();

// A step of 13 through 26 letters alternates between two of them: seed 0 gives "anan", seed 1
// gives "bobo". Seeds that differ by a multiple of 26 give the same text.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + (i * 13 + seed) % 26);
  }
  return text;
}

std::shared_ptr<Buffers> Out(const std::string& text) {
  return std::make_shared<BuffersImpl>(ConstBuffer(text.data(), text.size()));
}

// The read writes straight into the string, which must keep its size and outlive the completion.
std::shared_ptr<Buffers> In(std::string& text) {
  return std::make_shared<BuffersImpl>(MutableBuffer(text.data(), text.size()));
}

// Waits for the completion; false means it was lost or carried an error, and either one is also
// recorded as a test failure.
bool Succeeded(const std::shared_ptr<CompletionProbe>& probe) {
  const std::optional<Error> result = probe->Wait();
  if (!result) {
    ADD_FAILURE() << "a completion never came";
    return false;
  }
  EXPECT_EQ(Text(*result), "Success");
  return !*result;
}

TEST(TcpSocketConcurrencyTest, AReadAndAWriteOfOneSocketRunFromTwoThreadsAtOnce) {
  NetworkEnvironment environment(std::chrono::seconds(60), 4, 2);
  TcpPair pair = MakeConnectedPair();
  ASSERT_TRUE(pair.accepted && pair.connecting);
  constexpr int kRounds = 100;
  constexpr std::size_t kSize = 96 * 1024;  // more than one socket buffer takes at once
  // Probes are kept past their round so that a second call arriving late is still counted by the
  // check at the end.
  std::vector<std::shared_ptr<CompletionProbe>> probes;

  for (int round = 0; round < kRounds; ++round) {
    const std::string to_peer = Pattern(kSize, round);
    const std::string from_peer = Pattern(kSize, round + 1000);
    std::string got_from_peer(kSize, '\0');
    std::string got_at_peer(kSize, '\0');
    auto write = MakeProbe();
    auto read = MakeProbe();
    auto peer_write = MakeProbe();
    auto peer_read = MakeProbe();
    // The peer reads from the start but writes only after both threads are joined, so the accepted
    // socket's read begins with nothing to receive while its write is under way.
    pair.connecting->Read(In(got_at_peer), CompletionProbe::Completion(peer_read), kDefault);

    // The two directions of one socket start together from two threads.
    std::barrier start(2);
    std::thread writer([&] {
      start.arrive_and_wait();
      pair.accepted->Write(Out(to_peer), CompletionProbe::Completion(write), kDefault);
    });
    std::thread reader([&] {
      start.arrive_and_wait();
      pair.accepted->Read(In(got_from_peer), CompletionProbe::Completion(read), kDefault);
    });
    writer.join();
    reader.join();
    pair.connecting->Write(Out(from_peer), CompletionProbe::Completion(peer_write), kDefault);

    // Waiting for all four leaves no operation pending on either socket, or on this round's
    // strings, when the next round begins.
    for (const auto& probe : {write, read, peer_write, peer_read}) {
      ASSERT_TRUE(Succeeded(probe)) << "round " << round;
      probes.push_back(probe);
    }
    // Compared as a bool so that a mismatch does not print two texts of 96 KiB.
    ASSERT_TRUE(got_from_peer == from_peer) << "round " << round;
    ASSERT_TRUE(got_at_peer == to_peer) << "round " << round;
  }
  for (const auto& probe : probes) {
    EXPECT_EQ(probe->Calls(), 1U);
  }
}

// The server side of the parallel test: reads a message, writes it back, until the peer goes.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  static constexpr std::size_t kMessageSize = 1000;

  // Each operation adds to started before it is issued and to completed first thing in its
  // callback, so equal totals at rest mean that none was lost or ran twice.
  struct Counters {
    std::atomic<int> started{0};
    std::atomic<int> completed{0};
    // Not owned and without an initial value: it must be set before the first session runs.
    Kestrova::Testing::CountDown* ended;
  };

  EchoSession(std::shared_ptr<AsyncStream> stream, Counters* counters)
      : stream_(std::move(stream)), counters_(counters), buffer_(kMessageSize, '\0') {}

  // The session must already be owned by a shared_ptr. The callback's self keeps it alive between
  // operations, and since each operation starts only after the one before has completed, buffer_
  // needs no lock.
  void ReadNext() {
    counters_->started.fetch_add(1);
    stream_->Read(
        In(buffer_), [self = shared_from_this()](const Error& error) { self->OnRead(error); },
        kDefault);
  }

 private:
  void OnRead(const Error& error) {
    // Counted before Arrive, because the test compares the totals once the last session has
    // arrived.
    counters_->completed.fetch_add(1);
    if (error) {
      // The client shut its side down: the end of this session.
      EXPECT_EQ(error.GetCode(), 0x980190U) << Text(error);
      counters_->ended->Arrive();
      return;
    }
    counters_->started.fetch_add(1);
    stream_->Write(
        Out(buffer_),
        [self = shared_from_this()](const Error& write_error) {
          self->counters_->completed.fetch_add(1);
          EXPECT_EQ(Text(write_error), "Success");
          self->ReadNext();
        },
        kDefault);
  }

  std::shared_ptr<AsyncStream> stream_;
  Counters* counters_;
  std::string buffer_;
};

// Re-arms the listener from each callback until it is stopped.
void AcceptLoop(const std::shared_ptr<Listener>& listener, EchoSession::Counters* counters,
                std::atomic<int>* accepted, Kestrova::Testing::CountDown* stopped) {
  listener->StartAcception(
      [listener, counters, accepted, stopped](const std::shared_ptr<AsyncStream>& stream,
                                              const Error& error) {
        if (error) {
          // This is the code a stopped listener ends its pending accept with; any other would be a
          // real accept failure.
          EXPECT_EQ(error.GetCode(), 0x980009U) << Text(error);
          stopped->Arrive();
          return;
        }
        accepted->fetch_add(1);
        // Nothing here keeps the session: the callback of its pending read does.
        std::make_shared<EchoSession>(stream, counters)->ReadNext();
        AcceptLoop(listener, counters, accepted, stopped);
      },
      nullptr);
}

TEST(TcpSocketConcurrencyTest, ManySocketsConnectEchoAndShutDownInParallel) {
  NetworkEnvironment environment(std::chrono::seconds(60), 4, 2);
  constexpr int kThreads = 4;
  constexpr int kSocketsPerThread = 16;
  constexpr int kMessages = 8;
  Kestrova::Testing::CountDown ended(kThreads * kSocketsPerThread);
  Kestrova::Testing::CountDown stopped(1);
  EchoSession::Counters counters;
  counters.ended = &ended;
  std::atomic<int> accepted{0};
  auto listener = std::make_shared<Listener>();
  listener->Listen(LoopbackEndPoint(AF_INET, 0));
  const EndPoint endpoint = listener->GetLocalEndPointForTest();
  AcceptLoop(listener, &counters, &accepted, &stopped);

  // Each client thread fills only its own slot, so no lock is needed, and the main thread reads
  // the slots after the joins.
  std::vector<std::shared_ptr<CompletionProbe>> probes[kThreads];
  std::vector<std::thread> clients;
  for (int thread = 0; thread < kThreads; ++thread) {
    // The index is captured by value because the loop goes on changing it; everything captured by
    // reference outlives the joins.
    clients.emplace_back([&, thread] {
      std::vector<std::shared_ptr<TcpSocket>> sockets;
      for (int i = 0; i < kSocketsPerThread; ++i) {
        sockets.push_back(std::make_shared<TcpSocket>(nullptr));
        auto connected = MakeProbe();
        probes[thread].push_back(connected);
        sockets.back()->BeginConnect(endpoint, CompletionProbe::Completion(connected));
      }
      // All 16 connects of this thread are started before the first wait, so they are in flight
      // together.
      for (const auto& probe : probes[thread]) {
        Succeeded(probe);
      }
      for (int message = 0; message < kMessages; ++message) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
          const std::string sent = Pattern(EchoSession::kMessageSize, thread * 1000 + message);
          std::string echoed(sent.size(), '\0');
          auto write = MakeProbe();
          auto read = MakeProbe();
          // The read is issued before the write, so it is already pending when the echo comes
          // back.
          sockets[i]->Read(In(echoed), CompletionProbe::Completion(read), kDefault);
          sockets[i]->Write(Out(sent), CompletionProbe::Completion(write), kDefault);
          probes[thread].push_back(write);
          probes[thread].push_back(read);
          if (Succeeded(write) && Succeeded(read)) {
            EXPECT_TRUE(echoed == sent);
          }
        }
      }
      for (const auto& socket : sockets) {
        // Ends the sending side, which the session's pending read sees as the peer leaving;
        // without it the session would not arrive at ended this way.
        socket->Shutdown(KESTROVA_ERROR(0x980009, "Done."));
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  ASSERT_TRUE(ended.Wait());
  listener->Stop();
  // The accept callback uses pointers to locals of this test, so its last run must be over before
  // they go away.
  ASSERT_TRUE(stopped.Wait());

  EXPECT_EQ(accepted.load(), kThreads * kSocketsPerThread);
  // Each session makes 8 successful reads, 8 writes and the read that meets the end: 17
  // operations, or 1088 for 64 sessions.
  EXPECT_EQ(counters.started.load(), counters.completed.load());
  for (const auto& thread_probes : probes) {
    for (const auto& probe : thread_probes) {
      EXPECT_EQ(probe->Calls(), 1U);
    }
  }
}

}  // namespace
}  // namespace Kestrova::Network
