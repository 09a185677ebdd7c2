#include "common/heap_release.h"

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Kestrova {
namespace {

// Runs `steps` on a release with a minimum peak of 3: '+' begins a piece of work, '-' ends
// one. Returns how often the release ran.
int ReleasesAfter(const std::string& steps) {
  int releases = 0;
  BurstHeapRelease release(3, [&releases] { ++releases; });
  for (const char step : steps) {
    if (step == '+') {
      release.Begin();
    } else {
      release.End();
    }
  }
  return releases;
}

TEST(BurstHeapReleaseTest, ReleasesOnceWhenABurstOfEnoughWorkHasEnded) {
  struct Row {
    const char* name;
    const char* steps;
    int releases;
  };

  const Row rows[] = {
      {"one at a time never", "+-+-+-+-+-+-", 0},
      {"two side by side are below the peak", "++--++--", 0},
      {"a burst, at its last end only", "+++--", 0},
      {"a burst that has ended", "+++---", 1},
      {"the peak counts, not the ends", "+++-+---", 1},
      {"each burst once", "+++---+++---", 2},
      {"a small burst after a large one does not", "+++---++--", 1},
      {"work that began again before the end belongs to the burst", "+++--+--", 1},
      {"not while any of it runs", "+++--+-", 0},
      {"an end that nothing began is ignored", "-+++---", 1},
      {"nothing", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReleasesAfter(row.steps), row.releases);
  }
}

// A token counts its work until its last copy is gone, even when what owns it never runs.
TEST(BurstHeapReleaseTest, TokensEndTheirWorkWithTheirLastCopy) {
  int releases = 0;
  auto release = std::make_shared<BurstHeapRelease>(2, [&releases] { ++releases; });
  std::shared_ptr<void> first = BurstHeapRelease::Track(release);
  std::shared_ptr<void> second = BurstHeapRelease::Track(release);
  std::shared_ptr<void> copy = second;
  first.reset();
  second.reset();
  EXPECT_EQ(releases, 0);
  copy.reset();
  EXPECT_EQ(releases, 1);
}

// Work begun and ended on many threads at once: the burst's end releases exactly once.
TEST(BurstHeapReleaseTest, ThreadsEndingABurstTogetherReleaseOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> releases{0};
  BurstHeapRelease release(kThreads, [&releases] { releases.fetch_add(1); });
  std::latch all_begun(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      release.Begin();
      all_begun.arrive_and_wait();
      release.End();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(releases.load(), 1);
}

// The real release runs (and changes nothing a caller can see).
TEST(BurstHeapReleaseTest, TheHeapReleaseKeepsLiveMemory) {
  std::vector<std::unique_ptr<std::string>> kept;
  for (int i = 0; i < 1000; ++i) {
    auto garbage = std::make_unique<std::string>(4096, 'g');
    kept.push_back(std::make_unique<std::string>(64, static_cast<char>('a' + i % 26)));
  }
  ReleaseFreeHeapPages();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(*kept[static_cast<std::size_t>(i)], std::string(64, static_cast<char>('a' + i % 26)));
  }
}

}  // namespace
}  // namespace Kestrova
