// Throughput of the thread pool against boost::asio::thread_pool on the same workloads:
// posting from outside (1, 2 and 4 producers), a chain of tasks each handing its successor
// over from a worker, and timed tasks. Every row reports items (tasks run) per second.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/completion_counter.h"
#include "common/thread.h"

#if defined(KESTROVA_HAVE_BOOST)
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#endif

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWorkers = 4;
constexpr int64_t kTasksPerIteration = 200'000;
constexpr int64_t kTimersPerIteration = 50'000;

using Kestrova::Bench::Completion;

// Our pool, started for one benchmark.
class KestrovaPool {
 public:
  KestrovaPool() : executor_(kWorkers) { executor_.Start(); }

  KestrovaPool(const KestrovaPool&) = delete;
  KestrovaPool& operator=(const KestrovaPool&) = delete;

  ~KestrovaPool() { executor_.Stop(); }

  template <class F>
  void Post(F&& task) {
    executor_.Post(std::function<void()>(std::forward<F>(task)));
  }

  // A successor posted from a worker: our pool has one way to post.
  template <class F>
  void Continue(F&& task) {
    Post(std::forward<F>(task));
  }

  template <class F>
  void PostAfter(std::chrono::nanoseconds delay, F&& task) {
    executor_.PostAfter(delay, std::function<void()>(std::forward<F>(task)));
  }

 private:
  Kestrova::AsyncExecutor executor_;
};

#if defined(KESTROVA_HAVE_BOOST)
// `Defer`: whether a successor posted from a worker goes through asio::defer, asio's own hint
// that the task continues the current one (it may then stay on the worker's private queue),
// rather than through a plain post.
template <bool Defer>
class AsioPool {
 public:
  AsioPool() : pool_(kWorkers) {}

  AsioPool(const AsioPool&) = delete;
  AsioPool& operator=(const AsioPool&) = delete;

  ~AsioPool() { pool_.join(); }

  template <class F>
  void Post(F&& task) {
    boost::asio::post(pool_, std::forward<F>(task));
  }

  template <class F>
  void Continue(F&& task) {
    if constexpr (Defer) {
      boost::asio::defer(pool_, std::forward<F>(task));
    } else {
      boost::asio::post(pool_, std::forward<F>(task));
    }
  }

  template <class F>
  void PostAfter(std::chrono::nanoseconds delay, F&& task) {
    auto timer = std::make_shared<boost::asio::steady_timer>(pool_, delay);
    timer->async_wait(
        [timer, task = std::forward<F>(task)](const boost::system::error_code&) { task(); });
  }

 private:
  boost::asio::thread_pool pool_;
};

using AsioPostPool = AsioPool<false>;
using AsioDeferPool = AsioPool<true>;
#endif

// Producers on threads of their own post small tasks; the time runs until the last has run.
template <class Pool>
void PostToRun(benchmark::State& state) {
  const auto producers = static_cast<int64_t>(state.range(0));
  const int64_t per_producer = kTasksPerIteration / producers;
  Pool pool;
  Completion done;
  std::atomic<uint64_t> sink{0};
  for (auto _ : state) {
    done.Reset(per_producer * producers);
    std::vector<std::thread> threads;
    for (int64_t p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int64_t i = 0; i < per_producer; ++i) {
          pool.Post([&done, &sink] {
            sink.fetch_add(1, std::memory_order_relaxed);
            done.Done();
          });
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * per_producer * producers);
}

// kWorkers chains run side by side; every task hands its successor over from the worker it
// runs on, as completions do.
template <class Pool>
void ContinuationChain(benchmark::State& state) {
  constexpr int64_t kChains = kWorkers;
  const int64_t length = kTasksPerIteration / kChains;
  Pool pool;
  Completion done;
  std::function<void(int64_t)> link = [&](int64_t left) {
    if (left == 0) {
      done.Done();
      return;
    }
    pool.Continue([&link, left] { link(left - 1); });
  };
  for (auto _ : state) {
    done.Reset(kChains);
    for (int64_t c = 0; c < kChains; ++c) {
      pool.Post([&link, length] { link(length - 1); });
    }
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * length * kChains);
}

// One producer adds timed tasks with a short delay; the time runs until the last has run.
template <class Pool>
void PostAfter(benchmark::State& state) {
  Pool pool;
  Completion done;
  for (auto _ : state) {
    done.Reset(kTimersPerIteration);
    for (int64_t i = 0; i < kTimersPerIteration; ++i) {
      pool.PostAfter(50us, [&done] { done.Done(); });
    }
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTimersPerIteration);
}

BENCHMARK_TEMPLATE(PostToRun, KestrovaPool)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_TEMPLATE(ContinuationChain, KestrovaPool)->UseRealTime();
BENCHMARK_TEMPLATE(PostAfter, KestrovaPool)->UseRealTime();
#if defined(KESTROVA_HAVE_BOOST)
BENCHMARK_TEMPLATE(PostToRun, AsioPostPool)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_TEMPLATE(ContinuationChain, AsioPostPool)->UseRealTime();
BENCHMARK_TEMPLATE(ContinuationChain, AsioDeferPool)->UseRealTime();
BENCHMARK_TEMPLATE(PostAfter, AsioPostPool)->UseRealTime();
#endif

}  // namespace
