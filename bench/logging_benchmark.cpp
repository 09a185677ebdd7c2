// What logging costs the threads that log: a disabled call, an enabled call with three
// parameters (a string, an integer, an error) from 1, 4 and 8 threads, and the queue behind
// it with 1 to 8 producers; and how fast the writer thread puts lines into a text file and
// records into a binary log file. Beside each, when installed, the peer that does the same job: an
// asynchronous spdlog logger that overruns its oldest messages (a null sink for the calls, a file
// sink for the throughput), and moodycamel's ConcurrentQueue.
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

#include <benchmark/benchmark.h>

#include "common/exception.h"
#include "common/funnel_queue.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/logging_class.h"
#include "xml/load_file.h"

#if defined(KESTROVA_HAVE_SPDLOG)
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif
#if defined(KESTROVA_HAVE_CONCURRENTQUEUE)
#include <concurrentqueue.h>
#endif

namespace Kestrova {
namespace {

const std::string kPath = "/volumes/main/users/alice/report.dat";
constexpr uint64_t kHandle = 0x7F3A12C4ULL;

void DiscardLine(int /*priority*/, const char* /*line*/) {}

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
  for (auto _ : state) {
    KESTROVA_LOG(logger, LoggingLib::kEvent, "Read %1% at %2%: {%3%}", kPath, kHandle, error);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EnabledLogCall)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

#if defined(KESTROVA_HAVE_SPDLOG)

// spdlog formats on the calling thread, so the error goes in as its rendered text.
std::shared_ptr<spdlog::logger> SpdlogLogger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    spdlog::init_thread_pool(8192, 1);
    auto made = spdlog::create_async_nb<spdlog::sinks::null_sink_mt>("bench");
    made->set_level(spdlog::level::info);
    return made;
  }();
  return logger;
}

void BM_SpdlogDisabledLogCall(benchmark::State& state) {
  const std::shared_ptr<spdlog::logger> logger = SpdlogLogger();
  const std::string error = SampleError().ToString();
  for (auto _ : state) {
    logger->debug("Read {} at {}: {{{}}}", kPath, kHandle, error);
  }
}

BENCHMARK(BM_SpdlogDisabledLogCall);

void BM_SpdlogEnabledLogCall(benchmark::State& state) {
  const std::shared_ptr<spdlog::logger> logger = SpdlogLogger();
  const std::string error = SampleError().ToString();
  for (auto _ : state) {
    logger->info("Read {} at {}: {{{}}}", kPath, kHandle, error);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SpdlogEnabledLogCall)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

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

// Every benchmark thread pushes; one consumer thread, started and stopped by thread 0,
// pops all the while, as the log writer does.
template <class Queue, class PopOne>
void RunQueue(benchmark::State& state, Queue& queue, PopOne pop_one) {
  static std::atomic<bool> consuming{false};
  static std::thread consumer;
  if (state.thread_index() == 0) {
    consuming.store(true);
    consumer = std::thread([&queue, pop_one] {
      while (consuming.load(std::memory_order_relaxed)) {
        pop_one(queue);
      }
    });
  }
  uint64_t value = 0;
  for (auto _ : state) {
    queue.Push(value++);
  }
  if (state.thread_index() == 0) {
    consuming.store(false);
    consumer.join();
    while (pop_one(queue)) {
    }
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
