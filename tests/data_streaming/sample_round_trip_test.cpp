#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "data_streaming/sample_buffer_helper.h"
#include "data_streaming/socket_filters.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"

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

}  // namespace
}  // namespace Kestrova
