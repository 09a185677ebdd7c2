#include "logging_lib/log_writer.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/trace.h"
#include "logging_lib/log_arguments.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/section_builder_helper.h"
#include "logging_lib/syslog_capture_helper.h"

namespace Kestrova::LoggingLib {
namespace {

using TestSupport::BuildSection;
using TestSupport::Element;

using Line = TestSupport::SyslogLine;
using TestSupport::SyslogCapture;

// The texts of `lines`, and whether their sequence numbers follow each other.
std::vector<std::string> Texts(const std::vector<Line>& lines) {
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const Line& line : lines) {
    texts.push_back(line.text);
  }
  return texts;
}

::testing::AssertionResult Consecutive(const std::vector<Line>& lines) {
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].sequence != lines[k - 1].sequence + 1) {
      return ::testing::AssertionFailure()
             << "line " << k << " \"" << lines[k].text << "\" has #" << lines[k].sequence
             << " after #" << lines[k - 1].sequence;
    }
  }
  return ::testing::AssertionSuccess();
}

constexpr char kStarting[] = "--- Logging system starting. ---";
constexpr char kStopping[] = "--- Logging system stopping. ---";

// While it lives, std::cout prints into `out` and std::cerr and std::clog into `err`.
class StandardStreamCapture {
 public:
  StandardStreamCapture()
      : saved_cout_(std::cout.rdbuf(out.rdbuf())),
        saved_cerr_(std::cerr.rdbuf(err.rdbuf())),
        saved_clog_(std::clog.rdbuf(err.rdbuf())) {}

  StandardStreamCapture(const StandardStreamCapture&) = delete;
  StandardStreamCapture& operator=(const StandardStreamCapture&) = delete;

  ~StandardStreamCapture() {
    std::cout.rdbuf(saved_cout_);
    std::cerr.rdbuf(saved_cerr_);
    std::clog.rdbuf(saved_clog_);
  }

  std::ostringstream out;
  std::ostringstream err;

 private:
  std::streambuf* saved_cout_;
  std::streambuf* saved_cerr_;
  std::streambuf* saved_clog_;
};

// A writer whose one output is the captured system log, with every severity, the header and
// the contexts; optionally with queue thresholds.
class LogWriterTest : public TestSupport::CapturedSyslogTest {
 protected:
  LogWriter& MakeWriter(uint64_t overload = 0, uint64_t high_load = 0) {
    writer_.reset();
    std::vector<Element> settings = {
        {"Syslog",
         "",
         {{"WithHeader", "1"},
          {"Filter", "", {{"Severity", "", {{"Normal", "Debug"}, {"Errors", "Warning"}}}}}}}};
    if (overload != 0) {
      settings.push_back({"Queue",
                          "",
                          {{"OverloadThreshold", std::to_string(overload)},
                           {"HighLoadThreshold", std::to_string(high_load)}}});
    }
    writer_ = std::make_unique<LogWriter>();
    writer_->LoadConfiguration(
        *BuildSection({"FrontEndServer", "", {{"LoggingSettings", "", std::move(settings)}}}));
    return *writer_;
  }

  static std::vector<Line> Captured() { return SyslogCapture::Get().Lines(); }

  // A new writer loaded with "LoggingSettings" `settings` while descriptors 1 and 2 are no
  // terminal, so that no output is coloured even when the test runs on one.
  void LoadWithoutTerminals(std::vector<Element> settings) {
    writer_ = std::make_unique<LogWriter>();
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    writer_->LoadConfiguration(
        *BuildSection({"FrontEndServer", "", {{"LoggingSettings", "", std::move(settings)}}}));
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(null);
    close(saved_out);
    close(saved_err);
  }

  Log logger_;
};

TEST_F(LogWriterTest, KeepsMessagesOnlyBetweenStartAndStopAndWritesTheMarkers) {
  LogWriter& writer = MakeWriter();
  EXPECT_EQ(writer.GetIdent(), "FrontEndServer");

  KESTROVA_LOG(logger_, kInfo, "before start");
  EXPECT_EQ(writer.QueuedForTest(), 0U);
  writer.Start();
  KESTROVA_LOG(logger_, kInfo, "running %1%", 7);
  KESTROVA_LOG(logger_, kCritical, "critical");
  writer.Stop();
  KESTROVA_LOG(logger_, kInfo, "after stop");
  EXPECT_EQ(writer.QueuedForTest(), 0U);

  const std::vector<Line> lines = Captured();
  EXPECT_EQ(Texts(lines),
            (std::vector<std::string>{kStarting, "running 7", "critical", kStopping}));
  EXPECT_TRUE(Consecutive(lines));
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0].priority, LOG_NOTICE);  // Raredump
  EXPECT_EQ(lines[1].priority, LOG_INFO);
  EXPECT_EQ(lines[2].priority, LOG_ALERT);
}

TEST_F(LogWriterTest, StopWritesEveryQueuedMessageFirst) {
  constexpr int kMessages = 5000;
  LogWriter& writer = MakeWriter();
  SyslogCapture::Get().CloseGate();
  writer.Start();
  ASSERT_TRUE(SyslogCapture::Get().WaitUntilHeld());
  for (int k = 0; k < kMessages; ++k) {
    KESTROVA_LOG(logger_, kEvent, "m%1%", k);
  }
  EXPECT_EQ(writer.QueuedForTest(), uint64_t{kMessages});
  SyslogCapture::Get().OpenGate();
  writer.Stop();

  const std::vector<Line> lines = Captured();
  ASSERT_EQ(lines.size(), std::size_t{kMessages} + 2);
  EXPECT_EQ(lines.front().text, kStarting);
  for (int k = 0; k < kMessages; ++k) {
    ASSERT_EQ(lines[k + 1].text, "m" + std::to_string(k));
  }
  EXPECT_EQ(lines.back().text, kStopping);
  EXPECT_TRUE(Consecutive(lines));
}

TEST_F(LogWriterTest, ConsoleGoesToTheLogWhileRunningAndNumbersContinueAcrossARestart) {
  LogWriter& writer = MakeWriter();
  writer.Start();
  Trace::Print(KESTROVA_TEXT("print %1%"), Trace::MakeFeeder(1));
  writer.Stop();
  writer.Start();
  Trace::Print(KESTROVA_TEXT("print %1%"), Trace::MakeFeeder(2));
  Trace::PrintError(KESTROVA_TEXT("error %1%"), Trace::MakeFeeder(3));
  writer.Stop();
  // A new writer in the same process carries the numbering on as well.
  MakeWriter().Start();
  writer_->Stop();

  const std::vector<Line> lines = Captured();
  // "Low Level" once: the static logger's context is not added again at a restart.
  EXPECT_EQ(Texts(lines),
            (std::vector<std::string>{kStarting, "Low Level: print 1", kStopping, kStarting,
                                      "Low Level: print 2", "Low Level: error 3", kStopping,
                                      kStarting, kStopping}));
  EXPECT_TRUE(Consecutive(lines));
  ASSERT_EQ(lines.size(), 9U);
  EXPECT_EQ(lines[4].priority, LOG_NOTICE);  // Event
  EXPECT_EQ(lines[5].priority, LOG_CRIT);    // Major
}

TEST_F(LogWriterTest, StandardStreamsServeTheConsoleOutsideStartAndStop) {
  LogWriter& writer = MakeWriter();
  StandardStreamCapture streams;
  Trace::Print(KESTROVA_TEXT("print before"), nullptr);
  writer.Start();
  Trace::Print(KESTROVA_TEXT("print while running"), nullptr);
  writer.Stop();
  Trace::Print(KESTROVA_TEXT("print after"), nullptr);
  Trace::PrintError(KESTROVA_TEXT("error after"), nullptr);

  EXPECT_EQ(streams.out.str(), "print before\nprint after\n");
  EXPECT_EQ(streams.err.str(), "error after\n");
  EXPECT_EQ(Texts(Captured()),
            (std::vector<std::string>{kStarting, "Low Level: print while running", kStopping}));
}

TEST_F(LogWriterTest, OverloadDropsTheOldestAndReportsHowMany) {
  struct Row {
    const char* name;
    uint64_t overload;
    uint64_t high_load;
    int queued;
    int dropped;
  };

  const Row rows[] = {
      {"a backlog at the threshold drops nothing", 4, 2, 4, 0},
      {"one more cuts back to the high-load mark", 4, 2, 5, 3},
      {"high load above overload: nothing up to it", 2, 4, 4, 0},
      {"high load above overload: beyond it", 2, 4, 5, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyslogCapture::Get().Reset();
    LogWriter& writer = MakeWriter(row.overload, row.high_load);
    SyslogCapture::Get().CloseGate();
    writer.Start();
    ASSERT_TRUE(SyslogCapture::Get().WaitUntilHeld());
    for (int k = 1; k <= row.queued; ++k) {
      KESTROVA_LOG(logger_, kInfo, "m%1%", k);
    }
    SyslogCapture::Get().OpenGate();
    // Stop only once the queue is written, or the stop marker would count towards the load.
    const std::string last = "m" + std::to_string(row.queued);
    ASSERT_TRUE(SyslogCapture::Get().WaitForText(last));
    writer.Stop();

    const std::vector<Line> lines = Captured();
    std::vector<std::string> want = {kStarting};
    if (row.dropped > 0) {
      want.emplace_back("report");
    }
    for (int k = row.dropped + 1; k <= row.queued; ++k) {
      want.push_back("m" + std::to_string(k));
    }
    want.emplace_back(kStopping);
    ASSERT_EQ(lines.size(), want.size());
    EXPECT_TRUE(Consecutive(lines));
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (want[k] != "report") {
        EXPECT_EQ(lines[k].text, want[k]);
        continue;
      }
      const std::string& report = lines[k].text;
      EXPECT_EQ(report.rfind("E:980095: ", 0), 0U) << report;
      const std::string tail =
          "Log queue overflow. " + std::to_string(row.dropped) + " messages dropped.";
      EXPECT_TRUE(report.ends_with(tail)) << report;
      EXPECT_EQ(lines[k].priority, LOG_CRIT);  // Major
    }
  }
}

TEST_F(LogWriterTest, ConcurrentProducersKeepTheirOwnOrderAndLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  LogWriter& writer = MakeWriter();
  writer.Start();
  std::vector<std::thread> producers;
  producers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([this, t] {
      for (int k = 0; k < kPerThread; ++k) {
        KESTROVA_LOG(logger_, kEvent, "%1% %2%", t, k);
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  writer.Stop();

  const std::vector<Line> lines = Captured();
  ASSERT_EQ(lines.size(), std::size_t{kThreads} * kPerThread + 2);
  EXPECT_TRUE(Consecutive(lines));
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
    int thread = -1;
    int index = -1;
    std::istringstream fields(lines[k].text);
    ASSERT_TRUE(fields >> thread >> index) << lines[k].text;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << lines[k].text;
    ASSERT_EQ(index, next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

// A log call keeps its arguments inside the queued message when they fit and on the heap when
// they do not. Racing producers mix both kinds, as a string, a C string and a string view
// around numbers, and every message must arrive whole; the messages logged under one lock, whose
// push order is known, must arrive in that order, the others in their own producer's order.
TEST_F(LogWriterTest, ArgumentsKeptInlineOrOnTheHeapArriveWholeInPushOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 600;
  // Short payloads stay within the message; every third one is too long for it.
  const auto payload = [](int thread, int index) {
    const std::size_t length =
        index % 3 == 0 ? LogArguments::kCapacity + 40 + index % 50 : std::size_t(index % 40);
    return std::string(length, static_cast<char>('a' + (thread + index) % 26));
  };
  EXPECT_TRUE(
      LogArguments(1, 2, payload(0, 1), payload(0, 1).c_str(), std::string_view("v")).IsInline());
  EXPECT_FALSE(
      LogArguments(1, 2, payload(0, 3), payload(0, 3).c_str(), std::string_view("v")).IsInline());

  LogWriter& writer = MakeWriter();
  writer.Start();
  std::mutex order_lock;
  int64_t next_ticket = 0;
  std::vector<std::thread> producers;
  producers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        const std::string text = payload(t, k);
        const std::string_view tail = std::string_view(text).substr(text.size() / 2);
        if (k % 4 == 0) {
          const std::lock_guard<std::mutex> hold(order_lock);
          KESTROVA_LOG(logger_, kEvent, "%1% %2% %3% [%4%] [%5%] [%6%]", t, k, next_ticket++, text,
                       text.c_str(), tail);
        } else {
          KESTROVA_LOG(logger_, kEvent, "%1% %2% %3% [%4%] [%5%] [%6%]", t, k, -1, text,
                       text.c_str(), tail);
        }
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  writer.Stop();

  const std::vector<Line> lines = Captured();
  ASSERT_EQ(lines.size(), std::size_t{kThreads} * kPerThread + 2);
  EXPECT_TRUE(Consecutive(lines));
  std::vector<int> next(kThreads, 0);
  int64_t expected_ticket = 0;
  for (std::size_t k = 1; k + 1 < lines.size(); ++k) {
    int thread = -1;
    int index = -1;
    int64_t ticket = -2;
    std::istringstream fields(lines[k].text);
    ASSERT_TRUE(fields >> thread >> index >> ticket) << lines[k].text;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << lines[k].text;
    ASSERT_EQ(index, next[thread]) << "thread " << thread;
    ++next[thread];
    if (index % 4 == 0) {
      ASSERT_EQ(ticket, expected_ticket) << lines[k].text;
      ++expected_ticket;
    }
    const std::string text = payload(thread, index);
    const std::string tail = text.substr(text.size() / 2);
    ASSERT_EQ(lines[k].text, std::to_string(thread) + " " + std::to_string(index) + " " +
                                 std::to_string(ticket) + " [" + text + "] [" + text + "] [" +
                                 tail + "]");
  }
  EXPECT_EQ(expected_ticket, int64_t{kThreads} * kPerThread / 4);
}

// Producers that outrun the writer: while it stands still the queue may not grow past twice
// the overload threshold (plus one push in flight per producer), and once it runs again every
// message sent is either written or counted in an overflow report.
TEST_F(LogWriterTest, AFloodStaysWithinTwiceTheOverloadThresholdAndEveryMessageIsAccounted) {
  constexpr uint64_t kOverload = 64;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  LogWriter& writer = MakeWriter(kOverload, kOverload / 2);
  SyslogCapture::Get().CloseGate();
  writer.Start();
  ASSERT_TRUE(SyslogCapture::Get().WaitUntilHeld());

  // The first half of each producer's messages goes while the writer is held, the second half
  // while it runs.
  std::latch first_half_sent(kThreads);
  std::latch writer_released(1);
  std::atomic<uint64_t> most_queued{0};
  std::vector<std::thread> producers;
  producers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        if (k == kPerThread / 2) {
          first_half_sent.count_down();
          writer_released.wait();
        }
        KESTROVA_LOG(logger_, kEvent, "%1% %2%", t, k);
        const uint64_t queued = writer.QueuedForTest();
        uint64_t seen = most_queued.load(std::memory_order_relaxed);
        while (queued > seen && !most_queued.compare_exchange_weak(seen, queued)) {
        }
      }
    });
  }
  first_half_sent.wait();
  const uint64_t queued_while_held = writer.QueuedForTest();
  SyslogCapture::Get().OpenGate();
  writer_released.count_down();
  for (std::thread& producer : producers) {
    producer.join();
  }
  writer.Stop();

  EXPECT_GE(queued_while_held, 2 * kOverload);
  EXPECT_LE(most_queued.load(), 2 * kOverload + kThreads);
  const std::vector<Line> lines = Captured();
  EXPECT_TRUE(Consecutive(lines));
  uint64_t written = 0;
  uint64_t dropped = 0;
  std::vector<int> next(kThreads, 0);
  for (const Line& line : lines) {
    if (line.text == kStarting || line.text == kStopping) {
      continue;
    }
    if (const auto report = line.text.find("Log queue overflow. "); report != std::string::npos) {
      ASSERT_EQ(line.text.rfind("E:980095: ", 0), 0U) << line.text;
      dropped += std::stoull(line.text.substr(report + 20));
      continue;
    }
    int thread = -1;
    int index = -1;
    std::istringstream fields(line.text);
    ASSERT_TRUE(fields >> thread >> index) << line.text;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.text;
    // Whatever is dropped, each producer's messages keep their order.
    ASSERT_GE(index, next[thread]) << "thread " << thread;
    next[thread] = index + 1;
    ++written;
  }
  EXPECT_GT(dropped, 0U);
  EXPECT_EQ(written + dropped, uint64_t{kThreads} * kPerThread);
}

// Producers still logging while Stop runs: the stop marker, queued before the flag is cleared,
// must be written even when a push racing it is half done, and what is written keeps its
// numbering and each producer's order.
TEST_F(LogWriterTest, StopRacingProducersStillWritesTheStopMarker) {
  constexpr int kThreads = 8;
  // Keeps the backlog below the default overload threshold, so that nothing is dropped.
  constexpr int kMaxPerThread = 50000;
  LogWriter& writer = MakeWriter();
  writer.Start();
  std::atomic<bool> stop_producers{false};
  std::atomic<int> pushing{0};
  std::vector<std::thread> producers;
  producers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([this, t, &stop_producers, &pushing] {
      for (int k = 0; k < kMaxPerThread && !stop_producers.load(std::memory_order_relaxed); ++k) {
        KESTROVA_LOG(logger_, kEvent, "%1% %2%", t, k);
        if (k == 0) {
          pushing.fetch_add(1);
        }
      }
    });
  }
  while (pushing.load() < kThreads) {
    std::this_thread::yield();
  }
  writer.Stop();
  stop_producers.store(true);
  for (std::thread& producer : producers) {
    producer.join();
  }

  const std::vector<Line> lines = Captured();
  const std::vector<std::string> texts = Texts(lines);
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(texts.front(), kStarting);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kStopping), 1);
  EXPECT_TRUE(Consecutive(lines));
  // Each producer's written messages are its first ones, in order: once one is dropped, so are
  // all its later ones.
  std::vector<int> next(kThreads, 0);
  for (const Line& line : lines) {
    if (line.text == kStarting || line.text == kStopping) {
      continue;
    }
    int thread = -1;
    int index = -1;
    std::istringstream fields(line.text);
    ASSERT_TRUE(fields >> thread >> index) << line.text;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.text;
    ASSERT_EQ(index, next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

// Restarts while producers log on, half of them through the console, whose sinks Start and Stop
// swap while the producers use them: every run writes its two markers, in turn; nothing is
// written twice or out of its producer's order, and the numbering runs on through the restarts.
// A message whose push raced a Stop may be written by the next run or, after the last Stop,
// deleted with the writer (the sanitizer's leak check watches).
TEST_F(LogWriterTest, RestartsWhileProducersLogLoseNoMarkerAndKeepEachProducersOrder) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 50;
  // Messages each run lets the producers log; it stops when half of them are, so that the stop
  // races the rest.
  constexpr int64_t kPerRun = 400;
  LogWriter& writer = MakeWriter();
  // While the writer is stopped the console goes to the standard output; it is silenced here, and
  // the producers are joined before it is given back.
  std::cout.flush();
  const int saved_out = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  dup2(null, STDOUT_FILENO);
  close(null);

  std::atomic<bool> stop_producers{false};
  std::atomic<int64_t> pushed{0};
  std::atomic<int64_t> allowed{0};
  std::vector<std::thread> producers;
  producers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([this, t, &stop_producers, &pushed, &allowed] {
      for (int k = 0; !stop_producers.load(std::memory_order_relaxed);) {
        if (pushed.load() >= allowed.load()) {
          std::this_thread::yield();
          continue;
        }
        if (t % 2 == 0) {
          KESTROVA_LOG(logger_, kEvent, "%1% %2%", t, k);
        } else {
          Trace::Print(KESTROVA_TEXT("%1% %2%"), Trace::MakeFeeder(t, k));
        }
        ++k;
        pushed.fetch_add(1);
      }
    });
  }
  bool producers_kept_up = true;
  for (int run = 0; run < kRuns && producers_kept_up; ++run) {
    writer.Start();
    const int64_t start = pushed.load();
    allowed.store(start + kPerRun);
    const auto deadline = std::chrono::steady_clock::now() + SyslogCapture::kBound;
    while (pushed.load() < start + kPerRun / 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        producers_kept_up = false;
        break;
      }
      std::this_thread::yield();
    }
    writer.Stop();
  }
  stop_producers.store(true);
  for (std::thread& producer : producers) {
    producer.join();
  }
  std::cout.flush();
  dup2(saved_out, STDOUT_FILENO);
  close(saved_out);
  ASSERT_TRUE(producers_kept_up);

  const std::vector<Line> lines = Captured();
  EXPECT_TRUE(Consecutive(lines));
  int starts = 0;
  int stops = 0;
  std::vector<int> next(kThreads, 0);
  for (const Line& line : lines) {
    if (line.text == kStarting) {
      ASSERT_EQ(starts, stops) << "a run began before the previous one stopped";
      ++starts;
      continue;
    }
    if (line.text == kStopping) {
      ++stops;
      ASSERT_EQ(starts, stops) << "a run stopped twice";
      continue;
    }
    int thread = -1;
    int index = -1;
    const bool from_console = line.text.starts_with("Low Level: ");
    std::istringstream fields(from_console ? line.text.substr(11) : line.text);
    ASSERT_TRUE(fields >> thread >> index) << line.text;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.text;
    EXPECT_EQ(from_console, thread % 2 == 1) << line.text;
    // Messages logged while the writer was stopped are dropped; the rest keep their order.
    ASSERT_GE(index, next[thread]) << line.text;
    next[thread] = index + 1;
  }
  EXPECT_EQ(starts, kRuns);
  EXPECT_EQ(stops, kRuns);
}

// Each standard-stream output prints with its own filter and switches, one whole line per
// message; Clog and Cerr share the standard error stream, Clog's copy first.
TEST_F(LogWriterTest, StandardStreamOutputsPrintWithTheirOwnSwitchesClogBeforeCerr) {
  LoadWithoutTerminals(
      {{"Clog", "", {{"WithTimestamp", "0"}, {"WithContexts", "0"}}},
       {"Cout",
        "",
        {{"WithTimestamp", "0"}, {"Filter", "", {{"Severity", "", {{"Normal", "Info"}}}}}}},
       {"Cerr",
        "",
        {{"WithTimestamp", "0"}, {"Filter", "", {{"Severity", "", {{"Errors", "Major"}}}}}}}});
  Log logger;
  logger.AddContext(std::make_shared<LogContext>(KESTROVA_TEXT("Ctx"), nullptr));

  StandardStreamCapture streams;
  writer_->Start();
  KESTROVA_LOG(logger, kInfo, "one %1%", 1);
  KESTROVA_LOG(logger, kMajor, "two");
  writer_->Stop();

  EXPECT_EQ(streams.out.str(),
            "... ; --- Logging system starting. ---\n"
            ".   ; Ctx: one 1\n"
            "... ; --- Logging system stopping. ---\n");
  EXPECT_EQ(streams.err.str(),
            "... ; --- Logging system starting. ---\n"
            ".   ; one 1\n"
            "!!! ; two\n"
            "!!! ; Ctx: two\n"
            "... ; --- Logging system stopping. ---\n");
  EXPECT_TRUE(Captured().empty());
}

// Outputs with the same switches print the same line, whatever was printed before: a long
// line is not left behind in a shorter one that follows.
TEST_F(LogWriterTest, OutputsWithTheSameSwitchesPrintTheSameWholeLines) {
  LoadWithoutTerminals({{"Clog", "", {{"WithTimestamp", "0"}, {"WithHeader", "1"}}},
                        {"Cout", "", {{"WithTimestamp", "0"}, {"WithHeader", "1"}}},
                        {"Cerr", "", {{"WithTimestamp", "0"}, {"WithHeader", "1"}}}});
  Log logger;
  const std::string long_text(100'000, 'a');

  StandardStreamCapture streams;
  writer_->Start();
  KESTROVA_LOG(logger, kInfo, "<%1%>", long_text);
  KESTROVA_LOG(logger, kInfo, "short");
  writer_->Stop();

  // The header's numbers depend on the tests that ran before; each line is checked up to them.
  const std::string tails[] = {
      "] --- Logging system starting. ---",
      "] <" + long_text + ">",
      "] short",
      "] --- Logging system stopping. ---",
  };
  std::istringstream printed(streams.out.str());
  std::string want_err;
  std::string line;
  for (const std::string& tail : tails) {
    ASSERT_TRUE(std::getline(printed, line));
    EXPECT_EQ(line.substr(0, 7), tail == tails[1] || tail == tails[2] ? ".   ; #" : "... ; #");
    EXPECT_TRUE(line.size() >= tail.size() && line.ends_with(tail)) << line.substr(0, 80);
    want_err += line + "\n" + line + "\n";
  }
  EXPECT_FALSE(std::getline(printed, line));
  EXPECT_EQ(streams.err.str(), want_err);
}

TEST_F(LogWriterTest, MissingLoggingSettingsFailsAndLeavesLoggingOff) {
  LogWriter writer;
  const Error error = InvokeCatchingError(
      [&writer] { writer.LoadConfiguration(*BuildSection({"FrontEndServer"})); });
  EXPECT_EQ(error.GetCode(), 0x98001BU);
  EXPECT_FALSE(IsLogConfigured());
  EXPECT_FALSE(Log().IsEnabled(kCritical));
}

}  // namespace
}  // namespace Kestrova::LoggingLib
