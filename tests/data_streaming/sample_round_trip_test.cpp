#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data_streaming/sample_buffer_helper.h"
#include "data_streaming/socket_filters.h"
#include "network/buffers.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"
#include "network/tcp_socket.h"

namespace Kestrova {
namespace {

using Network::Testing::CompletionProbe;
using Network::Testing::MakeProbe;
using Network::Testing::Text;

constexpr uint64_t kSampleSize = 1 << 20;

// Bytes that differ from frame to frame and from position to position, never all zero.
std::string Pattern(uint64_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + seed * 7 + 1) % 251 + 1);
  }
  return bytes;
}

// The sender's caller lets go of each sample right after the call, while the write is still
// under way (small socket buffers keep it pending): only the buffers the sender handed the
// socket keep the bytes alive, which the address sanitizer checks.
TEST(SampleRoundTripTest, SamplesCrossALoopbackConnectionAfterTheSenderDropsThem) {
  Network::Testing::NetworkEnvironment environment;
  Network::Testing::TcpPair pair = Network::Testing::MakeConnectedPair();
  ASSERT_NE(pair.accepted, nullptr);
  ASSERT_NE(pair.connecting, nullptr);
  pair.connecting->SetSendBufferSize(16 << 10);
  pair.accepted->SetReceiveBufferSize(16 << 10);
  SampleSender send(pair.connecting, true);
  SampleReceiver receive(pair.accepted);

  struct Frame {
    const char* name;
    std::string bytes;
    bool flag;
  };

  const Frame frames[] = {
      {"data", Pattern(kSampleSize, 1), false},
      {"zeros, suppressed", std::string(kSampleSize, '\0'), false},
      {"flagged data", Pattern(kSampleSize, 2), true},
      {"a short sample", Pattern(1000, 3), false},
      {"an empty flagged sample", "", true},
  };
  for (const Frame& frame : frames) {
    SCOPED_TRACE(frame.name);
    std::shared_ptr<DataSample> received = Testing::MakeSample(kSampleSize, 0, UINT64_MAX, 0xEE);
    const std::shared_ptr<CompletionProbe> received_probe = MakeProbe();
    receive(received, CompletionProbe::Completion(received_probe));

    char* bytes = nullptr;
    std::shared_ptr<DataSample> sent =
        Testing::MakeSample(kSampleSize, 0, frame.bytes.size(), 0, &bytes);
    frame.bytes.copy(bytes, frame.bytes.size());
    sent->SetFlag(frame.flag);
    const std::shared_ptr<CompletionProbe> sent_probe = MakeProbe();
    send(std::move(sent), CompletionProbe::Completion(sent_probe));
    sent.reset();  // NOLINT(bugprone-use-after-move): dropping whatever is left is the point

    const std::optional<Error> sent_result = sent_probe->Wait();
    ASSERT_TRUE(sent_result.has_value()) << "the write never completed";
    EXPECT_EQ(sent_result->GetCode(), 0U) << Text(*sent_result);
    const std::optional<Error> received_result = received_probe->Wait();
    ASSERT_TRUE(received_result.has_value()) << "the read never completed";
    ASSERT_EQ(received_result->GetCode(), 0U) << Text(*received_result);
    EXPECT_EQ(received->GetSize(), frame.bytes.size());
    EXPECT_EQ(received->GetFlag(), frame.flag);
    EXPECT_TRUE(Testing::WindowOf(*received) == frame.bytes) << "the payload differs";
  }
}

// One frame as it travels: the u32 header (the size, the flag in bit 31) and the payload.
std::string Framed(const std::string& payload, bool flag) {
  uint32_t header = static_cast<uint32_t>(payload.size());
  if (flag) {
    header |= kSampleFlagBit;
  }
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  return bytes + payload;
}

// Frames whose sizes sit on either side of the socket's read-ahead buffer and of the size from
// which a waiting read asks to be woken late, sent as a peer might cut them: all at once (later
// frames then lie partly in the read-ahead buffer when a frame ends), or in pieces cut inside
// each header and payload, each piece written while the receiver waits. Every frame must come
// out whole, in order, with its flag.
TEST(SampleRoundTripTest, FramesAroundTheBufferSizesArriveWholeHoweverTheyAreCut) {
  constexpr uint64_t kAhead = Network::TcpSocket::kReadAheadBytes;
  constexpr uint64_t kLate = Network::TcpSocket::kLowWaterFrom;
  const std::vector<uint64_t> sizes = {1, kAhead - 4,    kAhead,    kAhead + 1,
                                       7, kLate - 1,     kLate,     kLate + 1,
                                       0, (1 << 20) + 3, kAhead - 3};

  struct Row {
    const char* name;
    // 0: the whole sequence in one write before the first frame is read; otherwise each
    // frame in pieces of at most this many bytes, the first two bytes of its header alone.
    uint64_t piece;
  };

  const Row rows[] = {
      {"all frames in one burst", 0},
      {"each frame cut in 5000-byte pieces", 5000},
      {"each frame cut in 70000-byte pieces", 70000},
  };
  Network::Testing::NetworkEnvironment environment;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Network::Testing::TcpPair pair = Network::Testing::MakeConnectedPair();
    ASSERT_NE(pair.accepted, nullptr);
    ASSERT_NE(pair.connecting, nullptr);
    std::vector<std::string> frames;
    std::string wire;
    for (std::size_t index = 0; index < sizes.size(); ++index) {
      frames.push_back(Pattern(sizes[index], index + 10));
      wire += Framed(frames.back(), index % 2 == 1);
    }
    const auto write = [&pair](const std::string& bytes) {
      const std::shared_ptr<CompletionProbe> probe = MakeProbe();
      pair.connecting->Write(
          std::make_shared<Network::BuffersImpl>(ConstBuffer(bytes.data(), bytes.size())),
          CompletionProbe::Completion(probe), Clock::time_point::min());
      const std::optional<Error> result = probe->Wait();
      ASSERT_TRUE(result.has_value()) << "a write never completed";
      ASSERT_EQ(result->GetCode(), 0U) << Text(*result);
    };
    // The burst is written by a thread of its own: it is larger than the socket buffers, so
    // it completes only while the frames are read. Joined however the loop below ends.
    std::jthread burst;
    if (row.piece == 0) {
      burst = std::jthread([&write, &wire] { write(wire); });
    }
    SampleReceiver receive(pair.accepted);
    uint64_t offset = 0;
    for (std::size_t index = 0; index < frames.size(); ++index) {
      SCOPED_TRACE(::testing::Message() << "frame " << index << " of " << sizes[index] << " bytes");
      std::shared_ptr<DataSample> received =
          Testing::MakeSample(kSampleSize + 16, 0, UINT64_MAX, 0xEE);
      const std::shared_ptr<CompletionProbe> probe = MakeProbe();
      receive(received, CompletionProbe::Completion(probe));
      if (row.piece != 0) {
        const uint64_t end = offset + sizeof(uint32_t) + sizes[index];
        write(wire.substr(offset, 2));
        for (offset += 2; offset < end; offset += std::min(row.piece, end - offset)) {
          write(wire.substr(offset, std::min(row.piece, end - offset)));
        }
      }
      const std::optional<Error> result = probe->Wait();
      ASSERT_TRUE(result.has_value()) << "the frame never arrived";
      ASSERT_EQ(result->GetCode(), 0U) << Text(*result);
      EXPECT_EQ(received->GetSize(), sizes[index]);
      EXPECT_EQ(received->GetFlag(), index % 2 == 1);
      EXPECT_TRUE(Testing::WindowOf(*received) == frames[index]) << "the payload differs";
    }
  }
}

}  // namespace
}  // namespace Kestrova
