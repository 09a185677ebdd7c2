// Logging end to end: N records with three parameters (a string, an integer, an error) from 4
// threads, timed from the first call until every record is written to its file and the file
// closed (handed to the kernel; neither side syncs), into
//  - our binary log file;
//  - our text output (the standard log stream sent to a file, one flush per line);
//  - spdlog's asynchronous logger on a basic_file_sink writing the same fields as our text
//    line (severity, thread, time stamp with microseconds, message), buffered and flushing
//    every line.
// Both queues are set never to drop and to hold the same backlog: ours with thresholds beyond
// any backlog (it grows as far as the run needs, up to every record), spdlog's with one slot
// per record of the run, so that neither side's callers wait on a full queue (spdlog's default
// of 8,192 blocking slots would make its four callers wait for its writer). spdlog allocates
// its slots up front, which shows in its peak memory. Each run is a child process of its own, so
// that its peak memory is its own; the program prints, per output, the median of the runs' records
// per second, bytes on disk and peak resident memory, and how many records arrived in the files.
//
// Usage: log_end_to_end [records (default 400000)] [runs (default 5)]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "logging_lib/log_binary_record.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"
#include "xml/load_file.h"

#if defined(KESTROVA_HAVE_SPDLOG)
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

using namespace Kestrova;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
const std::string kPath = "/volumes/main/users/alice/report.dat";
// Marks the benchmark's own lines among any others in a text file.
constexpr const char* kLineMark = "Read /volumes/main/users/alice/report.dat at ";

Error SampleError() {
  return KESTROVA_ERROR(0x98003E, "System call failed with error: %1%.", 4);
}

enum class Output {
  kOursBinary,
  kOursText,
  kSpdlogBuffered,
  kSpdlogFlushEach
};

const char* NameOf(Output output) {
  switch (output) {
    case Output::kOursBinary:
      return "ours, binary log file";
    case Output::kOursText:
      return "ours, text (flush per line)";
    case Output::kSpdlogBuffered:
      return "spdlog async, buffered";
    case Output::kSpdlogFlushEach:
      return "spdlog async, flush per line";
  }
  return "";
}

// What one run sends back to the parent.
struct RunResult {
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t arrived = 0;
};

uint64_t BytesIn(const std::filesystem::path& directory) {
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    bytes += entry.file_size();
  }
  return bytes;
}

uint64_t TextLinesIn(const std::filesystem::path& directory) {
  uint64_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream file(entry.path());
    std::string line;
    while (std::getline(file, line)) {
      lines += line.find(kLineMark) != std::string::npos ? 1 : 0;
    }
  }
  return lines;
}

// Records of Minor severity in the binary log files: each record begins with its length (8
// bytes, little-endian) and has its severity at offset 28.
uint64_t BinaryRecordsIn(const std::filesystem::path& directory) {
  uint64_t records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at + LoggingLib::LogBinaryRecord::kHeaderSize <= bytes.size()) {
      uint64_t length = 0;
      for (int k = 7; k >= 0; --k) {
        length =
            (length << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
      }
      if (length == 0) {
        break;
      }
      records += static_cast<uint8_t>(bytes[at + 28]) == LoggingLib::kMinor ? 1 : 0;
      at += length;
    }
  }
  return records;
}

// Starts kThreads threads that each call `log_one(k)` for their share of `records`, and
// joins them.
template <class LogOne>
void LogFromThreads(uint64_t records, LogOne log_one) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const uint64_t share = records / kThreads + (static_cast<uint64_t>(t) < records % kThreads);
    threads.emplace_back([share, &log_one] {
      for (uint64_t k = 0; k < share; ++k) {
        log_one(k);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

RunResult RunOurs(bool binary, uint64_t records, const std::filesystem::path& directory) {
  const std::filesystem::path text_path = directory / "text.log";
  std::ofstream text(text_path);
  std::streambuf* const saved_clog = std::clog.rdbuf(text.rdbuf());
  const std::string output =
      binary ? "<Binary><LogFilePrefix>" + (directory / "binary_").string() +
                   "</LogFilePrefix><Filter><Severity><Errors>Minor</Errors></Severity></Filter>"
                   "</Binary>"
             : "<Clog><WithHeader>1</WithHeader>"
               "<Filter><Severity><Errors>Minor</Errors></Severity></Filter></Clog>";
  // Thresholds far beyond any backlog: nothing is ever dropped.
  std::string document = "<FrontEndServer><LoggingSettings>" + output +
                         "<Queue><OverloadThreshold>1000000000000</OverloadThreshold>"
                         "<HighLoadThreshold>500000000000</HighLoadThreshold></Queue>"
                         "</LoggingSettings></FrontEndServer>";
  document.append(2, '\0');  // the parser's end mark
  const std::shared_ptr<Xml::Section> root = Xml::LoadBuffer(document, "FrontEndServer");
  LoggingLib::LogWriter writer;
  writer.LoadConfiguration(*root);
  writer.Start();
  LoggingLib::Log logger;
  const Error error = SampleError();

  const Clock::time_point begun = Clock::now();
  LogFromThreads(records, [&logger, &error](uint64_t k) {
    KESTROVA_LOG(logger, LoggingLib::kMinor, "Read %1% at %2%: {%3%}", kPath, k, error);
  });
  writer.Stop();
  text.close();
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();

  std::clog.rdbuf(saved_clog);
  return {seconds, BytesIn(directory),
          binary ? BinaryRecordsIn(directory) : TextLinesIn(directory)};
}

#if defined(KESTROVA_HAVE_SPDLOG)
RunResult RunSpdlog(bool flush_each, uint64_t records, const std::filesystem::path& directory) {
  // spdlog formats on the calling thread, so the error goes in as its rendered text, rendered
  // once here (in its favour: a real caller renders each error it logs).
  const std::string error = SampleError().ToString();
  const Clock::time_point begun = Clock::now();
  {
    // As many slots as our unbounded queue can reach in this run: every record. Should it
    // ever fill, it blocks the callers instead of overwriting.
    auto pool =
        std::make_shared<spdlog::details::thread_pool>(static_cast<std::size_t>(records), 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (directory / "text.log").string(), true);
    auto logger = std::make_shared<spdlog::async_logger>("file", sink, pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_pattern("%L; [%t] %Y-%m-%d %H:%M:%S.%f %v");
    logger->set_level(spdlog::level::info);
    if (flush_each) {
      logger->flush_on(spdlog::level::info);
    }
    LogFromThreads(records, [&logger, &error](uint64_t k) {
      logger->warn("Read {} at {}: {{{}}}", kPath, k, error);
    });
    // Leaving the scope destroys the logger, then the pool, whose thread writes everything
    // queued before it ends, then the sink, which closes the file.
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  return {seconds, BytesIn(directory), TextLinesIn(directory)};
}
#endif

RunResult RunIn(Output output, uint64_t records, const std::filesystem::path& directory) {
  switch (output) {
    case Output::kOursBinary:
      return RunOurs(true, records, directory);
    case Output::kOursText:
      return RunOurs(false, records, directory);
#if defined(KESTROVA_HAVE_SPDLOG)
    case Output::kSpdlogBuffered:
      return RunSpdlog(false, records, directory);
    case Output::kSpdlogFlushEach:
      return RunSpdlog(true, records, directory);
#else
    default:
      break;
#endif
  }
  return {};
}

// One run in a child process; its result through a pipe, its peak memory from wait4.
bool RunChild(Output output, uint64_t records, RunResult& result, long& peak_kib) {
  int fds[2];
  if (pipe(fds) != 0) {
    return false;
  }
  const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                          ("kestrova_log_end_to_end_" + std::to_string(getpid()));
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const RunResult made = RunIn(output, records, directory);
    const bool sent = write(fds[1], &made, sizeof(made)) == static_cast<ssize_t>(sizeof(made));
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  bool received = false;
  if (child > 0) {
    received = read(fds[0], &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result));
    int status = 0;
    rusage usage{};
    received = wait4(child, &status, 0, &usage) == child && received && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    peak_kib = usage.ru_maxrss;
  }
  close(fds[0]);
  std::filesystem::remove_all(directory);
  return received;
}

template <class T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (records == 0 || runs <= 0) {
    std::fprintf(stderr, "usage: %s [records] [runs]\n", argv[0]);
    return 2;
  }
  std::vector<Output> outputs = {Output::kOursBinary, Output::kOursText};
#if defined(KESTROVA_HAVE_SPDLOG)
  outputs.push_back(Output::kSpdlogBuffered);
  outputs.push_back(Output::kSpdlogFlushEach);
#endif
  double loads[3] = {0, 0, 0};
  getloadavg(loads, 3);
  std::printf("%llu records from %d threads, median of %d runs, load average %.2f at start\n",
              static_cast<unsigned long long>(records), kThreads, runs, loads[0]);
#if defined(KESTROVA_HAVE_SPDLOG)
  std::printf("queues: ours unbounded, spdlog's %llu slots (one per record)\n",
              static_cast<unsigned long long>(records));
#endif
  std::printf("%-30s %14s %14s %12s %12s\n", "output", "records/s", "bytes on disk", "peak KiB",
              "arrived");
  int failed = 0;
  for (const Output output : outputs) {
    std::vector<double> rates;
    std::vector<uint64_t> bytes;
    std::vector<long> peaks;
    uint64_t fewest_arrived = records;
    for (int run = 0; run < runs; ++run) {
      RunResult result;
      long peak_kib = 0;
      if (!RunChild(output, records, result, peak_kib)) {
        std::fprintf(stderr, "%s: a run failed\n", NameOf(output));
        ++failed;
        continue;
      }
      rates.push_back(static_cast<double>(records) / result.seconds);
      bytes.push_back(result.bytes);
      peaks.push_back(peak_kib);
      fewest_arrived = std::min(fewest_arrived, result.arrived);
    }
    if (rates.empty()) {
      continue;
    }
    std::printf("%-30s %14.0f %14llu %12ld %5llu/%llu\n", NameOf(output), Median(rates),
                static_cast<unsigned long long>(Median(bytes)), Median(peaks),
                static_cast<unsigned long long>(fewest_arrived),
                static_cast<unsigned long long>(records));
    if (fewest_arrived != records) {
      ++failed;
    }
  }
  getloadavg(loads, 3);
  std::printf("load average %.2f at end\n", loads[0]);
  return failed == 0 ? 0 : 1;
}
