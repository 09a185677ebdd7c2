/*
 * Samples the sanitizer allocator's live byte count on a background thread and appends one line
 * per ten samples to a file. The constructor opens the file and starts the thread; the destructor
 * raises a flag and joins it.
 */
#include "common/live_heap_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVA_LIVE_HEAP_COUNTED 1
// The sanitizers' allocator interface; not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#define KESTROVA_LIVE_HEAP_COUNTED 0
#endif

namespace Kestrova {

bool LiveHeapLog::IsAvailable() {
  return KESTROVA_LIVE_HEAP_COUNTED != 0;
}

LiveHeapLog::LiveHeapLog() {
  if (!IsAvailable()) {
    return;
  }
  const char* const path = std::getenv("KESTROVA_LIVE_HEAP_LOG");
  if (path == nullptr || *path == '\0') {
    return;
  }
  const int file = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file < 0) {
    std::fprintf(stderr, "KESTROVA_LIVE_HEAP_LOG: cannot open %s\n", path);
    return;
  }
  // From here the descriptor belongs to Write, which closes it however its loop ends.
  writer_ = std::thread([this, file] { Write(file); });
}

LiveHeapLog::~LiveHeapLog() {
  if (writer_.joinable()) {
    // Relaxed order is enough: the flag carries no other data, and the join does the waiting.
    stop_.store(true, std::memory_order_relaxed);
    writer_.join();
  }
}

void LiveHeapLog::Write(int file) {
#if KESTROVA_LIVE_HEAP_COUNTED
  constexpr int kSamplesPerLine = 10;
  while (!stop_.load(std::memory_order_relaxed)) {
    size_t live = 0;
    size_t peak = 0;
    // A short-lived peak between two lines is what a bound on the heap must see.
    for (int sample = 0; sample < kSamplesPerLine; ++sample) {
      live = __sanitizer_get_current_allocated_bytes();
      peak = std::max(peak, live);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Two 20-digit numbers, a space, a newline and the terminator take 43 bytes.
    char line[64];
    const int size = std::snprintf(line, sizeof line, "%zu %zu\n", live, peak);
    // A failed or short write ends the logging for good.
    if (::write(file, line, static_cast<size_t>(size)) != size) {
      break;
    }
  }
#endif
  ::close(file);
}

}  // namespace Kestrova
