// What logging costs the threads that log: a disabled call, an enabled call with three
// parameters (a string, an integer, an error) from 1, 4 and 8 threads, and the queue behind
// it with 1 to 8 producers, each pinned to a core of its own; and how fast the writer thread
// puts lines into a text file and records into a binary log file. Beside each, when
// installed, the peer that does the same job: asynchronous spdlog loggers (on a sink that
// discards each message unformatted, on a sink that formats each line as our writer does and
// discards it, and on a file sink flushing every line or buffered) and moodycamel's
// ConcurrentQueue without producer tokens.
//
// The enabled-call rows also say what they delivered: "calls" made and "delivered" lines
// that reached the output once the backlog was written. spdlog's ring overwrites its oldest
// messages when full; our queue drops past its thresholds.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/exception.h"
#include "common/funnel_queue.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/logging_class.h"
#include "xml/load_file.h"

#if defined(KESTROVA_HAVE_SPDLOG)
#include <spdlog/async.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif
#if defined(KESTROVA_HAVE_CONCURRENTQUEUE)
#include <concurrentqueue.h>
#endif

namespace Kestrova {
namespace {

const std::string kPath = "/volumes/main/users/alice/report.dat";
constexpr uint64_t kHandle = 0x7F3A12C4ULL;

// Lines the writer thread has rendered for the system log and handed over.
std::atomic<uint64_t> system_log_lines{0};

void DiscardLine(int /*priority*/, const char* /*line*/) {
  system_log_lines.fetch_add(1, std::memory_order_relaxed);
}

// After an enabled-call row: "calls" made by all its threads and "delivered", how many of
// them reached the output once the backlog was written. `backlog` tells what is still queued,
// `delivered` counts what reached the output so far. Thread 0 only, after the loop (every
// thread has left it then).
template <class Backlog, class Delivered>
void CountDelivered(benchmark::State& state, uint64_t delivered_before, Backlog backlog,
                    Delivered delivered) {
  while (backlog() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The last message taken may still be on its way to the output.
  uint64_t seen = delivered();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t now = delivered();
    if (now == seen) {
      break;
    }
    seen = now;
  }
  const auto calls = static_cast<double>(state.iterations() * state.threads());
  state.counters["calls"] = calls;
  state.counters["delivered"] = static_cast<double>(seen - delivered_before);
}

// A scratch file of this process, removed at exit.
std::filesystem::path ScratchFile(const char* name) {
  return std::filesystem::temp_directory_path() /
         (std::string("kestrova_logging_benchmark_") + name + "_" + std::to_string(getpid()));
}

// One running writer for the whole program, with three outputs: the system log, sent nowhere,
// takes Event and Raredump (the enabled calls: the writer thread still renders every line);
// Clog, sent to a text file, takes Warning only (the text throughput row); binary log files
// take Minor and above (the binary throughput row). Debug is disabled.
class RunningWriter {
 public:
  static RunningWriter& Get() {
    static RunningWriter writer;
    return writer;
  }

  RunningWriter(const RunningWriter&) = delete;
  RunningWriter& operator=(const RunningWriter&) = delete;

  ~RunningWriter() {
    writer_.Stop();
    std::clog.rdbuf(saved_clog_);
    LoggingLib::SetSyslogFunctionForTest(nullptr);
    file_.close();
    std::filesystem::remove(ScratchFile("writer"));
    std::filesystem::remove_all(binary_directory_);
  }

  LoggingLib::Log& Logger() { return logger_; }

  const LoggingLib::LogWriter& Writer() const { return writer_; }

 private:
  RunningWriter() : file_(ScratchFile("writer")), binary_directory_(ScratchFile("binary")) {
    std::filesystem::create_directories(binary_directory_);
    LoggingLib::SetSyslogFunctionForTest(&DiscardLine);
    saved_clog_ = std::clog.rdbuf(file_.rdbuf());
    std::string document =
        "<FrontEndServer><LoggingSettings>"
        "<Syslog><Filter><Severity><Normal>Event</Normal></Severity></Filter></Syslog>"
        "<Clog><WithHeader>1</WithHeader>"
        "<Filter><And><Severity><Errors>Warning</Errors></Severity>"
        "<Not><Severity><Errors>Minor</Errors></Severity></Not></And></Filter></Clog>"
        "<Binary><LogFilePrefix>" +
        (binary_directory_ / "bench_").string() +
        "</LogFilePrefix>"
        "<Filter><Severity><Errors>Minor</Errors></Severity></Filter></Binary>"
        "</LoggingSettings></FrontEndServer>";
    document.append(2, '\0');  // the parser's end mark
    const std::shared_ptr<Xml::Section> root = Xml::LoadBuffer(document, "FrontEndServer");
    writer_.LoadConfiguration(*root);
    writer_.Start();
    logger_.AddContext(std::make_shared<LoggingLib::LogContext>(KESTROVA_TEXT("Read file '%1%'"),
                                                                Trace::MakeFeeder(kPath)));
  }

  std::ofstream file_;
  std::filesystem::path binary_directory_;
  std::streambuf* saved_clog_ = nullptr;
  LoggingLib::LogWriter writer_;
  LoggingLib::Log logger_;
};

Error SampleError() {
  return KESTROVA_ERROR(0x98003E, "System call failed with error: %1%.", 4);
}

void BM_DisabledLogCall(benchmark::State& state) {
  const LoggingLib::Log& logger = RunningWriter::Get().Logger();
  const Error error = SampleError();
  for (auto _ : state) {
    KESTROVA_LOG(logger, LoggingLib::kDebug, "Read %1% at %2%: {%3%}", kPath, kHandle, error);
  }
}

BENCHMARK(BM_DisabledLogCall);

void BM_EnabledLogCall(benchmark::State& state) {
  RunningWriter& running = RunningWriter::Get();
  const LoggingLib::Log& logger = running.Logger();
  const Error error = SampleError();
  // The backlog of earlier rows would keep the writer thread busy during this one.
  if (state.thread_index() == 0) {
    while (running.Writer().QueuedForTest() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const uint64_t delivered_before = system_log_lines.load();
  for (auto _ : state) {
    KESTROVA_LOG(logger, LoggingLib::kEvent, "Read %1% at %2%: {%3%}", kPath, kHandle, error);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    CountDelivered(
        state, delivered_before, [&running] { return running.Writer().QueuedForTest(); },
        [] { return system_log_lines.load(); });
  }
}

BENCHMARK(BM_EnabledLogCall)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

#if defined(KESTROVA_HAVE_SPDLOG)

// A sink that counts the messages reaching it; with `Format` it first formats each into the
// line our writer hands to the system log (the context, then the message), as our writer does
// for every line, and discards it. The loggers' only thread calls it.
template <bool Format>
class CountingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if constexpr (Format) {
      buffer_.clear();
      formatter_->format(message, buffer_);
      benchmark::DoNotOptimize(buffer_.data());
    }
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  void flush_() override {}

  spdlog::memory_buf_t buffer_;
  std::atomic<uint64_t> count_{0};
};

// An asynchronous logger on a thread pool of its own with spdlog's default queue of 8192
// messages, overrunning the oldest when full (never blocking the caller, as ours never does).
template <bool Format>
struct SpdlogCallLogger {
  SpdlogCallLogger()
      : pool(std::make_shared<spdlog::details::thread_pool>(8192, 1)),
        sink(std::make_shared<CountingSink<Format>>()),
        logger(std::make_shared<spdlog::async_logger>(
            "calls", sink, pool, spdlog::async_overflow_policy::overrun_oldest)) {
    logger->set_level(spdlog::level::info);
    // The line handed to the system log: no time stamp or severity of its own.
    logger->set_pattern("%v");
  }

  static SpdlogCallLogger& Get() {
    static SpdlogCallLogger made;
    return made;
  }

  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<CountingSink<Format>> sink;
  std::shared_ptr<spdlog::async_logger> logger;
};

// spdlog formats on the calling thread, so the error goes in as its rendered text, and the
// context, which spdlog does not have, as part of the message.
void BM_SpdlogDisabledLogCall(benchmark::State& state) {
  const std::shared_ptr<spdlog::async_logger> logger = SpdlogCallLogger<false>::Get().logger;
  const std::string error = SampleError().ToString();
  for (auto _ : state) {
    logger->debug("Read file '{}': Read {} at {}: {{{}}}", kPath, kPath, kHandle, error);
  }
}

BENCHMARK(BM_SpdlogDisabledLogCall);

template <bool Format>
void SpdlogEnabledLogCall(benchmark::State& state) {
  SpdlogCallLogger<Format>& made = SpdlogCallLogger<Format>::Get();
  const std::shared_ptr<spdlog::async_logger> logger = made.logger;
  const std::string error = SampleError().ToString();
  if (state.thread_index() == 0) {
    while (made.pool->queue_size() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const uint64_t delivered_before = made.sink->Count();
  for (auto _ : state) {
    logger->info("Read file '{}': Read {} at {}: {{{}}}", kPath, kPath, kHandle, error);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    CountDelivered(
        state, delivered_before, [&made] { return made.pool->queue_size(); },
        [&made] { return made.sink->Count(); });
  }
}

// The message reaches a sink that discards it unformatted.
void BM_SpdlogEnabledLogCallUnformatted(benchmark::State& state) {
  SpdlogEnabledLogCall<false>(state);
}

BENCHMARK(BM_SpdlogEnabledLogCallUnformatted)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The message is formatted into its line and discarded, as our writer renders every line.
void BM_SpdlogEnabledLogCallFormatted(benchmark::State& state) {
  SpdlogEnabledLogCall<true>(state);
}

BENCHMARK(BM_SpdlogEnabledLogCallFormatted)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

#endif

// Writer throughput: one thread logs a batch of lines, and the time runs from the moment the
// writer thread takes the first of them until it has taken the last, so that the writer's
// idle poll before the batch does not count. `queued` is the writer's backlog, `log_one` one
// call; the backlog is looked at every 256 calls only, since a peer's may take a lock.
constexpr int kBatch = 50000;

template <class Queued>
void WaitUntilWritten(Queued queued) {
  while (queued() > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

template <class Queued, class LogOne>
void RunThroughput(benchmark::State& state, Queued queued, LogOne log_one) {
  using Clock = std::chrono::steady_clock;
  // What earlier rows left behind is not part of this batch.
  WaitUntilWritten(queued);
  int64_t lines = 0;
  for (auto _ : state) {
    Clock::time_point begun{};
    int64_t taken_before = -1;
    for (int k = 0; k < kBatch; ++k) {
      log_one(k);
      if (taken_before < 0 && k % 256 == 255) {
        if (const int64_t backlog = queued(); backlog < k + 1) {
          begun = Clock::now();
          taken_before = k + 1 - backlog;
        }
      }
    }
    if (taken_before < 0) {
      int64_t backlog = 0;
      while ((backlog = queued()) == kBatch) {
        std::this_thread::yield();
      }
      begun = Clock::now();
      taken_before = kBatch - backlog;
    }
    WaitUntilWritten(queued);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    lines += kBatch - taken_before;
  }
  state.SetItemsProcessed(lines);
}

void BM_WriterThroughputTextFile(benchmark::State& state) {
  RunningWriter& running = RunningWriter::Get();
  const LoggingLib::Log& logger = running.Logger();
  const Error error = SampleError();
  RunThroughput(
      state, [&running] { return static_cast<int64_t>(running.Writer().QueuedForTest()); },
      [&logger, &error](int k) {
        KESTROVA_LOG(logger, LoggingLib::kWarning, "Read %1% at %2%: {%3%}", kPath, k, error);
      });
}

BENCHMARK(BM_WriterThroughputTextFile)->UseManualTime()->Iterations(5);

void BM_WriterThroughputBinaryFile(benchmark::State& state) {
  RunningWriter& running = RunningWriter::Get();
  const LoggingLib::Log& logger = running.Logger();
  const Error error = SampleError();
  RunThroughput(
      state, [&running] { return static_cast<int64_t>(running.Writer().QueuedForTest()); },
      [&logger, &error](int k) {
        KESTROVA_LOG(logger, LoggingLib::kMinor, "Read %1% at %2%: {%3%}", kPath, k, error);
      });
}

BENCHMARK(BM_WriterThroughputBinaryFile)->UseManualTime()->Iterations(5);

#if defined(KESTROVA_HAVE_SPDLOG)

// An asynchronous file logger on a pool of its own whose queue holds a whole batch, so that
// nothing is overrun. The pattern carries most fields of our line with header: severity,
// thread and a time stamp with microseconds. `flush_each` flushes every line as our writer
// does; without it the file sink writes through its buffer.
void SpdlogFileThroughput(benchmark::State& state, bool flush_each) {
  const std::filesystem::path path = ScratchFile(flush_each ? "spdlog_flush" : "spdlog");
  {
    auto pool = std::make_shared<spdlog::details::thread_pool>(kBatch * 2, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true);
    auto logger = std::make_shared<spdlog::async_logger>(
        "file", sink, pool, spdlog::async_overflow_policy::overrun_oldest);
    logger->set_pattern("%L; [%t] %Y-%m-%d %H:%M:%S.%f %v");
    logger->set_level(spdlog::level::info);
    if (flush_each) {
      logger->flush_on(spdlog::level::info);
    }
    const std::string error = SampleError().ToString();
    RunThroughput(
        state, [&pool] { return static_cast<int64_t>(pool->queue_size()); },
        [&logger, &error](int k) {
          logger->warn("Read file '{}': Read {} at {}: {{{}}}", kPath, kPath, k, error);
        });
    state.counters["overrun"] = static_cast<double>(pool->overrun_counter());
  }
  std::filesystem::remove(path);
}

void BM_SpdlogThroughputTextFile(benchmark::State& state) {
  SpdlogFileThroughput(state, false);
}

BENCHMARK(BM_SpdlogThroughputTextFile)->UseManualTime()->Iterations(5);

void BM_SpdlogThroughputTextFileFlushEach(benchmark::State& state) {
  SpdlogFileThroughput(state, true);
}

BENCHMARK(BM_SpdlogThroughputTextFileFlushEach)->UseManualTime()->Iterations(5);

#endif

// The cores this process may run on, as found at start (before any thread was pinned).
const std::vector<int>& AllowedCores() {
  static const std::vector<int> cores = [] {
    std::vector<int> found;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
          found.push_back(cpu);
        }
      }
    }
    return found;
  }();
  return cores;
}

// Runs the calling thread on `core` only, or on every allowed core again with -1.
void PinTo(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (core >= 0) {
    CPU_SET(core, &set);
  } else {
    for (const int allowed : AllowedCores()) {
      CPU_SET(allowed, &set);
    }
  }
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Every benchmark thread pushes, each pinned to a core of its own: producers that share a
// core take turns instead of contending, which hides what contention costs. One consumer
// thread, started and stopped by thread 0, pops all the while, as the log writer does, on a
// further core of its own when one is left ("consumer_own_core" 1), else on any allowed core.
// A row with more producers than allowed cores is skipped and says how many there are.
template <class Queue, class PopOne>
void RunQueue(benchmark::State& state, Queue& queue, PopOne pop_one) {
  const std::vector<int>& cores = AllowedCores();
  const auto producers = static_cast<std::size_t>(state.threads());
  if (producers > cores.size()) {
    const std::string why = std::to_string(producers) + " producers need as many cores; " +
                            std::to_string(cores.size()) + " allowed";
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  static std::atomic<bool> consuming{false};
  static std::thread consumer;
  const bool consumer_own_core = cores.size() > producers;
  if (state.thread_index() == 0) {
    consuming.store(true);
    const int consumer_core = consumer_own_core ? cores[producers] : -1;
    consumer = std::thread([&queue, pop_one, consumer_core] {
      PinTo(consumer_core);
      while (consuming.load(std::memory_order_relaxed)) {
        pop_one(queue);
      }
    });
  }
  PinTo(cores[static_cast<std::size_t>(state.thread_index())]);
  uint64_t value = 0;
  for (auto _ : state) {
    queue.Push(value++);
  }
  PinTo(-1);
  if (state.thread_index() == 0) {
    consuming.store(false);
    consumer.join();
    while (pop_one(queue)) {
    }
    state.counters["cores_allowed"] = static_cast<double>(cores.size());
    state.counters["consumer_own_core"] = consumer_own_core ? 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FunnelQueue(benchmark::State& state) {
  static FunnelQueue<uint64_t> queue;
  RunQueue(state, queue, [](FunnelQueue<uint64_t>& q) { return q.PopAndDestroy(); });
}

BENCHMARK(BM_FunnelQueue)->ThreadRange(1, 8)->UseRealTime();

#if defined(KESTROVA_HAVE_CONCURRENTQUEUE)

struct MoodycamelQueue {
  void Push(uint64_t value) { queue.enqueue(value); }

  moodycamel::ConcurrentQueue<uint64_t> queue;
};

void BM_MoodycamelQueue(benchmark::State& state) {
  static MoodycamelQueue queue;
  RunQueue(state, queue, [](MoodycamelQueue& q) {
    uint64_t value = 0;
    return q.queue.try_dequeue(value);
  });
}

BENCHMARK(BM_MoodycamelQueue)->ThreadRange(1, 8)->UseRealTime();

#endif

}  // namespace
}  // namespace Kestrova
