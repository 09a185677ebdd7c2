// Many threads issuing random operations over a few files through one mount, closes racing
// the reads and appends of other threads: every done runs exactly once, and after the unmount
// the stand-in holds no descriptor.

#include <dirent.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fesfs_standin/standin_harness_helper.h"

namespace Kestrova::Testing {
namespace {

std::set<std::string> OpenDescriptors() {
  std::set<std::string> descriptors;
  DIR* directory = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(directory)) {
    descriptors.insert(entry->d_name);
  }
  descriptors.erase(std::to_string(dirfd(directory)));
  closedir(directory);
  return descriptors;
}

// One call left running: its outputs stay here until the unmount, and its done count is
// checked only then, so a late second done would be seen.
struct PendingCall {
  std::atomic<int> calls{0};
  std::atomic<int32_t> status{-1};
  char buffer[4096];
  uint64_t value = 0;
  fesfs_append_result_t appended{};
  fesfs_stat_t stat{};

  static void Done(void* ctx, int32_t status) {
    auto* self = static_cast<PendingCall*>(ctx);
    self->status.store(status);
    self->calls.fetch_add(1);
  }
};

TEST(StandinStressTest, RandomOperationsRacingClosesEachCompleteOnce) {
  const std::set<std::string> before = OpenDescriptors();
  auto standin = std::make_unique<MountedStandin>(";threads=4");
  ASSERT_EQ(standin->MountStatus(), 0);
  const fesfs_mount_t mount = standin->Mount();
  const fesfs_operations_t& ops = *mount.ops;
  const char* const files[] = {"/a", "/b", "/c"};

  std::mutex handles_mutex;
  std::vector<uint64_t> handles;  // open handles any thread may use or close
  std::mutex calls_mutex;
  std::deque<PendingCall> calls;
  auto next_call = [&]() -> PendingCall& {
    const std::lock_guard lock(calls_mutex);
    return calls.emplace_back();
  };
  auto any_handle = [&](std::mt19937& random, bool take) -> uint64_t {
    const std::lock_guard lock(handles_mutex);
    if (handles.empty()) {
      return 1;  // maybe closed already: the call must still complete once
    }
    const size_t index = random() % handles.size();
    const uint64_t handle = handles[index];
    if (take) {
      handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return handle;
  };

  constexpr int kThreads = 6;
  constexpr int kOperations = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kOperations; ++i) {
        PendingCall& call = next_call();
        const char* file = files[random() % 3];
        switch (random() % 9) {
          case 0: {
            // Opened synchronously so the handle can be shared.
            uint64_t handle = 0;
            if (standin->Open(file, 0x193, &handle) == 0) {
              const std::lock_guard lock(handles_mutex);
              handles.push_back(handle);
            }
            PendingCall::Done(&call, 0);
            break;
          }
          case 1:
            ops.close(mount.fs, any_handle(random, true), &PendingCall::Done, &call);
            break;
          case 2:
            ops.read(mount.fs, any_handle(random, false), call.buffer, sizeof call.buffer,
                     random() % 8192, &call.value, &PendingCall::Done, &call);
            break;
          case 3:
            ops.append(mount.fs, any_handle(random, false), "0123456789", 10, 0, &call.appended,
                       &PendingCall::Done, &call);
            break;
          case 4:
            ops.fstat(mount.fs, any_handle(random, false), &call.stat, &PendingCall::Done, &call);
            break;
          case 5:
            ops.stat(mount.fs, file, &call.stat, &PendingCall::Done, &call);
            break;
          case 6:
            ops.pad(mount.fs, any_handle(random, false), &call.value, &PendingCall::Done, &call);
            break;
          case 7:
            ops.ftruncate(mount.fs, any_handle(random, false), random() % 10000, &PendingCall::Done,
                          &call);
            break;
          default:
            ops.fsync(mount.fs, any_handle(random, false), &PendingCall::Done, &call);
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Handles still open stay open: the unmount closes them.
  ASSERT_EQ(standin->Umount(), 0);
  {
    const std::lock_guard lock(calls_mutex);
    ASSERT_EQ(calls.size(), size_t{kThreads} * kOperations);
    for (const PendingCall& call : calls) {
      ASSERT_EQ(call.calls.load(), 1);
      if (call.status.load() == 0) {
        continue;
      }
      // Failures are only those of a handle closed under the caller, or of a stat before the
      // first open created its file.
      const int32_t status = call.status.load();
      EXPECT_TRUE(status == ErrnoStatus(EBADF) || status == kNoEntry) << std::hex << status;
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
  standin.reset();
}

}  // namespace
}  // namespace Kestrova::Testing
