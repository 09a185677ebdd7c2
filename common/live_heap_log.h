#pragma once

#include <atomic>
#include <thread>

namespace Kestrova {

// A test hook of the sanitizer builds. When the environment variable KESTROVA_LIVE_HEAP_LOG
// names a file, the process appends a line "<live> <peak>\n" to it every 10 ms: the bytes its
// heap holds live now, as the sanitizer's allocator counts them (blocks allocated and not yet
// freed, without the allocator's caches, quarantine or shadow), and the most of them seen in
// those 10 ms, sampled every millisecond. End-to-end tests read it to bound what a server
// process holds in the builds CI runs, where the resident size counts mostly what the
// sanitizer keeps for itself. Builds without a sanitizer ignore the variable.
//
// Make one in `main` before the application; it stops and joins its writer when destroyed.
// A line is written whole with one write call, so a reader sees at most a last line cut short.
class LiveHeapLog {
 public:
  // Starts the writer when the variable is set in a sanitizer build; otherwise does nothing.
  LiveHeapLog();
  LiveHeapLog(const LiveHeapLog&) = delete;
  LiveHeapLog& operator=(const LiveHeapLog&) = delete;
  ~LiveHeapLog();

  // Whether this build can write the log.
  static bool IsAvailable();

 private:
  void Write(int file);

  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace Kestrova
