#include "common/heap_release.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <utility>

// jemalloc's control interface; null unless jemalloc is linked into the program.
extern "C" int mallctl(const char* name, void* old_value, size_t* old_size, void* new_value,
                       size_t new_size) __attribute__((weak));

namespace Kestrova {

bool MallocIsJemalloc() {
  return mallctl != nullptr;
}

void ReleaseFreeHeapPages() {
  // Every arena's free pages, not only the top of the main heap. With jemalloc as malloc the C
  // library's heap still holds what the TLS library allocates.
  malloc_trim(0);
  if (MallocIsJemalloc()) {
    // 4096 names every arena. A failure leaves the pages to jemalloc's own decay.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  }
}

BurstHeapRelease::BurstHeapRelease(uint64_t min_peak, std::function<void()> release)
    : min_peak_(std::max<uint64_t>(min_peak, 1)), release_(std::move(release)) {}

void BurstHeapRelease::Begin() {
  const ScopedLock<Mutex> guard(&lock_);
  ++running_;
  peak_ = std::max(peak_, running_);
}

void BurstHeapRelease::End() {
  bool due = false;
  {
    const ScopedLock<Mutex> guard(&lock_);
    if (running_ == 0) {
      return;
    }
    --running_;
    if (running_ == 0 && peak_ >= min_peak_) {
      due = true;
      peak_ = 0;
    }
  }
  // Outside the lock: the release walks the whole heap, and new work may start meanwhile.
  if (due) {
    release_();
  }
}

std::shared_ptr<void> BurstHeapRelease::Track(const std::shared_ptr<BurstHeapRelease>& release) {
  class Token {
   public:
    explicit Token(std::shared_ptr<BurstHeapRelease> owner) : owner_(std::move(owner)) {
      owner_->Begin();
    }

    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    ~Token() { owner_->End(); }

   private:
    const std::shared_ptr<BurstHeapRelease> owner_;
  };

  return std::make_shared<Token>(release);
}

}  // namespace Kestrova
