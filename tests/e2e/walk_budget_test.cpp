// What a connection's directory walks hold while nobody reads their answers: quotas of a wide
// tree hold no list of the names still to read, listings waiting for room in the byte budget
// hold no directory open, and everything is let go when the client resets. A plug-in failure
// inside a listing is the listing's answer, never an entry made of zeros. The real
// front_end_server over the stand-in plug-in, driven over TLS by the independent test client.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_manager/response_dispatcher.h"
#include "e2e/e2e_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;
using Testing::ResidentBytes;

// The walks of one connection that read folders at once.
constexpr std::size_t kWalkSlots = ResponseDispatcher::kWalkSlots;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The descriptors process `pid` has open.
std::size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

// Journal lines of `op` among `lines`.
std::size_t CountOp(const std::vector<std::string>& lines, const std::string& op) {
  const std::string key = "op=" + op + " ";
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&key](const std::string& line) { return line.starts_with(key); }));
}

// Whether every directory opened in the journal `lines` has been closed.
bool EveryDirectoryClosed(const std::vector<std::string>& lines) {
  return CountOp(lines, "opendir") == CountOp(lines, "closedir");
}

// The most directories the plug-in held open at once, in the order of the journal `lines`: each
// call is journaled once it is done, so a sample of the descriptors cannot miss a moment.
std::size_t PeakOpenDirectories(const std::vector<std::string>& lines) {
  std::size_t open = 0;
  std::size_t peak = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("op=opendir ") && line.ends_with("status=0x00000000")) {
      peak = std::max(peak, ++open);
    } else if (line.starts_with("op=closedir ") && open != 0) {
      --open;
    }
  }
  return peak;
}

// A server whose sanitizer (if any) frees blocks at once: under AddressSanitizer freed blocks
// are otherwise kept back for a while (256 MiB by default), which would count as memory the
// server holds.
FileServerProcess::Options PromptFreeing(const std::string& plugin_params) {
  FileServerProcess::Options options;
  options.plugin_params = plugin_params;
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  options.launcher = {"/usr/bin/env", std::string("ASAN_OPTIONS=") +
                                          (asan_options != nullptr ? asan_options : "") +
                                          ":quarantine_size_mb=0"};
  return options;
}

// One connection pipelines quotas of a folder holding thousands of empty sub-folders and reads
// nothing. Each walk holds the folder it is in and its parent, never the names of the
// sub-folders still to read, and only a few of the connection's walks read at once: the server
// grows by the readers of those few, not by quotas x folders nor by quotas x levels. After the
// reset the walks end and give back every directory.
TEST(WalkBudgetTest, PipelinedQuotasOfAWideTreeHoldNoNamesAndLetGoAtTheReset) {
  constexpr int kQuotas = 300;
  // Few enough that the scratch folder goes quickly (a folder is slow to remove, a file is not),
  // with names long enough that a list of pending paths would be plain to see.
  constexpr int kFolders = 3000;
  // Slow opendirs keep the walks early in the tree while they are looked at.
  FileServerProcess server(PromptFreeing("delay=opendir:1"));
  ASSERT_TRUE(server.Start());
  const std::filesystem::path wide = server.Root() / "owner2" / "wide";
  std::filesystem::create_directories(wide);
  const std::string stem(250, 'n');
  for (int folder = 0; folder < kFolders; ++folder) {
    ASSERT_EQ(::mkdir((wide / (stem + std::to_string(folder))).c_str(), 0755), 0);
  }
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const pid_t pid = server.Program().Pid();
  const uint64_t resident_before = ResidentBytes(pid);
  const std::size_t descriptors_before = OpenDescriptors(pid);
  ASSERT_NE(resident_before, 0U);

  for (int quota = 0; quota < kQuotas; ++quota) {
    ASSERT_TRUE(TestClient::SendGetQuota(*client, "wide")) << client->LastError();
  }
  // Looked at as the walks go, well into the sub-folders of the first quotas (a walk that
  // listed the root first would now hold all its names).
  uint64_t resident_peak = resident_before;
  std::size_t descriptors_peak = descriptors_before;
  for (std::size_t opened = kQuotas; opened <= 4 * kQuotas; opened += kQuotas) {
    ASSERT_TRUE(server.WaitForJournal("opendir", [opened](const std::vector<std::string>& lines) {
      return lines.size() >= opened;
    }));
    resident_peak = std::max(resident_peak, ResidentBytes(pid));
    descriptors_peak = std::max(descriptors_peak, OpenDescriptors(pid));
  }
  client->Reset();
  EXPECT_EQ(server.CommandsStillLive({"GetQuotaCommand"}), "");
  std::vector<std::string> journal;
  EXPECT_TRUE(server.WaitForJournal("", [&journal](const std::vector<std::string>& lines) {
    journal = lines;
    return EveryDirectoryClosed(lines);
  }));
  const uint64_t resident_after = ResidentBytes(pid);
  const std::size_t descriptors_after = OpenDescriptors(pid);

  // Two levels per walk (the root and the sub-folder it is in) for the walks that hold a slot,
  // none for those waiting, whatever kQuotas is; a closedir still on its way adds a few.
  EXPECT_LE(PeakOpenDirectories(journal), 2 * kWalkSlots + 8);
  EXPECT_LE(descriptors_peak - descriptors_before, 2 * kWalkSlots + 16);
  EXPECT_LE(descriptors_after, descriptors_before + 4);
  const uint64_t grown = resident_peak - resident_before;
  std::printf(
      "%d quotas of %d folders: resident +%llu MiB at the peak, +%lld MiB after the "
      "reset, %zu descriptors at the peak, %zu directories open at most\n",
      kQuotas, kFolders, static_cast<unsigned long long>(grown >> 20),
      static_cast<long long>(
          (static_cast<int64_t>(resident_after) - static_cast<int64_t>(resident_before)) >> 20),
      descriptors_peak - descriptors_before, PeakOpenDirectories(journal));
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow multiplies what the server holds. The readers (64 KiB each, two
  // per walk here) take about 40 MiB, and the allocators' keeping more, AddressSanitizer's size
  // classes and redzones most; a list of pending names would pass the bound twice over.
  const uint64_t bound = 2 * ResponseDispatcher::kByteBudget;
  EXPECT_LE(grown, bound) << "grown by " << (grown >> 20) << " MiB";
  EXPECT_LE(resident_after, resident_before + bound);
#endif
  EXPECT_EQ(server.Stop(), 0);
}

// One connection pipelines a thousand listings of a folder of many files and reads nothing: the
// answers fill the byte budget and the listings wait for room. A waiting listing holds no directory
// open, and only a few of the connection's listings read at once, so the server's descriptors
// stay near where they were, at the start too; after the reset every listing ends.
TEST(WalkBudgetTest, PipelinedListingsWaitingForRoomHoldNoDirectoryOpen) {
  constexpr int kListings = 1000;
  constexpr int kEntries = kSanitized ? 20'000 : 100'000;
  FileServerProcess server(PromptFreeing(""));
  ASSERT_TRUE(server.Start());
  const std::filesystem::path huge = server.Root() / "owner2" / "huge";
  std::filesystem::create_directories(huge);
  for (int entry = 0; entry < kEntries; ++entry) {
    std::ofstream(huge / std::to_string(entry)).flush();
  }
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const pid_t pid = server.Program().Pid();
  const uint64_t resident_before = ResidentBytes(pid);
  const std::size_t descriptors_before = OpenDescriptors(pid);

  for (int listing = 0; listing < kListings; ++listing) {
    ASSERT_TRUE(TestClient::SendGetFileInfoList(*client, "huge")) << client->LastError();
  }
  // Every listing has started and all but a few are waiting with their directory closed.
  // Before the mend each kept its directory: a thousand stayed open.
  // Looked at once the server sits still: listings that are given room (as earlier answers
  // end) reopen their folder for a while, so a moment between those is not taken for it.
  std::size_t open_at_wait = 0;
  std::size_t descriptors_waiting = 0;
  const bool settled = server.WaitForJournal("", [&](const std::vector<std::string>& lines) {
    const std::size_t opened = CountOp(lines, "opendir");
    open_at_wait = opened - std::min(opened, CountOp(lines, "closedir"));
    descriptors_waiting = OpenDescriptors(pid);
    return opened >= kListings && open_at_wait <= 16 &&
           descriptors_waiting <= descriptors_before + 16;
  });
  const uint64_t resident_waiting = ResidentBytes(pid);
  EXPECT_TRUE(settled) << open_at_wait << " directories open, "
                       << descriptors_waiting - std::min(descriptors_waiting, descriptors_before)
                       << " descriptors more";
  const uint64_t grown = resident_waiting - std::min(resident_waiting, resident_before);
  std::printf("%d listings of %d entries waiting: resident +%llu MiB, %zu descriptors more\n",
              kListings, kEntries, static_cast<unsigned long long>(grown >> 20),
              descriptors_waiting - std::min(descriptors_waiting, descriptors_before));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The answers hold up to one and a half budgets as counted, and the allocator keeps more
  // than that; a thousand waiting readers (64 KiB each) would add about one budget more.
  EXPECT_LE(grown, 5 * ResponseDispatcher::kByteBudget / 2)
      << "grown by " << (grown >> 20) << " MiB";
#endif

  client->Reset();
  EXPECT_EQ(server.CommandsStillLive({"GetFileInfoListCommand"}), "");
  std::vector<std::string> journal;
  EXPECT_TRUE(server.WaitForJournal("", [&journal](const std::vector<std::string>& lines) {
    journal = lines;
    return EveryDirectoryClosed(lines);
  }));
  EXPECT_LE(OpenDescriptors(pid), descriptors_before + 4);
  // One directory per listing that holds a slot, whatever kListings is, while they all start
  // together and while the ones given room reopen theirs; a closedir on its way adds a few.
  const std::size_t peak = PeakOpenDirectories(journal);
  std::printf("%zu directories open at most\n", peak);
  EXPECT_LE(peak, 2 * kWalkSlots + 8);
  EXPECT_EQ(server.Stop(), 0);
}

// A plug-in out of descriptors fails the stats of a listing and a quota: each answers the
// plug-in's error, and neither reports the file as empty.
TEST(WalkBudgetTest, AStatFailingWithTooManyOpenFilesFailsTheListingAndTheQuota) {
  // EMFILE for every stat after the first two.
  FileServerProcess server(PromptFreeing("fail=stat:24:0:2"));
  ASSERT_TRUE(server.Start());
  for (int file = 0; file < 6; ++file) {
    server.WriteFile("owner2/few/f" + std::to_string(file), "data");
  }
  const std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);
  const std::optional<TestClient::Answer<TestClient::FileInfoList>> listing =
      TestClient::GetFileInfoList(*client, "few");
  ASSERT_TRUE(listing) << client->LastError();
  EXPECT_EQ(listing->code, 0x980071U);
  const std::optional<TestClient::Answer<TestClient::QuotaAnswer>> quota =
      TestClient::GetQuota(*client, "few");
  ASSERT_TRUE(quota) << client->LastError();
  EXPECT_EQ(quota->code, 0x980071U);
  EXPECT_TRUE(server.WaitForText("fesfs error: 0x18"));
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace Kestrova
