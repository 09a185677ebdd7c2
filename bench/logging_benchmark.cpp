// What logging costs the threads that log: a disabled call, an enabled call with three
// parameters (a string, an integer, an error) from 1, 4 and 8 threads, and the queue behind
// it with 1 to 8 producers. Beside each, when installed, the peer that does the same job: an
// asynchronous spdlog logger with a null sink, and moodycamel's ConcurrentQueue.
#include <atomic>
#include <cstdint>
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

// One running writer for the whole program: its one output is the system log, sent nowhere,
// and passes Event and above; Debug is disabled. The writer thread still renders every line.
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
    LoggingLib::SetSyslogFunctionForTest(nullptr);
  }

  LoggingLib::Log& Logger() { return logger_; }

 private:
  RunningWriter() {
    LoggingLib::SetSyslogFunctionForTest(&DiscardLine);
    std::string document =
        "<FrontEndServer><LoggingSettings><Syslog><Filter><Severity><Normal>Event</Normal>"
        "<Errors>Warning</Errors></Severity></Filter></Syslog></LoggingSettings>"
        "</FrontEndServer>";
    document.append(2, '\0');  // the parser's end mark
    const std::shared_ptr<Xml::Section> root = Xml::LoadBuffer(document, "FrontEndServer");
    writer_.LoadConfiguration(*root);
    writer_.Start();
    logger_.AddContext(std::make_shared<LoggingLib::LogContext>(KESTROVA_TEXT("Read file '%1%'"),
                                                                Trace::MakeFeeder(kPath)));
  }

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
  const LoggingLib::Log& logger = RunningWriter::Get().Logger();
  const Error error = SampleError();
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
