// Admission by lock level against std::shared_mutex in the same pattern: an admission and the
// release of its token (StartIO answers through the thread pool, so each row also posts one
// task), on one name shared by every thread and on a name of each thread's own; and the
// renewal of a client lock (AddLock at the level it holds). The shared_mutex rows take the
// same level with try_lock_shared/try_lock and unlock it. Benchmark threads are pinned to
// distinct cores. Run with --benchmark_repetitions=5 for medians.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/thread.h"
#include "common/xmlloader.h"
#include "gateway/front_end_server.h"

namespace {

using Kestrova::FrontendServer;
using Kestrova::LockLevel;

constexpr int kMaxThreads = 8;

// The pool that StartIO answers through, and the module; made once, never destroyed, so that
// no benchmark pays for them and nothing is torn down under a late completion at exit.
FrontendServer& Server() {
  static FrontendServer* const server = [] {
    auto section = std::make_shared<Kestrova::Xml::Section>("FrontEndServer", nullptr);
    auto count = std::make_shared<Kestrova::Xml::Section>("ThreadCount", section);
    count->AppendText("4");
    section->AddChild(count);
    auto* pool = new Kestrova::ThreadPool();  // NOLINT(cppcoreguidelines-owning-memory)
    pool->LoadConfiguration(*section);
    pool->Start();
    return new FrontendServer();  // NOLINT(cppcoreguidelines-owning-memory)
  }();
  return *server;
}

// Pins the calling benchmark thread to core `index` (modulo the cores there are).
void Pin(int index) {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<unsigned>(index) % cores, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

const Kestrova::FileName& NameOf(int index, bool own) {
  static const std::vector<Kestrova::FileName> names = [] {
    std::vector<Kestrova::FileName> made;
    for (int at = 0; at <= kMaxThreads; ++at) {
      made.emplace_back("/bench/" + std::to_string(at));
    }
    return made;
  }();
  return names[own ? static_cast<std::size_t>(index) + 1 : 0];
}

// Shared admissions on one name, or exclusive ones on each thread's own name.
void Admission(benchmark::State& state, bool own) {
  FrontendServer& server = Server();
  Pin(state.thread_index());
  const Kestrova::FileName& name = NameOf(state.thread_index(), own);
  const LockLevel level = own ? Kestrova::LOCK_EXCLUSIVE : Kestrova::LOCK_SHARED;
  int64_t refused = 0;
  for (auto _ : state) {
    std::shared_ptr<void> token;
    server.StartIO(name, level, &token, [](const Kestrova::Error&) {});
    refused += token ? 0 : 1;
    token.reset();
  }
  state.counters["refused"] = static_cast<double>(refused);
}

std::shared_mutex& MutexOf(int index, bool own) {
  static std::shared_mutex mutexes[kMaxThreads + 1];
  return mutexes[own ? index + 1 : 0];
}

void SharedMutex(benchmark::State& state, bool own) {
  Pin(state.thread_index());
  std::shared_mutex& mutex = MutexOf(state.thread_index(), own);
  int64_t refused = 0;
  for (auto _ : state) {
    if (own) {
      if (mutex.try_lock()) {
        mutex.unlock();
      } else {
        ++refused;
      }
    } else if (mutex.try_lock_shared()) {
      mutex.unlock_shared();
    } else {
      ++refused;
    }
  }
  state.counters["refused"] = static_cast<double>(refused);
}

// The renewal of a lock the thread holds: AddLock at the entry's level, answered at once.
void Renewal(benchmark::State& state) {
  FrontendServer& server = Server();
  Pin(state.thread_index());
  const auto lock = static_cast<uint64_t>(state.thread_index()) + 1000;
  server.AddLock(NameOf(state.thread_index(), true), lock, Kestrova::LOCK_SHARED,
                 [](const Kestrova::Error&) {});
  // The first request is granted through the pool; wait until the entry has the level.
  while (true) {
    const auto entry = server.GetLockEntryForTest(lock);
    if (entry && entry->level == Kestrova::LOCK_SHARED) {
      break;
    }
    std::this_thread::yield();
  }
  for (auto _ : state) {
    server.AddLock(NameOf(state.thread_index(), true), lock, Kestrova::LOCK_SHARED,
                   [](const Kestrova::Error&) {});
  }
}

void StartIoOneName(benchmark::State& state) {
  Admission(state, false);
}

void StartIoOwnName(benchmark::State& state) {
  Admission(state, true);
}

void SharedMutexOne(benchmark::State& state) {
  SharedMutex(state, false);
}

void SharedMutexOwn(benchmark::State& state) {
  SharedMutex(state, true);
}

void AddLockRenewal(benchmark::State& state) {
  Renewal(state);
}

BENCHMARK(StartIoOneName)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(SharedMutexOne)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(StartIoOwnName)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(SharedMutexOwn)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(AddLockRenewal)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

}  // namespace
