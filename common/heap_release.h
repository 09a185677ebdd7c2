#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace Kestrova {

// Whether the process's malloc is jemalloc: the server programs link it where it is installed;
// sanitizer builds and the test programs keep the C library's.
bool MallocIsJemalloc();

// Hands the heap's free pages back to the system (glibc's malloc_trim, and jemalloc's purge of
// every arena when it is the process's malloc): pages freed inside the heap stay resident
// otherwise, for as long as any live block sits above them.
void ReleaseFreeHeapPages();

// Watches a kind of short-lived, memory-hungry work (TLS handshakes) and releases the heap's
// free pages once a burst of it has ended. Many of them running side by side take the heap to
// a peak; the long-lived objects each one leaves behind are scattered over that peak, so the
// memory the burst freed would stay resident, page by page, for as long as they live.
//
// The release runs when the last piece of work of a burst ends and at least `min_peak` ran at
// the same moment since the previous release: work that arrives one piece at a time reuses
// the same free blocks and never pays for it. Any thread; the release runs on the thread that
// ends the burst, outside the lock.
class BurstHeapRelease {
 public:
  explicit BurstHeapRelease(uint64_t min_peak,
                            std::function<void()> release = &ReleaseFreeHeapPages);
  BurstHeapRelease(const BurstHeapRelease&) = delete;
  BurstHeapRelease& operator=(const BurstHeapRelease&) = delete;

  // One more piece of work has started.
  void Begin();
  // A piece of work that Begin counted has ended.
  void End();

  // Begins one piece of work on `release` now and ends it when the last copy of the returned
  // token is gone: for work whose end is the destruction of what it owns (a completion that
  // may never run). The token keeps `release` alive.
  static std::shared_ptr<void> Track(const std::shared_ptr<BurstHeapRelease>& release);

 private:
  const uint64_t min_peak_;
  const std::function<void()> release_;
  Mutex lock_;
  uint64_t running_ KESTROVA_GUARDED_BY(lock_) = 0;
  // The most that ran side by side since the previous release.
  uint64_t peak_ KESTROVA_GUARDED_BY(lock_) = 0;
};

}  // namespace Kestrova
