// The demo RPC server as a process under hostile clients: clients that send large requests and
// read no answer, and requests that would keep the stop waiting.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/spawned_program.h"
#include "connection_manager/demo_server_helper.h"
#include "connection_manager/raw_connection_helper.h"
#include "connection_manager/response_dispatcher.h"
#include "network/end_point.h"

namespace Kestrova {
namespace {

using Testing::RawConnection;
using Testing::SpawnedProgram;

// The resident memory of process `pid` in bytes, from /proc; 0 when it cannot be read.
uint64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      uint64_t kilobytes = 0;
      fields >> kilobytes;
      return kilobytes * 1024;
    }
  }
  return 0;
}

int ConnectNonBlocking(const Network::EndPoint& endpoint) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, endpoint.GetSockAddr(), endpoint.GetLength()) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

class RpcDemoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under AddressSanitizer freed blocks are kept back for a while (256 MiB by default), which
    // would count as memory the server holds.
    std::vector<std::string> environment;
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") +
                          (asan_options != nullptr ? asan_options : "") + ":quarantine_size_mb=0");
    server_ = std::make_unique<SpawnedProgram>(Testing::BinaryDirectory() + "/rpc_demo_server",
                                               std::vector<std::string>{"127.0.0.1:0", "4"}, "",
                                               environment);
    const std::string listening = server_->WaitForLineStarting("Listening on ");
    ASSERT_FALSE(listening.empty()) << server_->Output() << server_->Errors();
    endpoint_ = Network::EndPoint(listening.substr(0, listening.size() - 1));
    ASSERT_NE(endpoint_.GetLength(), 0U) << listening;
  }

  // SIGTERM; the server must have stopped cleanly within `bound`.
  void StopWithin(std::chrono::milliseconds bound) {
    const auto signalled = std::chrono::steady_clock::now();
    server_->Signal(SIGTERM);
    // A server that does not stop is killed after a while rather than waited for.
    if (!server_->WaitForOutput(
            [](const std::string& output) { return output.find("Stopped.") != std::string::npos; },
            std::chrono::seconds(60))) {
      ADD_FAILURE() << "no stop within 60 s";
      server_->Signal(SIGKILL);
    }
    const int status = server_->Wait();
    stopped_ = true;
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(status, 0) << server_->Output() << server_->Errors();
    EXPECT_NE(server_->Output().find("Stopped."), std::string::npos) << server_->Output();
    EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  }

  // A server still running after a failed test is killed; the helper's destructor kills a
  // child still running as well.
  void TearDown() override {
    if (server_ && !stopped_) {
      server_->Signal(SIGKILL);
      server_->Wait();
    }
  }

  std::unique_ptr<SpawnedProgram> server_;
  bool stopped_ = false;
  Network::EndPoint endpoint_;
};

// Four connections each send 60 echo requests of 16 MiB and read nothing: each connection is
// read only while its requests hold less than the byte budget, so the server takes in and
// keeps about four budgets (one more request per connection crosses it) instead of nearly 4
// GiB, and another client is served meanwhile.
TEST_F(RpcDemoServerTest, ClientsThatReadNothingPinAtMostTheirByteBudget) {
  constexpr int kConnections = 4;
  constexpr int kRequests = 60;
  constexpr std::size_t kPayload = (std::size_t{16} << 20) - 64;
  const uint64_t baseline = ResidentBytes(server_->Pid());
  ASSERT_NE(baseline, 0U);

  const std::string frame = Testing::EchoFrame(1, std::string(kPayload, 'x'));
  std::vector<int> attackers;
  std::vector<uint64_t> sent(kConnections, 0);
  for (int k = 0; k < kConnections; ++k) {
    attackers.push_back(ConnectNonBlocking(endpoint_));
    ASSERT_GE(attackers.back(), 0);
  }
  const uint64_t total = static_cast<uint64_t>(kRequests) * frame.size();
  // Sends until every connection has sent everything or none could send for a second: the
  // server has stopped reading them.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    std::vector<pollfd> waiting;
    for (int k = 0; k < kConnections; ++k) {
      if (sent[k] < total) {
        waiting.push_back(pollfd{attackers[k], POLLOUT, 0});
      }
    }
    if (waiting.empty() || ::poll(waiting.data(), waiting.size(), 1000) <= 0) {
      break;
    }
    for (int k = 0; k < kConnections; ++k) {
      while (sent[k] < total) {
        const uint64_t offset = sent[k] % frame.size();
        const ssize_t wrote =
            ::send(attackers[k], frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
        if (wrote <= 0) {
          break;
        }
        sent[k] += static_cast<uint64_t>(wrote);
      }
    }
  }
  [[maybe_unused]] const uint64_t grown = ResidentBytes(server_->Pid()) - baseline;

  // A good client is answered while the others stall.
  {
    RawConnection good(endpoint_);
    ASSERT_TRUE(good.Send(Testing::EchoFrame(7, "good")));
    const std::optional<RawConnection::Response> answer = good.ReadResponse(4 + 4);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->invoke_id, 7U);
  }
  // What the server took in of each connection: the budget, the request that crossed it and
  // what the sockets' buffers hold, far from the 960 MiB sent without a budget.
  constexpr uint64_t kRequest = uint64_t{16} << 20;
  for (int k = 0; k < kConnections; ++k) {
    EXPECT_LT(sent[k], ResponseDispatcher::kByteBudget + 2 * kRequest)
        << "connection " << k << ": " << (sent[k] >> 20) << " MiB taken in";
  }
#if !defined(__SANITIZE_THREAD__)
  // The memory the server holds for them: per connection the budget, the request that crossed
  // it, and the allocator's due for strings read piece by piece (ThreadSanitizer's shadow
  // memory would count here too).
  EXPECT_LT(grown, kConnections * (ResponseDispatcher::kByteBudget + 2 * kRequest))
      << "grown by " << (grown >> 20) << " MiB";
#endif
  // The stop is not what this test is about: under ThreadSanitizer on a loaded machine it
  // took more than 10 s once after this attack, and 33 s on two loaded cores; it only has to
  // come, within the helper's own wait.
  StopWithin(std::chrono::seconds(60));
  for (const int fd : attackers) {
    ::close(fd);
  }
}

// A delayed request that would wait 2^32 - 1 ms ends when the server stops, so the stop does
// not wait for it.
TEST_F(RpcDemoServerTest, ADelayedRequestDoesNotHoldTheStop) {
  RawConnection client(endpoint_);
  std::string delayed = Testing::Header(Testing::kDelayedRequestId, 1);
  Testing::PutU32(delayed, 0xFFFFFFFFU);
  Testing::PutU64(delayed, 0xD1);
  ASSERT_TRUE(client.Send(delayed + Testing::EchoFrame(2, "after")));
  // The echo behind it is answered: the delayed request has been read and is waiting.
  const std::optional<RawConnection::Response> echo = client.ReadResponse(4 + 5);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->invoke_id, 2U);
  StopWithin(std::chrono::seconds(5));
}

}  // namespace
}  // namespace Kestrova
