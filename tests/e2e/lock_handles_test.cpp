// A tenant that takes many locks on one connection under a low descriptor limit: the server
// closes the idle handles past its bounds, so that another tenant still connects and is
// answered, and a write under a lock whose handle was closed reaches its file. The real
// front_end_server over the stand-in plug-in and metadata server, driven over TLS by the
// independent test client.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using namespace std::chrono_literals;
using TestClient::Client;
using Testing::FileServerProcess;

constexpr int kDescriptorLimit = 512;

// The descriptors process `pid` has open; -1 when they cannot be counted.
int OpenDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
  int count = 0;
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// Three extended opens per descriptor the server may have, pipelined on one connection: each
// takes a lock whose handle the server may keep for the lock's life. Every one is answered
// without a refusal, the server's descriptors stay well under its limit, another tenant then
// connects, handshakes and is answered, and a write under the first lock, whose handle has long
// been closed, lands in its file. Without the bounds the handles took every descriptor: opens
// were refused with EMFILE and the other tenant's handshake never began.
TEST(LockHandlesTest, PipelinedExtendedOpensLeaveDescriptorsForOtherTenants) {
  constexpr int kOpens = 3 * kDescriptorLimit;
  FileServerProcess::Options options;
  options.launcher = {"/bin/sh", "-c",
                      "ulimit -n " + std::to_string(kDescriptorLimit) + " && exec \"$@\"", "sh"};
  // The locks outlive the test: only the bounds can free their handles.
  options.extra_configuration = "<LocksTimeout><Minutes>10</Minutes></LocksTimeout>";
  FileServerProcess server(options);
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  const pid_t pid = server.Program().Pid();

  const std::unique_ptr<Client> hog = server.Connect("client_owner2");
  ASSERT_TRUE(hog);
  std::optional<uint64_t> first;
  for (int open = 0; open < kOpens; ++open) {
    // Create, normal lock, a new lock each.
    const std::optional<uint64_t> id =
        TestClient::SendExtendedOpen(*hog, {"f" + std::to_string(open), "", 0x01, 0, 1});
    ASSERT_TRUE(id) << hog->LastError();
    first = first.value_or(*id);
  }
  int peak = 0;
  int refused = 0;
  uint32_t refusal = 0;
  std::optional<uint64_t> first_lock;
  for (int answer = 0; answer < kOpens; ++answer) {
    const std::optional<TestClient::Response> response = hog->Receive();
    ASSERT_TRUE(response) << hog->LastError();
    if (response->code != 0) {
      ++refused;
      refusal = response->code;
    } else if (response->invoke_id == *first) {
      const std::optional<TestClient::ExtendedOpenAnswer> opened =
          TestClient::DecodeExtendedOpenAnswer(response->body);
      ASSERT_TRUE(opened);
      first_lock = opened->lock;
    }
    if (answer % 32 == 0) {
      peak = std::max(peak, OpenDescriptors(pid));
    }
  }
  EXPECT_EQ(refused, 0) << "the last refusal's code: 0x" << std::hex << refusal;
  ASSERT_TRUE(first_lock.has_value());
  const int settled = OpenDescriptors(pid);
  EXPECT_LT(std::max(peak, settled), kDescriptorLimit / 2)
      << "peak " << peak << ", after the answers " << settled;

  const auto began = std::chrono::steady_clock::now();
  const std::unique_ptr<Client> other = server.Connect("client_owner1");
  ASSERT_TRUE(other);
  const std::optional<TestClient::Answer<uint64_t>> size =
      TestClient::GetFileSize(*other, "absent", "");
  ASSERT_TRUE(size) << other->LastError();
  EXPECT_NE(size->code, 0U);
  const auto answered = std::chrono::steady_clock::now() - began;
  EXPECT_LT(answered, 10s);
  std::printf(
      "descriptors: peak %d, after the answers %d, of %d; other tenant answered in %lld ms\n", peak,
      settled, kDescriptorLimit,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));

  const std::string data = Testing::Pattern(100'000, 7);
  const std::optional<TestClient::WriteFileAnswer> written =
      TestClient::CreateFile(*hog, "f0", "", *first_lock, data);
  ASSERT_TRUE(written) << hog->LastError();
  EXPECT_EQ(written->start.code, 0U);
  EXPECT_EQ(written->final_code, 0U);
  EXPECT_EQ(Testing::ReadDisk(server.Root() / "owner2" / "f0"), data);

  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Testing::UnpairedHandles(server.JournalLines()), std::vector<std::string>{});
}

}  // namespace
}  // namespace Kestrova
